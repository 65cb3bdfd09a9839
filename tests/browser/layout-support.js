// What the layout scenarios (layout*.spec.js, each spec file on a stack of its own) share: the people and the
// files every screen shows, the screens with their headings, a signed-in page for each person, and the checks of
// what sticks out of the window, what axe-core finds and which element has the focus.

const { AxeBuilder } = require('@axe-core/playwright');
const { test, expect } = require('./support.js');
const road = require('./api-road.js');

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };
const WIDTHS = [{ width: 360, height: 740 }, PHONE, DESKTOP];

let party;
let pending;
let finished;
let policyId;
let adminUser;

// A sender, a recipient and an approver with a send waiting for approval and a delivered one (its long name in
// the recipient's library), whose approved share asks for its code on its public page; answers all of them.
async function prepare() {
  party = await road.sendingParty('lay');
  // A name without spaces, longer than a phone is wide.
  const longName = `quarterly-report-of-the-northern-region-${'x'.repeat(40)}.txt`;
  pending = await road.sendFile(party.sender, party.recipient, party.approver, `waiting-${Date.now()}.txt`, Buffer.from('to decide\n'));
  finished = await road.sendFile(party.sender, party.recipient, party.approver, longName, Buffer.from('delivered\n'));
  await road.approve(party.approver, finished.approvalRequestId);
  await road.waitFinished(party.sender, finished.taskId);
  await road.call('/api/v2/files/library-files/save-from-task', { taskId: finished.taskId, fileId: finished.fileId }, party.recipient.token);
  const share = await road.call('/api/v2/policies/file-access-policies/set', {
    taskId: finished.taskId, fileId: finished.fileId, extractCode: 'LAYOUT42', extractCountLimit: 3,
    validUntil: Math.floor(Date.now() / 1000) + 7 * 86400, approverUsernames: [party.approver.username],
  }, party.sender.token);
  policyId = share.policyId;
  // Approved, so that its public page asks for the code.
  const shares = await road.call('/api/v2/policies/file-access-policies/search', {}, party.sender.token);
  await road.approve(party.approver, shares.rows.find((r) => r.policyId === policyId).approvalRequestId);
  adminUser = { username: 'admin', password: process.env.ZULVAS_ADMIN_PASSWORD };
  return { party, pending, finished, policyId, adminUser };
}

// Each screen: who sees it (null: signed out), its address, and the heading it opens with in each language.
function screens() {
  return [
    { name: 'signin', who: null, route: '#/signin', en: 'Sign in', zh: '登录' },
    { name: 'extract', who: null, route: `#/extract/task/${encodeURIComponent(policyId)}`, en: /.+/, zh: /.+/ },
    { name: 'send', who: 'sender', route: '#/send', en: 'Send files', zh: '发送文件' },
    { name: 'outbox', who: 'sender', route: '#/outbox', en: 'Outbox', zh: '发件箱' },
    { name: 'task', who: 'sender', route: `#/task/${encodeURIComponent(finished.taskId)}`, en: /.+/, zh: /.+/ },
    { name: 'shares', who: 'sender', route: '#/shares', en: 'Shares', zh: '分享' },
    { name: 'inbox', who: 'recipient', route: '#/inbox', en: 'Inbox', zh: '收件箱' },
    { name: 'library', who: 'recipient', route: '#/library', en: 'Library', zh: '文件库' },
    { name: 'approvals', who: 'approver', route: '#/approvals', en: 'Approvals', zh: '审批' },
    { name: 'approvals-all', who: 'approver', route: '#/approvals?view=all', en: 'Approvals', zh: '审批' },
    { name: 'approval-request', who: 'approver', route: `#/approvals/${encodeURIComponent(pending.approvalRequestId)}`, en: /.+/, zh: /.+/ },
    { name: 'admin', who: 'admin', route: '#/admin', en: 'Administration', zh: '管理' },
  ];
}

function userOf(who) {
  return who === 'admin' ? adminUser : party[who];
}

// A page of its own for each person, signed in through the sign-in screen; the language asked for shows from the
// next load of the page on.
async function pageFor(browser, who, { language = 'en', colorScheme = 'light', viewport = DESKTOP } = {}) {
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  if (who) await road.signIn(page, userOf(who));
  else await page.goto('/');
  await page.evaluate((l) => localStorage.setItem('zulvas.lang', l), language);
  return { context, page };
}

// Opens the screen and waits until it has drawn its data.
async function open(page, screen, language = 'en') {
  await page.goto(`/${screen.route}`);
  await page.reload();
  await expect(page.locator('body[data-ready=true]')).toHaveCount(1);
  await expect(page.getByRole('heading', { level: 1 }).first()).toHaveText(screen[language]);
  await expect(page.getByText(language === 'zh' ? '正在加载…' : 'Loading…')).toHaveCount(0);
  await expect(page.locator('.skip-link')).toHaveText(language === 'zh' ? '跳到正文' : 'Skip to the content');
}

// What sticks out of the window: the page's own width, each visible control of the page, and any part of it that
// scrolls sideways (a table scrolling inside its card hides its last columns just the same).
async function outside(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const found = [];
    if (document.documentElement.scrollWidth > width) found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const node of document.querySelectorAll('body *')) {
      if (/auto|scroll/.test(getComputedStyle(node).overflowX) && node.scrollWidth > node.clientWidth + 1) {
        found.push(`${node.tagName.toLowerCase()}.${node.className} scrolls sideways (${node.scrollWidth} in ${node.clientWidth} px)`);
      }
    }
    for (const node of document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')) {
      const box = node.getBoundingClientRect();
      if (!box.width || !box.height || node.closest('.skip-link, .visually-hidden')) continue;
      if (box.left < -0.5 || box.right > width + 0.5) {
        found.push(`${node.tagName.toLowerCase()} "${(node.textContent || node.getAttribute('aria-label') || '').trim().slice(0, 40)}" spans ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    return found;
  });
}

async function axeViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}

// Every screen at the desktop's width and then at each width: nothing sticks out, axe-core finds nothing at a
// phone's and a desktop's width, the Approvals menu counts what waits; a screenshot of each.
async function everyScreenFits(browser, language) {
  test.setTimeout(600000);
  const pages = new Map();
  try {
    for (const screen of screens()) {
      if (!pages.has(screen.who)) pages.set(screen.who, await pageFor(browser, screen.who, { language }));
      const { page } = pages.get(screen.who);
      await page.setViewportSize(DESKTOP);
      await open(page, screen, language);
      if (screen.name === 'approvals') {
        await expect(page.getByRole('link', { name: language === 'zh' ? /^审批 \d+ 项待处理$/ : /^Approvals \d+ waiting$/ })).toHaveCount(1);
      }
      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        expect.soft(await outside(page), `${screen.name} at ${size.width} px`).toEqual([]);
      }
      for (const size of [PHONE, DESKTOP]) {
        await page.setViewportSize(size);
        expect.soft(await axeViolations(page), `${screen.name} at ${size.width} px`).toEqual([]);
      }
      await road.shot(page, `screen-${screen.name}${language === 'zh' ? '-zh' : ''}`);
    }
  } finally {
    for (const { context } of pages.values()) await context.close();
  }
}

// The element that has the focus, as "h1: Inbox" or "body".
async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    return `${a.tagName.toLowerCase()}: ${(a.textContent || '').trim()}`;
  });
}

// Relative luminance and contrast ratio of two colours given as rgb()/rgba() texts.
function contrast(a, b) {
  const lum = (text) => {
    const [r, g, bl] = text.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The number a menu entry shows.
function badge(link) {
  return link.locator('.count > [aria-hidden=true]');
}

module.exports = {
  PHONE, DESKTOP, WIDTHS, prepare, screens, pageFor, open, outside, axeViolations, everyScreenFits, focused, contrast,
  badge,
};
