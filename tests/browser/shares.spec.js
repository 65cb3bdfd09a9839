// A share made in the Shares screen, opened from a browser that is not signed in: the wrong code is refused in
// words, the right one downloads the very bytes; a revoked share's page says so; a link that carries its grant
// opens without the code; after wrong codes the page asks for a sum, and too many close the share. (The form of
// the Shares screen and a recipient's own download of a shared file: shares-form.spec.js.)
const crypto = require('node:crypto');
const fs = require('node:fs');
const { test, expect } = require('./support.js');
const road = require('./api-road.js');

let sender;
let recipient;
let approver;

test.beforeAll(async () => {
  ({ sender, recipient, approver } = await road.sendingParty('sh'));
});

// A finished send of a fresh file, shared from the Shares screen; answers the link, the code and the bytes.
async function shareFromScreen(page, code) {
  const name = `shared-${Date.now()}.bin`;
  const bytes = crypto.randomBytes(200 * 1024);
  const sent = await road.sendFile(sender, recipient, approver, name, bytes);
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);

  await road.signIn(page, sender);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.getByRole('link', { name: 'Shares' }).click();
  await page.getByLabel('File to share').selectOption({ label: `${name} — browser test ${name}` });
  // A share of a task's own file asks for no note.
  await expect(page.getByLabel('Why you share this file')).toBeHidden();
  await page.getByLabel('Extract code').fill(code);
  await page.getByLabel('Downloads allowed per file').fill('2');
  await page.getByLabel('Approver').fill(approver.username);
  await page.getByRole('button', { name: 'Create share' }).click();
  const link = await page.locator('.share-result .share-link').getAttribute('href');
  expect(link).toMatch(/\/#\/extract\/task\/FOP[0-9a-f]+$/);
  await page.locator('.share-result').getByRole('button', { name: 'Copy link' }).click();
  await expect(page.locator('.share-result')).toContainText('The link is copied.');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(link);
  await expect(page.getByRole('row').filter({ hasText: name })).toContainText('Waiting for approval');

  const shares = await road.call('/api/v2/policies/file-access-policies/search', {}, sender.token);
  const row = shares.rows.find((r) => link.endsWith(encodeURIComponent(r.policyId)));
  expect(row).toBeTruthy();
  expect(row.extractCode).toBe(code);
  expect(row.extractCountLimit).toBe(2);
  return { link, name, bytes, policyId: row.policyId, approvalRequestId: row.approvalRequestId };
}

// The approver decides a share in the Approvals screen, from the request's detail, which names the file and the
// task by their names.
async function approveInScreen(browser, requestId, name) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await road.signIn(page, approver);
  await page.goto('/#/approvals');
  await expect(page.getByRole('row').filter({ hasText: `Share of ${name} from “browser test ${name}”` })).toHaveCount(1);
  await page.goto(`/#/approvals/${requestId}`);
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(`Share of ${name} from “browser test ${name}”`);
  await expect(page.getByRole('list').filter({ hasText: name })).toHaveCount(1);
  await expect(page.locator('.facts')).toContainText(`browser test ${name}`);
  await expect(page.locator('.facts')).not.toContainText('F000001');
  // The server previews no file of a task share for its approver, so none is offered.
  await expect(page.getByRole('button', { name: /^Preview/ })).toHaveCount(0);
  await road.screenshots(page, 'approval-share');
  await page.getByLabel('Comment').fill('share ok');
  await page.getByRole('button', { name: 'Approve', exact: true }).click();
  await expect(page.locator('.facts')).toContainText('Approved');
  await context.close();
}

test('a share opened from a signed-out browser downloads the file after the extract code', async ({ page, browser }) => {
  const share = await shareFromScreen(page, 'K7Q2M9');
  await approveInScreen(browser, share.approvalRequestId, share.name);
  await page.reload();
  await expect(page.getByRole('row').filter({ hasText: share.name })).toContainText('Active');
  await road.screenshots(page, 'shares');

  const stranger = await browser.newContext({ acceptDownloads: true });
  const open = await stranger.newPage();
  await open.goto(share.link);
  await expect(open.getByRole('button', { name: 'Sign out' })).toHaveCount(0);
  // Before the code the page knows nothing of the file, not even its name.
  await expect(open.getByLabel('Extract code')).toBeVisible();
  await expect(open.getByText(share.name)).toHaveCount(0);
  await open.getByLabel('Extract code').fill('WRONG1');
  await open.getByRole('button', { name: 'Open' }).click();
  await expect(open.getByRole('alert')).toContainText('The extract code is wrong.');
  await expect(open.getByRole('button', { name: `Download ${share.name}` })).toHaveCount(0);
  await road.screenshots(open, 'extract');

  await open.getByLabel('Extract code').fill('K7Q2M9');
  await open.getByRole('button', { name: 'Open' }).click();
  const [download] = await Promise.all([
    open.waitForEvent('download'),
    open.getByRole('button', { name: `Download ${share.name}` }).click(),
  ]);
  const got = fs.readFileSync(await download.path());
  expect(crypto.createHash('sha256').update(got).digest('hex'))
    .toBe(crypto.createHash('sha256').update(share.bytes).digest('hex'));
  await stranger.close();
});

test('a revoked share\'s page says it was withdrawn and offers no code box', async ({ page, browser }) => {
  const share = await shareFromScreen(page, 'R3V0K3');
  await road.approve(approver, share.approvalRequestId);
  await page.reload();
  const row = page.getByRole('row').filter({ hasText: share.name });
  await row.getByRole('button', { name: /^Revoke/ }).click();
  await expect(page.getByRole('row').filter({ hasText: share.name })).toContainText('Revoked');

  const stranger = await browser.newContext();
  const open = await stranger.newPage();
  await open.goto(share.link);
  await expect(open.getByRole('alert')).toContainText('withdrawn');
  await expect(open.getByLabel('Extract code')).toHaveCount(0);
  await stranger.close();
});

test('a link that carries its grant opens the shared files without asking for the code again', async ({ browser }) => {
  const name = `granted-${Date.now()}.txt`;
  const bytes = Buffer.from(`shared words ${crypto.randomBytes(8).toString('hex')}\n`);
  const sent = await road.sendFile(sender, recipient, approver, name, bytes);
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);
  const share = await road.call('/api/v2/policies/file-access-policies/set', {
    taskId: sent.taskId, fileId: sent.fileId, extractCode: 'G4NT3D', extractCountLimit: 1, approverUsernames: [approver.username],
  }, sender.token);
  await road.approve(approver, share.approvalRequestId);
  const grant = await road.call('/api/public/v2/extract-links/extract-access/public-extract-verify-code',
    { policyId: share.policyId, code: 'G4NT3D' });

  const stranger = await browser.newContext({ acceptDownloads: true });
  const open = await stranger.newPage();
  await open.goto(`/#/extract/task/${share.policyId}/${sent.fileId}?grantId=${encodeURIComponent(grant.grantId)}`);
  await expect(open.getByRole('button', { name: `Download ${name}` })).toBeVisible();
  await expect(open.getByLabel('Extract code')).toHaveCount(0);
  // Someone without an account previews the shared text through the public preview.
  await open.getByRole('button', { name: `Preview ${name}` }).click();
  await expect(open.locator('.preview-text')).toHaveText(bytes.toString());
  const [download] = await Promise.all([
    open.waitForEvent('download'),
    open.getByRole('button', { name: `Download ${name}` }).click(),
  ]);
  expect(fs.readFileSync(await download.path()).equals(bytes)).toBe(true);
  await stranger.close();
});

// A share of its own for each scenario below, approved through the API; answers the policy id, the file and name.
async function approvedShare(code, label) {
  const name = `${label}-${Date.now()}.txt`;
  const bytes = Buffer.from(`shared words ${crypto.randomBytes(8).toString('hex')}\n`);
  const sent = await road.sendFile(sender, recipient, approver, name, bytes);
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);
  const share = await road.call('/api/v2/policies/file-access-policies/set', {
    taskId: sent.taskId, fileId: sent.fileId, extractCode: code, extractCountLimit: 0, approverUsernames: [approver.username],
  }, sender.token);
  await road.approve(approver, share.approvalRequestId);
  return { policyId: share.policyId, fileId: sent.fileId, name };
}

test('after a few wrong codes the reader answers a sum with the code, and then gets the files', async ({ browser }) => {
  const share = await approvedShare('SUM4ME', 'captcha');
  const stranger = await browser.newContext();
  const open = await stranger.newPage();
  await open.goto(`/#/extract/task/${share.policyId}`);
  const alert = open.getByRole('alert');
  const submit = async () => {
    const [answer] = await Promise.all([
      open.waitForResponse('**/public-extract-verify-code'),
      open.getByRole('button', { name: 'Open' }).click(),
    ]);
    return answer.status();
  };
  for (const wrong of ['WRONG1', 'WRONG2', 'WRONG3']) {
    await open.getByLabel('Extract code').fill(wrong);
    expect(await submit()).toBe(403);
    await expect(alert).toContainText('The extract code is wrong.');
  }
  await open.getByLabel('Extract code').fill('SUM4ME');
  await submit();
  // The address waits a few seconds after its third wrong code, and is told how long; then it must add a sum.
  await expect(alert).toContainText(/Try again in [1-5] s\.|answer the sum below/);
  if (/Try again/.test(await alert.textContent())) {
    await expect(alert.locator('.error-code')).toContainText('rate_limited');
    await road.sleep(5500);
    expect(await submit()).toBe(400);
  }
  await expect(alert).toContainText('After several wrong codes, answer the sum below together with the code.');
  const hint = await open.locator('.extract-captcha .hint').textContent();
  const [, a, b] = hint.match(/(\d+) \+ (\d+) = \?/);
  await open.getByLabel('Sum').fill(String(Number(a) + Number(b)));
  await road.screenshots(open, 'extract-captcha');
  expect(await submit()).toBe(200);
  await expect(open.getByRole('button', { name: `Download ${share.name}` })).toBeVisible();
  await stranger.close();
});

test('a share closed by too many wrong codes says so and for how long', async ({ browser }) => {
  const share = await approvedShare('L0CK3D', 'locked');
  for (const locale of ['en-US', 'zh-CN']) {
    const stranger = await browser.newContext({ locale });
    const open = await stranger.newPage();
    // The lock itself takes twenty wrong codes from as many addresses (the server's own tests make them); the page
    // is shown the lock's answer as the server gives it.
    await open.route('**/public-extract-verify-code', (route) => route.fulfill({
      status: 429,
      contentType: 'application/json',
      headers: { 'Retry-After': '3269' },
      body: JSON.stringify({ err: 'extract_code_locked', code: 'extract_code_locked', message: '错误的提取码过多，该分享暂不接受提取码，请稍后再试', retryAfterMs: 3269000 }),
    }));
    await open.goto(`/#/extract/task/${share.policyId}`);
    await open.getByLabel(locale === 'en-US' ? 'Extract code' : '提取码').fill('L0CK3D');
    await open.getByRole('button', { name: locale === 'en-US' ? 'Open' : '打开' }).click();
    await expect(open.getByRole('alert')).toContainText(locale === 'en-US'
      ? 'Too many wrong codes were typed for this share, so it takes no code for now. Try again in about 55 min.'
      : '此分享的提取码错误次数过多，暂不接受提取码。请约 55 分钟后再试。');
    await road.screenshots(open, `extract-locked-${locale === 'en-US' ? 'en' : 'zh'}`);
    await stranger.close();
  }
});
