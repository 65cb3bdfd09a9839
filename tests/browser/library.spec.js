// The library screen: a received file saved from its task shows in the list (once, however often it is saved),
// and a delete asks again before it removes the file.
const { test, expect } = require('@playwright/test');
const road = require('./api-road.js');

let sender;
let recipient;
let approver;

test.beforeAll(async () => {
  const admin = await road.adminToken();
  sender = await road.newUser(admin, 'lbsend');
  recipient = await road.newUser(admin, 'lbrcpt');
  approver = await road.newUser(admin, 'lbappr', ['user', 'auditor']);
});

async function receivedFile(text) {
  const name = `kept-${Date.now()}.txt`;
  const sent = await road.sendFile(sender, recipient, approver, name, Buffer.from(text));
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);
  return { ...sent, name };
}

async function libraryNames() {
  const page = await road.call('/api/v2/files/library-files/search-vyrn-file-store-service-file-srh', {}, recipient.token);
  return page.rows.map((r) => r.name);
}

test('a received file is saved to the library, listed once and deleted', async ({ page }) => {
  const file = await receivedFile('kept for later\n');
  await road.signIn(page, recipient);
  await page.getByRole('link', { name: 'Library' }).click();
  const mine = page.locator('.library table');
  await expect(page.getByText('Your library is empty.')).toBeVisible();

  const save = page.getByRole('button', { name: `Save ${file.name} to the library` });
  await save.click();
  await expect(page.getByText(`${file.name} is saved to the library.`)).toBeVisible();
  await expect(mine.getByRole('row').filter({ hasText: file.name })).toHaveCount(1);
  // Saving the same file again keeps one copy and says so.
  await save.click();
  await expect(page.getByText(`${file.name} is already in the library.`)).toBeVisible();
  await expect(mine.getByRole('row').filter({ hasText: file.name })).toHaveCount(1);
  expect(await libraryNames()).toEqual([file.name]);

  await road.screenshots(page, 'library');

  const del = page.getByRole('button', { name: `Delete ${file.name}` });
  await del.click();
  // The first press only asks again; the file is still there.
  expect(await libraryNames()).toEqual([file.name]);
  await page.getByRole('button', { name: `Really delete ${file.name}` }).click();
  await expect(page.getByText(`${file.name} is deleted from the library.`)).toBeVisible();
  await expect(page.getByText('Your library is empty.')).toBeVisible();
  expect(await libraryNames()).toEqual([]);
});

test('a received text file previews from the inbox in a dialog that Escape closes', async ({ page }) => {
  const file = await receivedFile('first line\nsecond line\n');
  await road.signIn(page, recipient);
  await page.goto('/#/inbox');
  await page.getByRole('button', { name: `Preview ${file.name}` }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('heading', { name: `Preview of ${file.name}` })).toBeVisible();
  await expect(dialog.locator('.preview-text')).toHaveText('first line\nsecond line\n');
  await road.screenshots(page, 'preview');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await expect(page.getByRole('button', { name: `Preview ${file.name}` })).toBeVisible();
});
