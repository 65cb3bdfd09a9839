// Administration: a user created with the Approver role in the browser signs in, is disabled and enabled, gets a
// new password; the approval policy's levels are saved, and the built-in levels come back from a button.
const crypto = require('node:crypto');
const { test, expect } = require('./support.js');
const road = require('./api-road.js');

const adminUser = () => ({ username: 'admin', password: process.env.ZULVAS_ADMIN_PASSWORD });

// 'token', 'change' (the password is right and must be changed first) or 'refused'.
async function signIn(username, password) {
  try {
    const data = await road.call('/api/public/v2/identity-session/sessions/login',
      { corpId: road.corpId(), username, passwd: password });
    if (data.token) return 'token';
    return data.state === 'passwordChangeRequired' ? 'change' : JSON.stringify(data);
  } catch (e) {
    if (e.status >= 400 && e.status < 500) return 'refused';
    throw e;
  }
}

test('an administrator creates an approver, disables and enables it and resets its password', async ({ page }) => {
  const username = `adm${crypto.randomBytes(3).toString('hex')}`;
  const password = `First-${crypto.randomBytes(6).toString('hex')}-7Q`;
  await road.signIn(page, adminUser());
  await page.getByRole('link', { name: 'Administration' }).click();
  const form = page.locator('form').filter({ has: page.getByRole('button', { name: 'Create user' }) });
  await form.getByLabel('User name').fill(username);
  await form.getByLabel('Display name').fill(`Approver ${username}`);
  await form.getByLabel('Password').fill(password);
  await form.getByLabel('Approver', { exact: true }).check();
  await form.getByRole('button', { name: 'Create user' }).click();
  await expect(page.getByText(`User ${username} is created.`)).toBeVisible();

  const admin = await road.adminToken();
  const listed = await road.call('/api/v2/organization-access/users/search', { kw: username }, admin);
  const created = listed.rows.find((u) => u.username === username);
  expect(created.roles.sort()).toEqual(['auditor', 'user']);
  expect(await signIn(username, password)).toBe('token');

  const row = page.getByRole('row').filter({ has: page.getByText(username, { exact: true }) });
  await expect(row).toContainText('Active');
  await expect(row.getByRole('cell').nth(2)).toHaveText('Approver, User');
  // Each user's controls fold away until asked for, and stay open while the list is drawn again.
  await expect(row.getByRole('button', { name: `Disable ${username}` })).toBeHidden();
  await row.getByText(`Manage ${username}`).click();
  await expect(row.getByLabel('Approver', { exact: true })).toBeChecked();
  await road.screenshots(page, 'admin');

  await row.getByRole('button', { name: `Disable ${username}` }).click();
  await expect(page.getByRole('row').filter({ has: page.getByText(username, { exact: true }) })).toContainText('Disabled');
  expect(await signIn(username, password)).toBe('refused');
  await page.getByRole('button', { name: `Enable ${username}` }).click();
  await expect(page.getByRole('row').filter({ has: page.getByText(username, { exact: true }) })).toContainText('Active');
  expect(await signIn(username, password)).toBe('token');

  const next = `Second-${crypto.randomBytes(6).toString('hex')}-8R`;
  await page.getByLabel(`New password for ${username}`).fill(next);
  await page.getByRole('button', { name: `Reset password of ${username}` }).click();
  await expect(page.getByText(`The password of ${username} is reset.`)).toBeVisible();
  // A reset password is a one-time one: it signs in only to choose a new password.
  expect(await signIn(username, password)).toBe('refused');
  expect(await signIn(username, next)).toBe('change');

  // Taking the role away again leaves the plain user.
  const again = page.getByRole('row').filter({ has: page.getByText(username, { exact: true }) });
  await again.getByLabel('Approver', { exact: true }).uncheck();
  await again.getByRole('button', { name: `Save roles of ${username}` }).click();
  await expect(page.getByText(`The roles of ${username} are saved.`)).toBeVisible();
  const after = await road.call('/api/v2/organization-access/users/search', { kw: username }, admin);
  expect(after.rows.find((u) => u.username === username).roles).toEqual(['user']);
});

test('the approval policy of a peer-node send gets a fixed user and a role as its levels', async ({ page }) => {
  const admin = await road.adminToken();
  const approver = await road.newUser(admin, 'pol', ['user', 'auditor']);
  const scope = { approvalType: 'task.send', scenarioKey: 'send.cross_node' };
  const before = await road.call('/api/v2/approvals/approval-policies/read', scope, admin);
  await road.signIn(page, adminUser());
  await page.goto('/#/admin');
  await page.getByLabel('Kind of send').selectOption({ label: 'To a user of a peer node' });
  // The form shows the levels the server has, as many as it has.
  for (const [i, level] of before.levels.entries()) {
    await expect(page.getByLabel(`Who approves at level ${i + 1}`)).toHaveValue(level.actorType);
  }
  await expect(page.getByLabel(`Who approves at level ${before.levels.length + 1}`)).toHaveCount(0);
  while (await page.getByRole('button', { name: /^Remove level/ }).count()) {
    await page.getByRole('button', { name: /^Remove level/ }).last().click();
  }
  await page.getByLabel('Who approves at level 1').selectOption('user');
  await page.getByLabel('User name or role key at level 1').fill(approver.username);
  await page.getByRole('button', { name: 'Add a level' }).click();
  await page.getByLabel('Who approves at level 2').selectOption('role');
  await page.getByLabel('User name or role key at level 2').fill('auditor');
  await page.getByRole('button', { name: 'Save policy' }).click();
  await expect(page.getByText('The approval policy is saved.')).toBeVisible();
  const saved = await road.call('/api/v2/approvals/approval-policies/read', scope, admin);
  expect(saved.levels.map((l) => [l.actorType, l.actorRef])).toEqual([['user', approver.username], ['role', 'auditor']]);

  // A level left incomplete is refused in words and changes nothing.
  await page.getByRole('button', { name: 'Add a level' }).click();
  await page.getByLabel('Who approves at level 3').selectOption('role');
  await page.getByRole('button', { name: 'Save policy' }).click();
  await expect(page.getByRole('alert')).toContainText('A level is incomplete');
  const unchanged = await road.call('/api/v2/approvals/approval-policies/read', scope, admin);
  expect(unchanged.levels).toEqual(saved.levels);

  // Back to senders naming their approvers, as the other scenarios expect.
  await road.call('/api/v2/approvals/approval-policies/update',
    { ...scope, levels: before.levels.map((l) => ({ actorType: l.actorType, actorRef: l.actorRef || undefined })) }, admin);
});

test('the built-in levels come back with a confirmation and are shown as built-in', async ({ page }) => {
  const admin = await road.adminToken();
  const approver = await road.newUser(admin, 'blt', ['user', 'auditor']);
  // A kind of send no other scenario sends, so that its levels change under nobody's feet.
  const scope = { approvalType: 'task.send', scenarioKey: 'send.cross_node.overseas' };
  await road.call('/api/v2/approvals/approval-policies/update',
    { ...scope, levels: [{ actorType: 'user', actorRef: approver.username }] }, admin);
  const typesOnServer = async () => (await road.call('/api/v2/approvals/approval-policies/read', scope, admin))
    .levels.map((l) => l.actorType);

  await road.signIn(page, adminUser());
  await page.goto('/#/admin');
  await page.getByLabel('Kind of send').selectOption({ label: 'To a user of a peer node abroad' });
  await expect(page.getByLabel('Who approves at level 1')).toHaveValue('user');
  await expect(page.getByText('This kind of send has levels of its own.')).toBeVisible();

  // Cancelled, nothing changes.
  await page.getByRole('button', { name: 'Use built-in levels' }).click();
  const dialog = page.getByRole('dialog', { name: 'Use the built-in levels?' });
  await expect(dialog).toContainText('“To a user of a peer node abroad”');
  await road.screenshots(page, 'admin-builtin-confirm');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toHaveCount(0);
  expect(await typesOnServer()).toEqual(['user']);
  await expect(page.getByLabel('Who approves at level 1')).toHaveValue('user');

  await page.getByRole('button', { name: 'Use built-in levels' }).click();
  await dialog.getByRole('button', { name: 'Yes, use built-in levels' }).click();
  await expect(page.getByText('The built-in levels are in use again.')).toBeVisible();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByText('Built-in levels are in use: the sender names the approvers.')).toBeVisible();
  for (const n of [1, 2]) await expect(page.getByLabel(`Who approves at level ${n}`)).toHaveValue('initiator_candidate');
  await expect(page.getByLabel('Who approves at level 3')).toHaveCount(0);
  const after = await road.call('/api/v2/approvals/approval-policies/read', scope, admin);
  expect(after.enabled).toBe(true);
  expect(after.levels.map((l) => l.actorType)).toEqual(['initiator_candidate', 'initiator_candidate']);
  await road.screenshots(page, 'admin-builtin');

  // The same screen in Chinese.
  await page.getByLabel('Language').selectOption('zh');
  await page.getByLabel('发送类型').selectOption({ label: '发给境外对等节点用户' });
  await expect(page.getByText('正在使用内置层级：由发送人指定审批人。')).toBeVisible();
  await expect(page.getByRole('button', { name: '使用内置层级' })).toBeVisible();
});

test('the administration lists the servers of the node with the one answering running', async ({ page }) => {
  await road.signIn(page, adminUser());
  await page.getByRole('link', { name: 'Administration' }).click();
  await expect(page.getByRole('heading', { name: 'Servers of this node' })).toBeVisible();
  const answering = page.locator('.server-instances tbody tr[data-state=live]').filter({ hasText: '(answering this page)' });
  await expect(answering).toHaveCount(1);
  await expect(answering).toContainText('Running');
  await expect(answering).toContainText(/\d+ transfers, \d+ jobs/);
});
