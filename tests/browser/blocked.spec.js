// The EICAR test file goes up like any other and then ends blocked by the virus scan; the task's page says so in
// words and tells the sender what to do, and the recipient sees nothing to download.

const fs = require('node:fs');
const s = require('./support');

const { test, expect } = s;

// The standard antivirus test string, assembled so that no scanner flags this source file itself.
const EICAR = ['X5O!P%@AP[4\\PZX54(P^)7CC)7}$', 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'].join('');

test('the EICAR test file ends blocked by the virus scan, with words saying so', async ({ page }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'eicar');
  const recipient = await s.newUser(admin, 'rcv');
  const approver = await s.newUser(admin, 'apv', ['user', 'auditor']);
  const file = s.makeFile('eicar-test.com', 0, EICAR);
  await s.signIn(page, sender);
  await s.fillSend(page, recipient, approver, file.path);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 60000 });
  await page.getByRole('link', { name: 'See the task' }).click();

  const item = page.getByRole('listitem').filter({ has: page.getByText('eicar-test.com', { exact: true }) });
  const alert = item.getByRole('alert');
  await expect(alert).toContainText('Blocked by the virus scan', { timeout: 90000 });
  await expect(alert).toContainText('This file cannot be sent');
  await expect(alert).toContainText(/virus_(scan_blocked|signature_detected|blocked)/);
  await expect(item.getByRole('list', { name: 'Steps of eicar-test.com' })).toContainText('Virus scan: failed');
  await expect(item.getByText('Blocked', { exact: true })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Retry the task' })).toHaveCount(0);
  await s.shot(page, 'task-blocked');
  await page.getByRole('link', { name: 'Outbox' }).click();
  await expect(page.getByText('Needs attention').first()).toBeVisible();
  fs.rmSync(file.dir, { recursive: true, force: true });
});
