// The client's words where how a thing is said matters: a wrong corp at sign-in, an Inbox task that ended
// without its files (failed, cancelled, rejected) against one that is on its way, counts of one file, people named
// the server's way ("Name（user）") in English, and one form for every date. The task lists are stood in for, so
// each state is on the screen at once; the sign-in is the real server's answer.

const s = require('./support');

const { test, expect } = s;

test.use({ timezoneId: 'UTC' });

const MARCH = 1773480360; // 2026-03-14 09:26 UTC, in seconds

const INBOX = [
  {
    taskId: 'T-failed', subject: 'Failed send', status: 'E', errorCode: 'virus_scan_blocked:engine said so',
    srcDisplayText: 'Sam Sender（sam）', srcUsername: 'sam', createdAt: MARCH,
    fileList: [{ fileId: 'f1', name: 'bad.com', size: 68, status: 'E', errorCode: 'virus_signature_detected' }],
  },
  {
    taskId: 'T-cancelled', subject: 'Cancelled send', status: 'C', srcDisplayText: 'Sam Sender（sam）', createdAt: MARCH,
    fileList: [{ fileId: 'f2', name: 'c.txt', size: 10, status: 'C' }],
  },
  {
    taskId: 'T-rejected', subject: 'Rejected send', status: 'W', approvalStatus: 'rejected',
    srcDisplayText: 'Sam Sender（sam）', createdAt: MARCH, fileList: [{ fileId: 'f3', name: 'r.txt', size: 10, status: 'F' }],
  },
  {
    taskId: 'T-pending', subject: 'Pending send', status: 'W', approvalStatus: 'pending',
    srcDisplayText: 'Sam Sender（sam）', createdAt: MARCH, fileList: [{ fileId: 'f4', name: 'p.txt', size: 10, status: 'F' }],
  },
];

const OUTBOX = [
  { taskId: 'T-one', subject: 'One file', status: 'F', fileCnt: 1, totalSize: 1024, createdAt: MARCH * 1000,
    recipients: [{ displayText: 'Rita Receiver（rita）', username: 'rita' }] },
  { taskId: 'T-three', subject: 'Three files', status: 'F', fileCnt: 3, totalSize: 3072, createdAt: MARCH,
    recipients: [{ displayText: 'Rita Receiver（rita）', username: 'rita' }] },
];

async function standIn(page) {
  await page.route('**/inbound-transfers/search', (route) => route.fulfill({ json: { data: { rows: INBOX, pageCnt: 1 } } }));
  await page.route('**/outbound-transfers/search', (route) => route.fulfill({ json: { data: { rows: OUTBOX, pageCnt: 1 } } }));
}

function item(page, subject) {
  return page.getByRole('listitem').filter({ has: page.getByText(subject, { exact: true }) });
}

const LANGS = [
  {
    locale: 'en-US', corp: 'Corp', user: 'User name', password: 'Password', signIn: 'Sign in',
    noCorp: 'There is no such corp on this server. Check the corp you typed.',
    inbox: 'Inbox', outbox: 'Outbox',
    failed: 'This send failed: its files will never be downloadable.',
    why: 'Why: Blocked by the virus scan.',
    cancelled: 'The sender cancelled this send: its files will never be downloadable.',
    rejected: 'The approver rejected this send: its files will never be downloadable.',
    pending: 'Not downloadable yet: Waiting for approval.',
    notYet: 'Not downloadable yet',
    from: 'From Sam Sender (sam)',
    to: 'To Rita Receiver <rita>',
    one: '1 file, 1.0 KiB', three: '3 files, 3.0 KiB',
    fullWidth: true,
  },
  {
    locale: 'zh-CN', corp: '企业', user: '用户名', password: '密码', signIn: '登录',
    noCorp: '此服务器上没有该企业，请检查输入的企业。',
    inbox: '收件箱', outbox: '发件箱',
    failed: '此次发送已失败，其中的文件永远无法下载。',
    why: '原因：已被病毒查杀拦截。',
    cancelled: '发送人已取消此次发送，其中的文件永远无法下载。',
    rejected: '审批人驳回了此次发送，其中的文件永远无法下载。',
    pending: '暂不能下载：等待审批。',
    notYet: '暂不能下载',
    from: '来自 Sam Sender（sam）',
    to: '发给 Rita Receiver <rita>',
    one: '1 个文件，1.0 KiB', three: '3 个文件，3.0 KiB',
    fullWidth: false,
  },
];

// Every count the client words: English says one of a thing in the singular, Chinese has one form.
const COUNTS = [
  { key: 'outbox.files', vars: { size: '1 B' }, en: ['1 file, 1 B', '2 files, 1 B'], zh: ['1 个文件，1 B', '2 个文件，1 B'] },
  { key: 'send.chosen', vars: { size: '1 B' }, en: ['1 file, 1 B', '2 files, 1 B'], zh: ['1 个文件，1 B', '2 个文件，1 B'] },
  { key: 'send.fileCount', vars: { size: '1 B' }, en: ['1 file, 1 B', '2 files, 1 B'], zh: ['1 个文件，1 B', '2 个文件，1 B'] },
  { key: 'extract.remaining', vars: {}, en: ['1 download left', '2 downloads left'], zh: ['剩余 1 次下载', '剩余 2 次下载'] },
];

for (const L of LANGS) {
  test.describe(L.locale, () => {
    test.use({ locale: L.locale });

    test('counts of one are in the singular', async ({ page }) => {
      await page.goto(`${s.front()}/`);
      await expect(page.locator('body')).toHaveAttribute('data-ready', 'true');
      const said = await page.evaluate(async (counts) => {
        const { tn } = await import('/js/i18n.js');
        return counts.map((c) => [tn(c.key, 1, c.vars), tn(c.key, 2, c.vars)]);
      }, COUNTS);
      expect(said).toEqual(COUNTS.map((c) => (L.fullWidth ? c.en : c.zh)));
    });

    test('a corp this server does not know is told as such at sign-in', async ({ page }) => {
      const admin = await s.adminToken();
      const user = await s.newUser(admin, 'corp');
      await page.goto(`${s.front()}/`);
      await page.getByRole('textbox', { name: L.corp }).fill(`${s.corp()}-elsewhere`);
      await page.getByRole('textbox', { name: L.user }).fill(user.username);
      await page.getByLabel(L.password, { exact: true }).fill(user.password);
      await page.getByRole('button', { name: L.signIn }).click();
      await expect(page.getByRole('alert')).toContainText(L.noCorp);
      await expect(page.getByRole('alert')).toContainText('corp_not_found');
      await s.shot(page, `signin-wrong-corp-${L.locale}`);
      // The same person with the right corp signs in.
      await page.getByRole('textbox', { name: L.corp }).fill(s.corp());
      await page.getByRole('button', { name: L.signIn }).click();
      await expect(page.getByRole('heading', { name: L.inbox })).toBeVisible();
    });

    test('ended tasks say their files never will be downloadable, with dates and counts in one form', async ({ page }) => {
      const admin = await s.adminToken();
      const user = await s.newUser(admin, 'words');
      await standIn(page);
      await page.goto(`${s.front()}/`);
      await page.getByRole('textbox', { name: L.corp }).fill(s.corp());
      await page.getByRole('textbox', { name: L.user }).fill(user.username);
      await page.getByLabel(L.password, { exact: true }).fill(user.password);
      await page.getByRole('button', { name: L.signIn }).click();
      await expect(page.getByRole('heading', { name: L.inbox })).toBeVisible();

      await expect(item(page, 'Failed send')).toContainText(L.failed);
      await expect(item(page, 'Failed send')).toContainText(L.why);
      await expect(item(page, 'Failed send')).not.toContainText(L.notYet);
      await expect(item(page, 'Cancelled send')).toContainText(L.cancelled);
      await expect(item(page, 'Cancelled send')).not.toContainText(L.notYet);
      await expect(item(page, 'Rejected send')).toContainText(L.rejected);
      await expect(item(page, 'Rejected send')).not.toContainText(L.notYet);
      await expect(item(page, 'Pending send')).toContainText(L.pending);
      await expect(item(page, 'Failed send').getByText(L.from, { exact: true })).toBeVisible();
      const main = page.locator('main');
      await expect(main).not.toContainText(String(MARCH));
      await expect(item(page, 'Failed send')).toContainText('2026-03-14 09:26');
      if (L.fullWidth) expect(await main.innerText()).not.toMatch(/[（）]/);
      await s.shot(page, `inbox-ended-${L.locale}`);

      await page.getByRole('link', { name: L.outbox, exact: true }).click();
      await expect(item(page, 'One file')).toContainText(L.one);
      await expect(item(page, 'Three files')).toContainText(L.three);
      // Milliseconds and seconds read as the same moment.
      await expect(item(page, 'One file')).toContainText('2026-03-14 09:26');
      await expect(item(page, 'Three files')).toContainText('2026-03-14 09:26');
      await expect(item(page, 'One file').getByText(L.to, { exact: true })).toBeVisible();
      if (L.fullWidth) expect(await main.innerText()).not.toMatch(/[（）]/);
      await s.shot(page, `outbox-words-${L.locale}`);
    });
  });
}
