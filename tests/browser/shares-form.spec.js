// The Shares screen's form offers only what the account may share: "My shares" names only the file a share
// covers; a recipient shares a received file from a copy in the library, with the note its approvers read; an
// account with nothing to share is told so; the form speaks Chinese. A recipient's own download of a file the
// sender shared with a code asks for that code. (The shares opened from the extract page: shares.spec.js.)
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

// Sends two small files in one task (one chunk each, whole-file SHA-256); answers {taskId, files: [{fileId, name}]}
// once the task is finished.
async function sendTwo(names) {
  const bodies = names.map((n) => Buffer.from(`${n} ${crypto.randomBytes(6).toString('hex')}\n`));
  const task = await road.call('/api/v2/transfers/outbound-transfers/create', {
    recipients: [recipient.username],
    subject: `browser test ${names.join(' + ')}`,
    approverUsernames: [approver.username],
    fileList: {
      fileCnt: names.length,
      totalSize: bodies.reduce((n, b) => n + b.length, 0),
      fileList: names.map((name, i) => ({
        name, size: bodies[i].length, hashScheme: 'whole-sha256-v0',
        sha256: crypto.createHash('sha256').update(bodies[i]).digest('hex'),
      })),
    },
  }, sender.token);
  const headers = { Authorization: `Bearer ${sender.token}` };
  if (task.storageReservation && task.storageReservation.reservationId) {
    headers['X-Vyr-Storage-Reservation'] = task.storageReservation.reservationId;
  }
  for (let i = 0; i < names.length; i += 1) {
    const { fileId } = task.files[i];
    const put = await fetch(`${road.front()}/file-channel/v1/task-upload/${road.corpId()}/${task.taskId}/${fileId}/chunk/000000`,
      { method: 'PUT', headers, body: bodies[i] });
    expect([201, 204]).toContain(put.status);
    await road.call('/api/v2/transfers/outbound-transfers/acknowledge', { taskId: task.taskId, fileId, chunkIdx: 0 }, sender.token);
  }
  const row = await road.waitFor('the send\'s approval request', async () => {
    const page = await road.call('/api/v2/transfers/outbound-transfers/search', { taskId: task.taskId }, sender.token);
    const r = page.rows[0];
    return r && r.approvalRequestId && r.approvalStatus === 'pending' ? r : null;
  });
  await road.approve(approver, row.approvalRequestId);
  await road.waitFinished(sender, task.taskId);
  return { taskId: task.taskId, files: task.files.map((f, i) => ({ fileId: f.fileId, name: names[i] })) };
}

test('"My shares" names only the file a share covers, not the rest of its task', async ({ page }) => {
  const stamp = Date.now();
  const sent = await sendTwo([`kept-${stamp}.txt`, `other-${stamp}.txt`]);
  await road.call('/api/v2/policies/file-access-policies/set', {
    taskId: sent.taskId, fileId: sent.files[0].fileId, extractCode: 'ONE4ME', approverUsernames: [approver.username],
  }, sender.token);
  await road.signIn(page, sender);
  await page.getByRole('link', { name: 'Shares' }).click();
  const row = page.getByRole('row').filter({ hasText: `kept-${stamp}.txt` });
  await expect(row).toHaveCount(1);
  await expect(row).not.toContainText(`other-${stamp}.txt`);
});

test('a recipient shares a received file from a copy in the library, with the note its approvers read', async ({ page, browser }) => {
  const admin = await road.adminToken();
  const second = await road.newUser(admin, 'shappr2', ['user', 'auditor']);
  const third = await road.newUser(admin, 'shappr3', ['user', 'auditor']);
  const name = `received-${Date.now()}.bin`;
  const bytes = crypto.randomBytes(64 * 1024);
  const sent = await road.sendFile(sender, recipient, approver, name, bytes);
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);

  await road.signIn(page, recipient);
  await page.getByRole('link', { name: 'Shares' }).click();
  const choice = page.getByLabel('File to share');
  // Offered once, among the received files: the recipient cannot share the sender's task file itself.
  await expect(choice.locator('optgroup[label="Files I sent"] option', { hasText: name })).toHaveCount(0);
  await expect(choice.locator('optgroup[label^="Files I received"] option', { hasText: name })).toHaveCount(1);
  await choice.selectOption({ label: `${name} — browser test ${name}` });
  await expect(page.getByText('A file you received is shared from a copy in your library')).toBeVisible();
  const note = page.getByLabel('Why you share this file');
  await expect(note).toBeVisible();
  // The share of library files goes through three levels: one approver each.
  await expect(page.getByText('The user names of 3 different approvers')).toBeVisible();

  // The code box follows the server's rule.
  const code = page.getByLabel('Extract code');
  await code.fill('K7');
  expect(await code.evaluate((e) => e.checkValidity())).toBe(false);
  await code.fill('K7-Q2');
  expect(await code.evaluate((e) => e.checkValidity())).toBe(false);
  await code.fill('K7q2M9');
  expect(await code.evaluate((e) => e.checkValidity())).toBe(true);

  // Without the note the form says what is missing; an approver who cannot approve is refused in words.
  await page.getByRole('button', { name: 'Create share' }).click();
  await expect(page.locator('.share-result').getByRole('alert')).toHaveText('Say why you share this file: the approvers read it.');
  await note.fill('minutes for the partner');
  await page.getByLabel('Approvers').fill(`${approver.username}, ${second.username}, ${sender.username}`);
  await page.getByRole('button', { name: 'Create share' }).click();
  await expect(page.locator('.share-result').getByRole('alert'))
    .toContainText(`An approver you named, “${sender.username}”, is not an active user with the Approver role.`);
  await road.screenshots(page, 'shares-received');

  await page.getByLabel('Approvers').fill(`${approver.username}, ${second.username}, ${third.username}`);
  await page.getByRole('button', { name: 'Create share' }).click();
  const link = await page.locator('.share-result .share-link').getAttribute('href');
  expect(link).toMatch(/\/#\/extract\/library\/EX[0-9a-f]+$/);
  await expect(page.locator('.share-result .share-code')).toHaveText('K7q2M9');
  await expect(page.getByRole('row').filter({ hasText: name })).toContainText('Waiting for approval');

  const policyId = decodeURIComponent(link.split('/').pop());
  const mine = await road.call('/api/v2/policies/file-access-policies/search', {}, recipient.token);
  const row = mine.rows.find((r) => r.policyId === policyId);
  expect(row).toBeTruthy();
  for (const who of [approver, second, third]) await road.approve(who, row.approvalRequestId);

  const stranger = await browser.newContext({ acceptDownloads: true });
  const open = await stranger.newPage();
  await open.goto(link);
  await open.getByLabel('Extract code').fill('K7q2M9');
  await open.getByRole('button', { name: 'Open' }).click();
  const [download] = await Promise.all([
    open.waitForEvent('download'),
    open.getByRole('button', { name: `Download ${name}` }).click(),
  ]);
  expect(fs.readFileSync(await download.path()).equals(bytes)).toBe(true);
  await stranger.close();
});

test('an account with nothing to share is told so and offered no form', async ({ page }) => {
  const admin = await road.adminToken();
  const newcomer = await road.newUser(admin, 'shnone');
  await road.signIn(page, newcomer);
  await page.getByRole('link', { name: 'Shares' }).click();
  await expect(page.getByText('You have nothing to share yet.')).toBeVisible();
  await expect(page.getByLabel('File to share')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Create share' })).toHaveCount(0);
});

test('the form speaks Chinese too: the rule of the code and the refusal of a task share', async ({ page }) => {
  const name = `zh-${Date.now()}.txt`;
  const sent = await road.sendFile(sender, recipient, approver, name, Buffer.from('zh words\n'));
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);
  await road.signIn(page, sender);
  await page.getByLabel('Language').selectOption('zh');
  await page.getByRole('link', { name: '分享' }).click();
  await expect(page.getByText('4 到 16 位字母或数字')).toBeVisible();
  await page.getByLabel('要分享的文件').selectOption({ label: `${name} — browser test ${name}` });
  await page.getByLabel('审批人').fill('nobody-at-all');
  await page.getByRole('button', { name: '创建分享' }).click();
  await expect(page.locator('.share-result').getByRole('alert')).toContainText('您填写的审批人“nobody-at-all”不是具有审批员角色的有效用户');
  await road.screenshots(page, 'shares-zh');
});

// The share of a task file is a policy over the file: it governs the task's own recipients as well. While it
// waits for approval the recipient's download says so; once approved, the recipient downloads with the code.
test('a recipient\'s own download of a file shared with a code asks for that code and then downloads', async ({ page }) => {
  const name = `coded-${Date.now()}.bin`;
  const bytes = crypto.randomBytes(32 * 1024);
  const sent = await road.sendFile(sender, recipient, approver, name, bytes);
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);
  const share = await road.call('/api/v2/policies/file-access-policies/set', {
    taskId: sent.taskId, fileId: sent.fileId, extractCode: 'RCPT42', approverUsernames: [approver.username],
  }, sender.token);

  await road.signIn(page, recipient);
  await page.getByRole('link', { name: 'Inbox' }).click();
  const item = page.getByRole('listitem').filter({ hasText: name }).last();
  await item.getByRole('button', { name: `Download ${name}` }).click();
  await expect(item.getByRole('alert')).toContainText('the share waits for its approval');

  await road.approve(approver, share.approvalRequestId);
  await page.reload();
  const again = page.getByRole('listitem').filter({ hasText: name }).last();
  await again.getByRole('button', { name: `Download ${name}` }).click();
  await expect(again.getByRole('alert')).toContainText('Enter the code the sender gave you.');
  await road.screenshots(page, 'inbox-code');
  const box = again.getByLabel(`Extract code for ${name}`);
  await box.fill('WRONG9');
  await again.getByRole('button', { name: 'Unlock and download' }).click();
  await expect(again.locator('.code-status').getByRole('alert')).toHaveText('The extract code is wrong. Check it with the sender.');
  await box.fill('RCPT42');
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 120000 }),
    again.getByRole('button', { name: 'Unlock and download' }).click(),
  ]);
  expect(fs.readFileSync(await download.path()).equals(bytes)).toBe(true);
});
