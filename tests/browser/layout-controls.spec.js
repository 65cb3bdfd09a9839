// The controls at a phone's width (a new share's long link, an approver's comment and decision), the focus after
// each change of screen and its ring in both colour themes, and the Approvals and Inbox menus counting what waits
// while the page stays open.

const { test, expect } = require('./support.js');
const road = require('./api-road.js');
const {
  PHONE, DESKTOP, WIDTHS, prepare, pageFor, outside, focused, contrast, badge,
} = require('./layout-support.js');

let party;
let finished;

test.beforeAll(async () => {
  ({ party, finished } = await prepare());
});

test('a new share\'s long link wraps inside a phone\'s width', async ({ browser }) => {
  const { context, page } = await pageFor(browser, 'sender', { viewport: PHONE });
  try {
    await page.getByRole('link', { name: 'Shares' }).click();
    await page.getByLabel('File to share').selectOption({ label: `${finished.name} — browser test ${finished.name}` });
    await page.getByLabel('Extract code').fill('WRAP2345');
    await page.getByLabel('Approver').fill(party.approver.username);
    await page.getByRole('button', { name: 'Create share' }).click();
    await expect(page.locator('.share-result .share-link')).toBeVisible();
    for (const size of WIDTHS) {
      await page.setViewportSize(size);
      expect(await outside(page), `shares at ${size.width} px`).toEqual([]);
    }
    await page.setViewportSize(PHONE);
    await road.shot(page, 'screen-shares-created');
  } finally {
    await context.close();
  }
});

test('an approver on a phone reaches the comment and the decision of a request', async ({ browser }) => {
  const name = `phone-${Date.now()}.txt`;
  const sent = await road.sendFile(party.sender, party.recipient, party.approver, name, Buffer.from('decided on a phone\n'));
  const { context, page } = await pageFor(browser, 'approver', { viewport: PHONE });
  try {
    await page.getByRole('link', { name: 'Approvals' }).click();
    const row = page.getByRole('row').filter({ hasText: name });
    await expect(row).toHaveCount(1);
    const comment = row.getByLabel('Comment');
    const approve = row.getByRole('button', { name: 'Approve', exact: true });
    const reject = row.getByRole('button', { name: 'Reject', exact: true });
    // Each control lies within the width of the window as the screen is drawn, with no sideways scrolling, and
    // comes into view by scrolling down.
    expect(await outside(page)).toEqual([]);
    for (const control of [comment, approve, reject]) {
      const drawn = await control.boundingBox();
      expect(drawn.x).toBeGreaterThanOrEqual(0);
      expect(drawn.x + drawn.width).toBeLessThanOrEqual(PHONE.width);
      await control.scrollIntoViewIfNeeded();
      await expect(control).toBeInViewport({ ratio: 1 });
      const box = await control.boundingBox();
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(PHONE.width);
    }
    expect(await outside(page)).toEqual([]);
    await comment.fill('approved on a phone');
    await approve.click();
    await expect(page.getByRole('row').filter({ hasText: name })).toHaveCount(0);
    const detail = await road.call('/api/v2/approvals/approval-requests/read-detail', { requestId: sent.approvalRequestId }, party.approver.token);
    expect(detail.status).toBe('approved');
    expect(detail.steps.map((s) => s.comment)).toContain('approved on a phone');
  } finally {
    await context.close();
  }
});

test('the focus moves to the heading after sign-in, each change of screen and a send', async ({ page }) => {
  const admin = await road.adminToken();
  const sender = await road.newUser(admin, 'focus');
  const file = road.makeFile('focus-notes.txt', 0, 'notes\n');
  await page.goto('/');
  await page.getByRole('textbox', { name: 'Corp' }).fill(road.corp());
  await page.getByRole('textbox', { name: 'User name' }).fill(sender.username);
  await page.getByLabel('Password', { exact: true }).fill(sender.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect.poll(() => focused(page)).toBe('h1: Inbox');

  // By the mouse and by the keyboard.
  for (const [link, heading] of [['Outbox', 'Outbox'], ['Library', 'Library'], ['Shares', 'Shares']]) {
    await page.getByRole('link', { name: link, exact: true }).click();
    await expect.poll(() => focused(page)).toBe(`h1: ${heading}`);
  }
  await page.getByRole('link', { name: 'Send', exact: true }).focus();
  await page.keyboard.press('Enter');
  await expect.poll(() => focused(page)).toBe('h1: Send files');

  // The language switch keeps the focus where it is.
  await page.getByLabel('Language').selectOption('zh');
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('发送文件');
  expect(await page.evaluate(() => document.activeElement && document.activeElement.id)).toBe('lang-select');
  await page.getByLabel('语言').selectOption('en');

  // The skip link is the first stop of the keyboard and leads to the heading.
  await page.reload();
  await expect(page.locator('body[data-ready=true]')).toHaveCount(1);
  await page.keyboard.press('Tab');
  await expect(page.getByRole('link', { name: 'Skip to the content' })).toBeFocused();
  await expect(page.getByRole('link', { name: 'Skip to the content' })).toBeInViewport();
  await page.keyboard.press('Enter');
  await expect.poll(() => focused(page)).toBe('h1: Send files');
  expect(page.url()).toMatch(/#\/send$/);

  // A send: the screen is drawn again with the upload, and the focus is on its heading.
  const box = (name) => page.getByRole('textbox', { name, exact: true }).or(page.getByRole('combobox', { name, exact: true }));
  await box('Recipients').fill(party.recipient.username);
  await expect(page.getByRole('option', { name: new RegExp(party.recipient.username) })).toBeVisible();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: `Remove ${party.recipient.username}` })).toBeVisible();
  await box('Approver').fill(party.approver.username);
  await expect(page.getByRole('option', { name: new RegExp(party.approver.username) })).toBeVisible();
  await page.keyboard.press('Enter');
  await page.locator('form input[type=file][name=files]').setInputFiles(file.path);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByRole('progressbar', { name: 'focus-notes.txt' })).toBeVisible();
  await expect.poll(() => focused(page)).toBe('h1: Send files');
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 60000 });
  // The finished upload's card fits as well.
  for (const size of WIDTHS) {
    await page.setViewportSize(size);
    expect(await outside(page), `send after a send at ${size.width} px`).toEqual([]);
  }
  await page.setViewportSize(PHONE);
  await road.shot(page, 'screen-send-done');

  // A screen that puts the focus on a field of its own keeps it: the sign-in form after a sign-out.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Sign in');
  await expect.poll(() => page.evaluate(() => document.activeElement.tagName)).toBe('INPUT');
});

for (const colorScheme of ['light', 'dark']) {
  test(`the focus ring stands out from what is behind it, ${colorScheme} theme`, async ({ browser }) => {
    const { context, page } = await pageFor(browser, 'sender', { colorScheme });
    try {
      await page.getByRole('link', { name: 'Send', exact: true }).click();
      const seen = [];
      for (let i = 0; i < 14; i += 1) {
        await page.keyboard.press('Tab');
        const ring = await page.evaluate(() => {
          const a = document.activeElement;
          if (!a || a === document.body) return null;
          const style = getComputedStyle(a);
          // The ring is drawn outside the control (outline-offset), on the colour of the first painted ancestor.
          let behind = a.parentElement;
          while (behind && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(behind).backgroundColor)) behind = behind.parentElement;
          return {
            what: `${a.tagName.toLowerCase()} ${(a.textContent || a.getAttribute('aria-label') || a.id || '').trim().slice(0, 30)}`,
            style: style.outlineStyle,
            width: parseFloat(style.outlineWidth),
            color: style.outlineColor,
            behind: behind ? getComputedStyle(behind).backgroundColor : getComputedStyle(document.documentElement).backgroundColor,
          };
        });
        if (!ring) continue;
        seen.push(ring.what);
        expect(ring.style, ring.what).not.toBe('none');
        expect(ring.width, ring.what).toBeGreaterThanOrEqual(2);
        expect(contrast(ring.color, ring.behind), `${ring.what}: ${ring.color} on ${ring.behind}`).toBeGreaterThanOrEqual(3);
      }
      expect(seen.length).toBeGreaterThan(8);
    } finally {
      await context.close();
    }
  });
}

test('Approvals and Inbox count what waits, and the counts follow while the page is open', async ({ browser }) => {
  const admin = await road.adminToken();
  const approver = await road.newUser(admin, 'cnta', ['user', 'auditor']);
  const recipient = await road.newUser(admin, 'cntr');
  await road.sendFile(party.sender, recipient, approver, `count-one-${Date.now()}.txt`, Buffer.from('one\n'));

  const context = await browser.newContext({ viewport: DESKTOP });
  const page = await context.newPage();
  try {
    // The page's clock is the test's: half a minute passes when the test says so.
    await page.clock.install();
    await road.signIn(page, approver);
    const approvals = page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: /^Approvals/ });
    const inbox = page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: /^Inbox/ });
    await expect(approvals).toHaveAccessibleName('Approvals 1 waiting');
    await expect(badge(approvals)).toHaveText('1');
    await expect(page).toHaveTitle(/^\(1\) /);
    await road.shot(page, 'screen-counts');

    // A second request arrives while the approver stays on the screen.
    const second = await road.sendFile(party.sender, recipient, approver, `count-two-${Date.now()}.txt`, Buffer.from('two\n'));
    await page.mouse.move(100, 200);
    await page.clock.fastForward(31000);
    await expect(badge(approvals)).toHaveText('2');
    await expect(page).toHaveTitle(/^\(2\) Inbox/);
    // A change of screen reads the counts as well.
    await page.getByRole('link', { name: 'Library' }).click();
    await expect(page).toHaveTitle(/^\(2\) Library/);

    // A page left alone reads nothing, so the session idles out as it should (the click above counts as use
    // until the next reading).
    await page.clock.fastForward(31000);
    await road.approve(approver, second.approvalRequestId);
    const reads = [];
    const onRequest = (r) => { if (r.url().includes('/api/')) reads.push(r.url()); };
    page.on('request', onRequest);
    await page.clock.fastForward(31000);
    await page.clock.fastForward(31000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    page.off('request', onRequest);
    expect(reads).toEqual([]);
    await expect(badge(approvals)).toHaveText('2');
    // The person is back: the count follows at once.
    await page.mouse.move(120, 220);
    await expect(badge(approvals)).toHaveText('1');

    // The send approved above reaches the recipient, whose Inbox counts it until the Inbox is shown.
    await road.waitFinished(party.sender, second.taskId);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await road.signIn(page, recipient);
    await expect(badge(inbox)).toHaveCount(0);
    await expect(page).toHaveTitle(/^Inbox/);
    const third = await road.sendFile(party.sender, recipient, approver, `count-three-${Date.now()}.txt`, Buffer.from('three\n'));
    await road.approve(approver, third.approvalRequestId);
    await road.waitFinished(party.sender, third.taskId);
    await page.getByRole('link', { name: 'Library' }).click();
    await expect(inbox).toHaveAccessibleName('Inbox 1 new');
    await expect(page).toHaveTitle(/^\(1\) Library/);
    await inbox.click();
    await expect(page.getByText(`browser test ${third.name}`)).toBeVisible();
    await expect(badge(inbox)).toHaveCount(0);
    await expect(page).toHaveTitle(/^Inbox/);
    await page.getByRole('link', { name: 'Outbox' }).click();
    await expect(badge(inbox)).toHaveCount(0);
  } finally {
    await context.close();
  }
});
