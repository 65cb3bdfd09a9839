// Every screen in the dark colour theme: the page takes the dark colours and axe-core finds nothing at a phone's
// and a desktop's width. Screenshots of every screen go to build/screenshots/ (the names end in -dark).

const { test, expect } = require('./support.js');
const road = require('./api-road.js');
const { PHONE, DESKTOP, prepare, screens, pageFor, open, axeViolations } = require('./layout-support.js');

test.beforeAll(async () => {
  await prepare();
});

test('every screen keeps its contrasts in the dark theme', async ({ browser }) => {
  test.setTimeout(600000);
  const pages = new Map();
  try {
    for (const screen of screens()) {
      if (!pages.has(screen.who)) pages.set(screen.who, await pageFor(browser, screen.who, { colorScheme: 'dark' }));
      const { page } = pages.get(screen.who);
      await page.setViewportSize(DESKTOP);
      await open(page, screen);
      expect(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), 'the dark page colour')
        .toBe('rgb(15, 19, 24)');
      for (const size of [PHONE, DESKTOP]) {
        await page.setViewportSize(size);
        expect.soft(await axeViolations(page), `${screen.name} at ${size.width} px`).toEqual([]);
      }
      await road.shot(page, `screen-${screen.name}-dark`);
    }
  } finally {
    for (const { context } of pages.values()) await context.close();
  }
});
