// A share made in the Shares screen, opened from a browser that is not signed in: the wrong code is refused in
// words, the right one downloads the very bytes; a revoked share's page says so.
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
  await page.getByRole('link', { name: 'Shares' }).click();
  await page.getByLabel('File to share').selectOption({ label: `${name} — browser test ${name}` });
  await page.getByLabel('Extract code').fill(code);
  await page.getByLabel('Downloads allowed per file').fill('2');
  await page.getByLabel('Approver').fill(approver.username);
  await page.getByRole('button', { name: 'Create share' }).click();
  const link = await page.locator('.share-result .share-link').getAttribute('href');
  expect(link).toMatch(/\/#\/extract\/task\/FOP[0-9a-f]+$/);
  await expect(page.getByRole('row').filter({ hasText: name })).toContainText('Waiting for approval');

  const shares = await road.call('/api/v2/policies/file-access-policies/search', {}, sender.token);
  const row = shares.rows.find((r) => link.endsWith(encodeURIComponent(r.policyId)));
  expect(row).toBeTruthy();
  expect(row.extractCode).toBe(code);
  expect(row.extractCountLimit).toBe(2);
  return { link, name, bytes, policyId: row.policyId, approvalRequestId: row.approvalRequestId };
}

// The approver decides a share in the Approvals screen, from the request's detail.
async function approveInScreen(browser, requestId, fileId) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await road.signIn(page, approver);
  await page.goto(`/#/approvals/${requestId}`);
  await expect(page.getByRole('heading', { level: 1 })).toContainText('Share of file');
  await expect(page.getByRole('list').filter({ hasText: fileId })).toHaveCount(1);
  // The server previews no file of a task share for its approver, so none is offered.
  await expect(page.getByRole('button', { name: /^Preview/ })).toHaveCount(0);
  await page.getByLabel('Comment').fill('share ok');
  await page.getByRole('button', { name: 'Approve', exact: true }).click();
  await expect(page.locator('.facts')).toContainText('Approved');
  await context.close();
}

test('a share opened from a signed-out browser downloads the file after the extract code', async ({ page, browser }) => {
  const share = await shareFromScreen(page, 'K7Q2M9');
  await approveInScreen(browser, share.approvalRequestId, 'F000001');
  await page.reload();
  await expect(page.getByRole('row').filter({ hasText: share.name })).toContainText('Active');
  await road.screenshots(page, 'shares');

  const stranger = await browser.newContext({ acceptDownloads: true });
  const open = await stranger.newPage();
  await open.goto(share.link);
  await expect(open.getByRole('button', { name: 'Sign out' })).toHaveCount(0);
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
