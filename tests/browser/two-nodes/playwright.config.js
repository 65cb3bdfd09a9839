// The two-node browser scenarios: Debian's chromium driven by @playwright/test against node-a and node-b, which
// the global setup starts as each other's peers. One worker: the scenarios share the two nodes.

const { defineConfig } = require('@playwright/test');
const path = require('node:path');
const common = require('../playwright.config.js');

module.exports = defineConfig({
  testDir: __dirname,
  testMatch: /.*\.spec\.js/,
  outputDir: path.join(process.env.ZULVAS_BUILD_DIR || path.resolve(__dirname, '../../../build'), 'browser-results-2n'),
  globalSetup: require.resolve('./global-setup.js'),
  timeout: 180000,
  expect: { timeout: 30000 },
  workers: 1,
  reporter: [['list']],
  use: common.use,
});
