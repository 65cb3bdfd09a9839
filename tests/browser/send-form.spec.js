// The send form as a person fills it: a refusal of the form goes once the missing part is given, recipients and the
// approver are chips with their display names above the boxes that add them, the boxes are comboboxes that name
// their list and the option in view, the files chosen are listed without the browser's own "No file chosen", and
// a send the server took leaves an empty form, so the next send names its people anew.

const fs = require('node:fs');
const s = require('./support');

const { test, expect } = s;

test('the send form clears its refusals, shows people as chips and starts empty after a send', async ({ page }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'form');
  const recipient = await s.newUser(admin, 'rcv', ['user'], { name: 'Rita Receiver' });
  const approver = await s.newUser(admin, 'apv', ['user', 'auditor'], { name: 'Abe Approver' });
  const files = ['one.txt', 'two.txt', 'three.txt'].map((n) => s.makeFile(n, 0, `${n}\n`.repeat(200)));

  await s.signIn(page, sender);
  await page.getByRole('link', { name: 'Send', exact: true }).click();
  const recipients = page.getByRole('combobox', { name: 'Recipients' });
  const approverBox = page.getByRole('combobox', { name: 'Approver' });
  await expect(recipients).toHaveAttribute('aria-expanded', 'false');

  // Sent with nothing: the form says what is missing, and stops saying it once it is given.
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByRole('alert')).toHaveText('Choose at least one recipient.');
  await expect(recipients).toBeFocused();

  // The box is a combobox of its list: while the list is open it names the option in view.
  await recipients.fill(recipient.username);
  const option = page.getByRole('option', { name: new RegExp(recipient.username) });
  await expect(option).toBeVisible();
  const listId = await recipients.getAttribute('aria-controls');
  expect(listId).toBeTruthy();
  await expect(page.locator(`[id="${listId}"]`)).toHaveAttribute('role', 'listbox');
  await expect(recipients).toHaveAttribute('aria-expanded', 'true');
  const active = await recipients.getAttribute('aria-activedescendant');
  expect(active).toBeTruthy();
  await expect(page.locator(`[id="${listId}"] [id="${active}"]`)).toHaveAttribute('aria-selected', 'true');
  await expect(option).toContainText('Rita Receiver');
  await option.click();
  await expect(recipients).toHaveAttribute('aria-expanded', 'false');
  expect(await recipients.getAttribute('aria-activedescendant')).toBeNull();
  await expect(page.getByText('Choose at least one recipient.')).toHaveCount(0);

  // The recipient's chip carries the display name and sits above the (now empty) box, not under it.
  const recipientChips = page.getByRole('list', { name: 'Recipients' });
  await expect(recipientChips.getByRole('listitem')).toHaveText([/^Rita Receiver/]);
  await expect(recipients).toHaveValue('');
  const chipBox = await recipientChips.boundingBox();
  const inputBox = await recipients.boundingBox();
  expect(chipBox.y + chipBox.height).toBeLessThanOrEqual(inputBox.y + 1);

  // The approver too is a chip with the display name; the box is empty for another choice.
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByRole('alert')).toHaveText('Add at least one file.');
  await page.getByLabel('Files', { exact: true }).setInputFiles(files.map((f) => f.path));
  await expect(page.getByText('Add at least one file.')).toHaveCount(0);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByRole('alert')).toHaveText('Name the approver for each level.');
  await expect(approverBox).toBeFocused();
  await approverBox.fill(approver.username);
  await page.getByRole('option', { name: new RegExp(approver.username) }).click();
  await expect(page.getByText('Name the approver for each level.')).toHaveCount(0);
  const approverChips = page.getByRole('list', { name: 'Approver' });
  await expect(approverChips.getByRole('listitem')).toHaveText([/^Abe Approver/]);
  await expect(approverBox).toHaveValue('');
  await expect(page.getByRole('button', { name: `Remove ${approver.username} as approver` })).toBeVisible();
  // Removing it leaves no approver, and the form says so again.
  await page.getByRole('button', { name: `Remove ${approver.username} as approver` }).click();
  await expect(approverChips).toBeHidden();
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByRole('alert')).toHaveText('Name the approver for each level.');
  await approverBox.fill(approver.username);
  await page.getByRole('option', { name: new RegExp(approver.username) }).click();

  // The three files are listed with their count; the browser's file box is not drawn beside them.
  for (const f of files) await expect(page.getByText(f.path.split('/').pop(), { exact: true })).toBeVisible();
  await expect(page.getByText(/^3 files, /)).toBeVisible();
  await expect(page.getByText('Choose files…')).toBeVisible();
  const fileBox = await page.getByLabel('Files', { exact: true }).boundingBox();
  expect(fileBox.width * fileBox.height).toBeLessThanOrEqual(1);
  await page.getByRole('textbox', { name: 'Subject' }).fill('Three notes');
  await s.shot(page, 'send-form');

  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 60000 });
  const row = await s.newestOutbound(await s.login(sender.username, sender.password));
  expect(row.subject).toBe('Three notes');
  expect(row.recipients.map((r) => r.username)).toEqual([recipient.username]);

  // The form under the finished upload is empty, and stays so on a return to Send.
  const empty = async () => {
    await expect(recipientChips).toBeHidden();
    await expect(page.getByRole('button', { name: `Remove ${recipient.username}` })).toHaveCount(0);
    await expect(approverChips).toBeHidden();
    await expect(recipients).toHaveValue('');
    await expect(approverBox).toHaveValue('');
    await expect(page.getByRole('textbox', { name: 'Subject' })).toHaveValue('');
    await expect(page.getByText(/^\d+ files?, /)).toHaveCount(0);
    await expect(page.getByRole('alert')).toHaveCount(0);
  };
  await empty();
  await page.getByRole('link', { name: 'Outbox' }).click();
  await page.getByRole('link', { name: 'Send', exact: true }).click();
  await empty();
  await page.getByRole('button', { name: 'Send more files' }).click();
  await empty();
  await s.shot(page, 'send-after');
  for (const f of files) fs.rmSync(f.dir, { recursive: true, force: true });
});

test.describe('in Chinese', () => {
  test.use({ locale: 'zh-CN' });

  test('the chips and the file count are in Chinese', async ({ page }) => {
    const admin = await s.adminToken();
    const sender = await s.newUser(admin, 'formzh');
    const recipient = await s.newUser(admin, 'rcv', ['user'], { name: '李收件' });
    const approver = await s.newUser(admin, 'apv', ['user', 'auditor'], { name: '王审批' });
    const file = s.makeFile('一.txt', 0, 'one\n');
    await page.goto(`${s.front()}/`);
    await page.getByRole('textbox', { name: '企业' }).fill(s.corp());
    await page.getByRole('textbox', { name: '用户名' }).fill(sender.username);
    await page.getByLabel('密码', { exact: true }).fill(sender.password);
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByRole('link', { name: '发送', exact: true }).click();
    await page.getByRole('button', { name: '发送', exact: true }).click();
    await expect(page.getByRole('alert')).toHaveText('请至少选择一位收件人。');
    await page.getByRole('combobox', { name: '收件人' }).fill(recipient.username);
    // The suggestion names the person the Chinese way, with full-width brackets.
    await expect(page.getByRole('option', { name: new RegExp(recipient.username) })).toHaveText(`李收件（${recipient.username}）`);
    await page.getByRole('option', { name: new RegExp(recipient.username) }).click();
    await expect(page.getByText('请至少选择一位收件人。')).toHaveCount(0);
    await expect(page.getByRole('list', { name: '收件人' }).getByRole('listitem')).toHaveText([/^李收件/]);
    await page.getByRole('combobox', { name: '审批人' }).fill(approver.username);
    await page.getByRole('option', { name: new RegExp(approver.username) }).click();
    await expect(page.getByRole('list', { name: '审批人' }).getByRole('listitem')).toHaveText([/^王审批/]);
    await expect(page.getByRole('button', { name: `不再由 ${approver.username} 审批` })).toBeVisible();
    await page.getByLabel('文件', { exact: true }).setInputFiles(file.path);
    await expect(page.getByText(/^1 个文件，/)).toBeVisible();
    await expect(page.getByText('选择文件…')).toBeVisible();
    await s.shot(page, 'send-form-zh');
    fs.rmSync(file.dir, { recursive: true, force: true });
  });
});
