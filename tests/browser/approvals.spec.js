// The approver decides in the Approvals screen: the pending row's Approve and Reject with a comment, and a
// request's detail with its files previewed.
const fs = require('node:fs');
const path = require('node:path');
const { test, expect } = require('./support.js');
const road = require('./api-road.js');

let sender;
let recipient;
let approver;

test.beforeAll(async () => {
  ({ sender, recipient, approver } = await road.sendingParty('ap'));
});

const decisions = [
  { button: 'Approve', status: 'approved', taskStatus: 'F' },
  { button: 'Reject', status: 'rejected', taskStatus: null },
];

for (const d of decisions) {
  test(`the approver's ${d.button} with a comment decides the pending request`, async ({ page }) => {
    const name = `decide-${d.status}-${Date.now()}.txt`;
    const sent = await road.sendFile(sender, recipient, approver, name, Buffer.from(`to be ${d.status}\n`));
    await road.signIn(page, approver);
    await page.getByRole('link', { name: 'Approvals' }).click();
    const row = page.getByRole('row').filter({ hasText: name });
    await expect(row).toHaveCount(1);
    await row.getByLabel('Comment').fill(`${d.button} from the browser`);
    if (d.status === 'approved') await road.screenshots(page, 'approvals');
    await row.getByRole('button', { name: d.button, exact: true }).click();
    await expect(page.getByRole('row').filter({ hasText: name })).toHaveCount(0);

    const detail = await road.call('/api/v2/approvals/approval-requests/read-detail', { requestId: sent.approvalRequestId }, approver.token);
    expect(detail.status).toBe(d.status);
    expect(detail.steps.map((s) => s.comment)).toContain(`${d.button} from the browser`);
    if (d.taskStatus) expect((await road.waitFinished(sender, sent.taskId)).status).toBe(d.taskStatus);

    // Decided requests stay visible under "All requests", no longer with the buttons.
    await page.getByRole('link', { name: 'All requests' }).click();
    const decided = page.getByRole('row').filter({ hasText: name });
    await expect(decided).toContainText(d.status === 'approved' ? 'Approved' : 'Rejected');
    await expect(decided.getByRole('button', { name: d.button, exact: true })).toHaveCount(0);
  });
}

test('a request\'s detail shows its levels and previews its text file', async ({ page }) => {
  const name = `detail-${Date.now()}.txt`;
  await road.sendFile(sender, recipient, approver, name, Buffer.from('line one of the plans\nline two\n'));
  await road.signIn(page, approver);
  await page.goto('/#/approvals');
  await page.getByRole('row').filter({ hasText: name }).getByRole('link', { name }).click();
  await expect(page.getByRole('heading', { name: 'Approval levels' })).toBeVisible();
  await expect(page.getByRole('list', { name: 'Approval levels' })).toContainText(approver.username);
  await page.getByRole('button', { name: `Preview ${name}` }).click();
  await expect(page.locator('.preview-text')).toHaveText('line one of the plans\nline two\n');
  await road.screenshots(page, 'approval-detail');
  await page.getByRole('button', { name: 'Approve', exact: true }).click();
  await expect(page.getByText('Approved', { exact: true }).first()).toBeVisible();
});

test('a user without the Approver role is told why no requests show', async ({ page }) => {
  await road.signIn(page, sender);
  await page.getByRole('link', { name: 'Approvals' }).click();
  await expect(page.getByText('Your account does not hold the Approver role.')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Approve', exact: true })).toHaveCount(0);
});

// Every text of these screens exists in both languages: the client shows a missing Chinese text in English, and
// one missing in both as its key.
const ownModules = ['screens/approvals.js', 'screens/shares.js', 'screens/extract.js', 'screens/library.js',
  'screens/admin.js', 'preview.js'];

function textsOf(file) {
  const source = fs.readFileSync(path.resolve(__dirname, '../../web/js', file), 'utf8');
  const start = source.indexOf('addTexts({');
  const end = source.indexOf('\n});', start);
  expect(start, file).toBeGreaterThan(-1);
  // The argument is a literal of plain strings, written in this checkout.
  return new Function(`return (${source.slice(start + 'addTexts('.length, end + 2)});`)();
}

for (const file of ownModules) {
  test(`${file} has every text in English and in Chinese`, () => {
    const { en, zh } = textsOf(file);
    expect(Object.keys(en).length).toBeGreaterThan(3);
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    for (const [key, value] of Object.entries(zh)) {
      expect(value, key).not.toBe('');
      // The same placeholders on both sides, so no value goes missing in one language.
      expect((value.match(/\{\w+\}/g) || []).sort(), key).toEqual((en[key].match(/\{\w+\}/g) || []).sort());
    }
    // The texts of all screens share one table, filled as their modules load: a key two modules define shows the
    // words of whichever loaded last.
    const others = allModules().filter((f) => f !== file);
    for (const key of Object.keys(en)) {
      const clash = others.filter((f) => fs.readFileSync(path.resolve(__dirname, '../../web/js', f), 'utf8').includes(`'${key}':`));
      expect(clash, key).toEqual([]);
    }
  });
}

function allModules() {
  const dir = path.resolve(__dirname, '../../web/js');
  const found = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const name = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(name);
      else if (entry.name.endsWith('.js')) found.push(name);
    }
  };
  walk('');
  return found;
}

const chineseScreens = [
  { route: '#/approvals', heading: '审批' },
  { route: '#/approvals?view=all', heading: '审批' },
  { route: '#/shares', heading: '分享' },
  { route: '#/library', heading: '文件库' },
  { route: '#/admin', heading: '管理' },
  { route: '#/extract/task/FOPnosuchshare', heading: '下载分享的文件', words: '此分享不存在' },
];

test('the approvals, shares, library, administration and extract screens speak Chinese', async ({ page }) => {
  await road.signIn(page, { username: 'admin', password: process.env.ZULVAS_ADMIN_PASSWORD });
  await page.getByLabel('Language').selectOption('zh');
  await expect(page.getByRole('button', { name: '退出登录' })).toBeVisible();
  for (const s of chineseScreens) {
    await page.goto(`/${s.route}`);
    await expect(page.getByRole('heading', { level: 1 })).toHaveText(s.heading);
    if (s.words) await expect(page.getByRole('main')).toContainText(s.words);
    await expect(page.getByText(/加载/)).toHaveCount(0);
    const text = await page.getByRole('main').innerText();
    expect(text, s.route).not.toMatch(/\b(approvals|shares|library|admin|extract|preview|err|common)\.[a-z][A-Za-z.]*/);
  }
});
