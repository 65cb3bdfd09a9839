// Every screen at a phone's and a desktop's width in Chinese: no screen is wider than the window, every control
// sits inside it, axe-core finds nothing, and the Approvals menu counts what waits. Screenshots of every screen go
// to build/screenshots/ (the names end in -zh).

const { test } = require('./support.js');
const { prepare, everyScreenFits } = require('./layout-support.js');

test.beforeAll(async () => {
  await prepare();
});

test('every screen fits the window and axe-core finds nothing, in Chinese', async ({ browser }) => {
  await everyScreenFits(browser, 'zh');
});
