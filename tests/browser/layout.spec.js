// Every screen at a phone's and a desktop's width in English: no screen is wider than the window, every control
// sits inside it, axe-core finds nothing, and the Approvals menu counts what waits. Screenshots of every screen go
// to build/screenshots/. The same in Chinese is layout-chinese.spec.js, the dark theme layout-dark.spec.js, the
// controls on a phone, the focus and the menus' counts layout-controls.spec.js: each a ctest case of its own, so
// that they run side by side.

const { test } = require('./support.js');
const { prepare, everyScreenFits } = require('./layout-support.js');

test.beforeAll(async () => {
  await prepare();
});

test('every screen fits the window and axe-core finds nothing, in English', async ({ browser }) => {
  await everyScreenFits(browser, 'en');
});
