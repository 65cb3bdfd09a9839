// The browser tests: Debian's chromium driven by @playwright/test against the local stack the global setup
// starts. Nothing is downloaded (PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 at install; the system chromium runs them).
// The tests that change the tenant's sign-in policy (captcha, SMS) run alone, after all the others. The two-node
// scenarios (two-nodes/) have their own configuration and stack.

const { defineConfig } = require('@playwright/test');
const path = require('node:path');

const use = {
  baseURL: process.env.ZULVAS_URL,
  launchOptions: { executablePath: process.env.ZULVAS_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] },
  acceptDownloads: true,
  locale: 'en-US',
  trace: 'off',
  screenshot: 'only-on-failure',
};

module.exports = defineConfig({
  testDir: __dirname,
  outputDir: path.join(process.env.ZULVAS_BUILD_DIR || path.resolve(__dirname, '../../build'), 'browser-results'),
  globalSetup: require.resolve('./global-setup.js'),
  timeout: 180000,
  expect: { timeout: 30000 },
  workers: 3,
  reporter: [['list']],
  use,
  projects: [
    { name: 'client', testMatch: /.*\.spec\.js/, testIgnore: [/signin-policy\.spec\.js/, /two-nodes[\\/]/] },
    { name: 'policy', testMatch: /signin-policy\.spec\.js/, dependencies: ['client'], fullyParallel: false },
  ],
});
