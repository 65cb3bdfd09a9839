// A whole send in the browser: the sender picks a recipient and an approver from the directory, adds a 20 MiB
// file that goes up in two 10 MiB chunks (never more than two PUTs at once) while its progress bar moves, the
// approver approves, and the recipient downloads it by its name with the same SHA-256.

const s = require('./support');

const { test, expect } = s;

test('a 20 MiB send goes up in two chunks, is approved, and downloads intact as the recipient', async ({ browser }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'sender');
  const recipient = await s.newUser(admin, 'recip');
  const approver = await s.newUser(admin, 'appr', ['user', 'auditor']);
  const file = s.makeFile('plans-2026.bin', 20 * 1024 * 1024);

  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const puts = [];
  let inFlight = 0;
  let maxInFlight = 0;
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().includes('/task-upload/')) {
      puts.push(r.url());
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
    }
  });
  const settled = (r) => { if (r.method() === 'PUT' && r.url().includes('/task-upload/')) inFlight -= 1; };
  page.on('requestfinished', settled);
  page.on('requestfailed', settled);

  await s.signIn(page, sender);
  await page.getByRole('link', { name: 'Send' }).click();
  await page.getByRole('combobox', { name: 'Recipients' }).fill(`${recipient.username}-nobody`);
  await expect(page.getByText(`No user matches “${recipient.username}-nobody”.`)).toBeVisible();
  await page.getByRole('combobox', { name: 'Recipients' }).fill(recipient.username);
  await page.getByRole('option', { name: new RegExp(recipient.username) }).click();
  await expect(page.getByRole('button', { name: `Remove ${recipient.username}` })).toBeVisible();
  // Only approvers are offered as the approver.
  await page.getByRole('combobox', { name: 'Approver' }).fill(recipient.username);
  await expect(page.getByText(`No approver matches “${recipient.username}”.`)).toBeVisible();
  await page.getByRole('combobox', { name: 'Approver' }).fill(approver.username);
  await page.getByRole('option', { name: new RegExp(approver.username) }).click();
  await page.getByLabel('Files').setInputFiles(file.path);
  await expect(page.getByText('plans-2026.bin')).toBeVisible();
  await s.shot(page, 'send');

  // Every value the bar takes, as the page sets it.
  await page.evaluate(() => {
    window.barValues = [];
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.tagName === 'PROGRESS' && r.target.labels && r.target.labels[0]) {
          window.barValues.push({ name: r.target.labels[0].textContent, value: Number(r.target.value), max: Number(r.target.max) });
        }
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['value'] });
  });
  // Loopback moves 20 MiB within a frame or two; at about 8 MiB/s the bar has moments to show.
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 * 1024 * 1024 });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  const bar = page.getByRole('progressbar', { name: 'plans-2026.bin' });
  await expect(bar).toBeVisible();
  await expect.poll(() => bar.evaluate((b) => b.value), { timeout: 60000 }).toBeGreaterThan(0);
  // The whole send's line gives the speed and the time left while it moves.
  await expect(page.getByText(/of 20\.0 MiB · [\d.]+ (KiB|MiB)\/s · about \d+ s left/)).toBeVisible();
  await s.shot(page, 'send-progress');
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 120000 });
  expect(await bar.evaluate((b) => b.value === b.max)).toBe(true);
  const values = await page.evaluate(() => window.barValues.filter((v) => v.name === 'plans-2026.bin'));
  expect(values.some((v) => v.value > 0 && v.value < v.max), JSON.stringify(values)).toBe(true);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  expect(puts.length).toBe(2);
  expect(new Set(puts).size).toBe(2);
  expect(maxInFlight).toBeLessThanOrEqual(2);

  const senderToken = await s.login(sender.username, sender.password);
  const row = await s.newestOutbound(senderToken);
  expect(row.fileList[0].chunkCnt).toBe(2);
  await page.getByRole('link', { name: 'See the task' }).click();
  await expect(page.getByRole('heading', { name: row.subject })).toBeVisible();
  await expect(page.getByText('Virus scan: done')).toBeVisible({ timeout: 120000 });
  // Who approves, at which level, once the files are through the checks.
  await expect(async () => {
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect(page.getByText(`${approver.username}: waiting`)).toBeVisible({ timeout: 2000 });
  }).toPass({ timeout: 60000 });
  await expect(page.getByText('Level 1')).toBeVisible();
  await s.shot(page, 'task');
  await page.getByRole('link', { name: 'Outbox' }).click();
  await expect(page.getByRole('link', { name: `Details of ${row.subject}` })).toBeVisible();
  // A recipient is named by its address, this node's too; a name that is only the user name is not repeated.
  expect(row.srcNode).toBeTruthy();
  await expect(page.getByText(`To ${recipient.username}@${row.srcNode}`, { exact: true })).toBeVisible();
  await s.shot(page, 'outbox');

  await s.approveTask(senderToken, await s.login(approver.username, approver.password), row.taskId);
  await s.waitFor('the task to be delivered', async () => (await s.outboundRow(senderToken, row.taskId)).status === 'F');

  const rctx = await browser.newContext();
  const rpage = await rctx.newPage();
  await s.signIn(rpage, recipient);
  await expect(rpage.getByRole('heading', { name: 'Inbox' })).toBeVisible();
  const button = rpage.getByRole('button', { name: 'Download plans-2026.bin' });
  await expect(button).toBeVisible();
  await expect(rpage.getByText(`From ${sender.username}`, { exact: true })).toBeVisible();
  await s.shot(rpage, 'inbox');
  await s.downloadMatches(rpage, 'plans-2026.bin', file);
  await ctx.close();
  await rctx.close();
});
