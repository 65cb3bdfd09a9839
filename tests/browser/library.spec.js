// The library screen: a received file saved from its task shows in the list (once, however often it is saved),
// and a delete asks again before it removes the file.
const { test, expect } = require('./support.js');
const road = require('./api-road.js');

let sender;
let recipient;
let approver;

test.beforeAll(async () => {
  ({ sender, recipient, approver } = await road.sendingParty('lb'));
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

// A 1x1 PNG and a one-page PDF, small enough to write down.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n'
  + '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');

const previews = [
  { ext: 'txt', bytes: Buffer.from('first line\nsecond line\n'), type: 'text/plain', shown: '.preview-text', text: 'first line\nsecond line\n' },
  { ext: 'png', bytes: PNG, type: 'image/', shown: 'img.preview-image' },
  { ext: 'pdf', bytes: PDF, type: 'application/pdf', shown: 'iframe.preview-frame' },
];

for (const p of previews) {
  test(`a received .${p.ext} file previews in the inbox within the page's policy`, async ({ page }) => {
    const name = `seen-${Date.now()}.${p.ext}`;
    const sent = await road.sendFile(sender, recipient, approver, name, p.bytes);
    await road.approve(approver, sent.approvalRequestId);
    await road.waitFinished(sender, sent.taskId);
    await page.addInitScript(() => {
      window.cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await road.signIn(page, recipient);
    await page.goto('/#/inbox');
    const resource = page.waitForResponse((r) => r.url().includes('/file-access/preview/resource/'));
    await page.getByRole('button', { name: `Preview ${name}` }).click();
    // The server answers the file's kind; the text shown below is the file's own.
    const answer = await resource;
    expect(answer.headers()['content-type']).toContain(p.type);
    const region = page.getByRole('region', { name: `Preview of ${name}` });
    const shown = region.locator(p.shown);
    await expect(shown).toHaveCount(1);
    if (p.text) await expect(shown).toHaveText(p.text);
    const src = await shown.getAttribute('src');
    if (p.ext !== 'txt') expect(src).toMatch(/^blob:/);
    if (p.ext === 'png') await expect.poll(() => shown.evaluate((img) => img.naturalWidth)).toBeGreaterThan(0);
    if (p.ext === 'pdf') await road.screenshots(page, 'preview');
    expect(await page.evaluate(() => window.cspViolations)).toEqual([]);
    await region.getByRole('button', { name: 'Close preview' }).click();
    await expect(page.getByRole('region', { name: `Preview of ${name}` })).toHaveCount(0);
  });
}

test('a preview asked for without a place of its own opens in a dialog that Escape closes', async ({ page }) => {
  const file = await receivedFile('in a dialog\n');
  await road.signIn(page, recipient);
  await page.goto('/#/library');
  await page.evaluate(async (f) => {
    const { openPreview } = await import('/js/preview.js');
    openPreview({ sourceType: 'task', taskId: f.taskId, fileId: f.fileId, fileName: f.name });
  }, { taskId: file.taskId, fileId: file.fileId, name: file.name });
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('heading', { name: `Preview of ${file.name}` })).toBeVisible();
  await expect(dialog.locator('.preview-text')).toHaveText('in a dialog\n');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);
});

test('an Office document previews as the server\'s PDF of it', async ({ page }) => {
  test.skip(!process.env.ZULVAS_OFFICE_PREVIEW, 'LibreOffice is not installed, so the stack runs no Office worker');
  // LibreOffice reads the document by its content; a .doc name is what makes the server take it for Office.
  const name = `memo-${Date.now()}.doc`;
  const sent = await road.sendFile(sender, recipient, approver, name, Buffer.from('{\\rtf1\\ansi A memo for the preview.\\par}\n'));
  await road.approve(approver, sent.approvalRequestId);
  await road.waitFinished(sender, sent.taskId);
  await road.signIn(page, recipient);
  await page.goto('/#/inbox');
  const resource = page.waitForResponse((r) => r.url().includes('/file-access/preview/resource/'), { timeout: 150000 });
  await page.getByRole('button', { name: `Preview ${name}` }).click();
  const answer = await resource;
  expect(answer.headers()['content-type']).toContain('application/pdf');
  const region = page.getByRole('region', { name: `Preview of ${name}` });
  await expect(region.locator('iframe.preview-frame')).toHaveAttribute('src', /^blob:/);
  await road.screenshots(page, 'preview-office');
});
