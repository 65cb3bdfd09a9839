// A whole send with the keyboard alone: sign in, reach Send, choose the recipient and the approver from their
// lists with the arrow and Enter keys, open the file chooser from the Files box, send; every control reached by
// Tab shows where the focus is.

const fs = require('node:fs');
const s = require('./support');

const { test, expect } = s;

// Presses Tab until `target` has the focus; fails when it cannot be reached that way.
async function tabTo(page, target, limit = 40) {
  for (let i = 0; i < limit; i += 1) {
    if (await target.evaluate((e) => e === document.activeElement).catch(() => false)) {
      const outline = await target.evaluate((e) => getComputedStyle(e).outlineStyle);
      expect(outline, 'the focused control shows its focus').not.toBe('none');
      return;
    }
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${target}`);
}

test('a whole send is done with the keyboard only', async ({ page }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'keys');
  const recipient = await s.newUser(admin, 'rcv');
  const approver = await s.newUser(admin, 'apv', ['user', 'auditor']);
  const file = s.makeFile('minutes.txt', 0, 'The minutes of the meeting.\n'.repeat(1000));

  // The file chooser is taken over from the start: set up only as Space is pressed, the browser may open its own
  // dialog before the take-over reaches it, and the test never sees the chooser.
  const chooserOpened = new Promise((resolve) => { page.once('filechooser', resolve); });
  await page.goto(`${s.front()}/`);
  await tabTo(page, page.getByRole('textbox', { name: 'Corp' }));
  await page.keyboard.type(s.corp());
  await page.keyboard.press('Tab');
  await page.keyboard.type(sender.username);
  await page.keyboard.press('Tab');
  await page.keyboard.type(sender.password);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();

  await tabTo(page, page.getByRole('link', { name: 'Send', exact: true }));
  await page.keyboard.press('Enter');
  const recipients = page.getByRole('combobox', { name: 'Recipients' });
  await tabTo(page, recipients);
  await page.keyboard.type(recipient.username);
  await expect(page.getByRole('option', { name: new RegExp(recipient.username) })).toBeVisible();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: `Remove ${recipient.username}` })).toBeVisible();

  await tabTo(page, page.getByRole('combobox', { name: 'Approver' }));
  await page.keyboard.type(approver.username);
  await expect(page.getByRole('option', { name: new RegExp(approver.username) })).toBeVisible();
  await page.keyboard.press('Enter');
  // The approver is a chip, the box is empty again and keeps the focus.
  await expect(page.getByRole('list', { name: 'Approver' }).getByRole('listitem')).toHaveText(new RegExp(approver.username));
  await expect(page.getByRole('combobox', { name: 'Approver' })).toHaveValue('');
  await expect(page.getByRole('combobox', { name: 'Approver' })).toBeFocused();

  const files = page.getByLabel('Files', { exact: true });
  await tabTo(page, files);
  // The file box sits unseen under its button, which shows the focus the box has.
  const choose = page.locator('label.file-choose');
  expect(await choose.evaluate((e) => getComputedStyle(e).outlineStyle)).not.toBe('none');
  await page.keyboard.press('Space');
  const chooser = await chooserOpened;
  await chooser.setFiles(file.path);
  await expect(page.getByText('minutes.txt')).toBeVisible();

  await tabTo(page, page.getByRole('button', { name: 'Send', exact: true }));
  await page.keyboard.press('Enter');
  await expect(page.getByRole('progressbar', { name: 'minutes.txt' })).toBeVisible();
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 60000 });

  const row = await s.newestOutbound(await s.login(sender.username, sender.password));
  expect(row.fileList.map((f) => f.name)).toEqual(['minutes.txt']);
  expect(row.recipients.map((r) => r.username)).toEqual([recipient.username]);
  fs.rmSync(file.dir, { recursive: true, force: true });
});
