// A send whose only approver was disabled: the sender's task view says nobody can approve it now and what to do,
// the tenant administrator finds it under Administration and hands it to another approver, who approves.
const { test, expect } = require('./support.js');
const road = require('./api-road.js');

const adminUser = () => ({ username: 'admin', password: process.env.ZULVAS_ADMIN_PASSWORD });

test('a request whose approver was disabled is shown to its sender and reassigned by the administrator', async ({ page, browser }) => {
  const { admin, sender, recipient, approver } = await road.sendingParty('ra');
  const next = await road.newUser(admin, 'ranext', ['user', 'auditor']);
  const name = `reassign-${Date.now()}.txt`;
  const sent = await road.sendFile(sender, recipient, approver, name, Buffer.from('waits for a new approver\n'));
  await road.call('/api/v2/organization-access/users/update', { username: approver.username, enabled: false }, admin);

  await road.signIn(page, sender);
  await page.goto(`/#/task/${encodeURIComponent(sent.taskId)}`);
  const notice = page.locator('.approver-gone');
  await expect(notice).toContainText('Nobody can approve this send now');
  await expect(notice).toContainText(approver.username);
  await expect(page.getByText('account disabled')).toBeVisible();
  await road.screenshots(page, 'task-approver-gone');
  await page.getByLabel('Language').selectOption('zh');
  await expect(page.locator('.approver-gone')).toContainText('目前无人可以审批此发送');
  await road.screenshots(page, 'task-approver-gone-zh');

  const adminPage = await (await browser.newContext()).newPage();
  await road.signIn(adminPage, adminUser());
  await adminPage.getByRole('link', { name: 'Administration' }).click();
  const id = sent.approvalRequestId;
  const form = adminPage.locator(`form[data-request="${id}"]`);
  await expect(form).toContainText(`${approver.username}`);
  await road.screenshots(adminPage, 'admin-reassign');
  await adminPage.getByLabel('Language').selectOption('zh');
  await expect(adminPage.getByRole('heading', { name: '无人可审批的申请' })).toBeVisible();
  await road.screenshots(adminPage, 'admin-reassign-zh');
  await adminPage.getByLabel('语言').selectOption('en');
  await form.getByLabel(`New approver for request ${id} (user name)`).fill(next.username);
  await form.getByLabel(`Reason for request ${id}`).fill('the approver has left');
  await form.getByRole('button', { name: `Reassign request ${id}` }).click();
  await expect(adminPage.getByText(`Request ${id} now waits for ${next.username}.`)).toBeVisible();
  await expect(adminPage.locator(`form[data-request="${id}"]`)).toHaveCount(0);

  const detail = await road.call('/api/v2/approvals/approval-requests/read-detail', { requestId: id }, sender.token);
  expect(detail.approverUnavailable).toBe(false);
  await road.approve(next, id);
  expect((await road.waitFinished(sender, sent.taskId)).status).toBe('F');
});

test('the administrator sees the approvers a user created or changed', async ({ page }) => {
  const admin = await road.adminToken();
  const manager = await road.newUser(admin, 'fem', ['user', 'auditor']);
  const role = `femgr${Date.now()}`;
  await road.call('/api/v2/organization-access/roles/create',
    { roleKey: role, name: 'User managers', permissionKeys: ['user:manage'] }, admin);
  await road.call('/api/v2/organization-access/users/set',
    { username: manager.username, roleKeys: ['user', 'auditor', role] }, admin);
  const puppet = `fep${Date.now()}`;
  await road.call('/api/v2/organization-access/users/create',
    { username: puppet, passwd: 'Puppet-pass-1x', name: 'Puppet' }, manager.token);
  await road.call('/api/v2/organization-access/users/set', { username: puppet, roleKeys: ['user', 'auditor'] }, manager.token);

  await road.signIn(page, adminUser());
  await page.getByRole('link', { name: 'Administration' }).click();
  const row = page.locator('.held-apart tr').filter({ hasText: puppet });
  await expect(row).toContainText(manager.username);
  await expect(row).toContainText('created the account, made it an approver');
});
