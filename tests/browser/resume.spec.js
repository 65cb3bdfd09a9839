// An upload survives what happens to browsers: a reload in the middle (the person chooses the file again and only
// the chunk the server lacks is sent), and a network that drops out for a while (the upload waits and goes on).

const fs = require('node:fs');
const s = require('./support');

const { test, expect } = s;

// A sender named from the prefix, a recipient and an approver (an auditor).
async function party(prefix) {
  const admin = await s.adminToken();
  return {
    sender: await s.newUser(admin, prefix),
    recipient: await s.newUser(admin, 'rcv'),
    approver: await s.newUser(admin, 'apv', ['user', 'auditor']),
  };
}

// The sender's newest task, once the pipeline has taken its file whole (verified, with the file's own digest).
async function pipelineTook(sender, file) {
  const token = await s.login(sender.username, sender.password);
  const row = await s.newestOutbound(token);
  await s.waitFor('the pipeline to take the file', async () => {
    const r = await s.outboundRow(token, row.taskId);
    return r.fileList[0].manifestState === 'verified' && r.fileList[0].sha256 === file.sha256;
  });
  return row;
}

function countPuts(page) {
  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().includes('/task-upload/')) puts.push(r.url().replace(/.*\/chunk\//, ''));
  });
  return puts;
}

test('a reload in the middle of an upload finishes without sending the held chunks again', async ({ browser }) => {
  const { sender, recipient, approver } = await party('reload');
  const file = s.makeFile('survey.bin', 30 * 1024 * 1024 - 12345);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await s.signIn(page, sender);
  await s.fillSend(page, recipient, approver, file.path);

  // The last chunk's PUT never gets an answer: the page is reloaded while it hangs.
  await page.route('**/chunk/000002', () => {});
  let acks = 0;
  page.on('response', (r) => { if (r.url().endsWith('/outbound-transfers/acknowledge') && r.ok()) acks += 1; });
  const before = countPuts(page);
  // Never more than two chunks in flight: the third waits for one of the first two.
  let inFlight = 0;
  let maxInFlight = 0;
  const isPut = (r) => r.method() === 'PUT' && r.url().includes('/task-upload/');
  page.on('request', (r) => { if (isPut(r)) { inFlight += 1; maxInFlight = Math.max(maxInFlight, inFlight); } });
  page.on('requestfinished', (r) => { if (isPut(r)) inFlight -= 1; });
  page.on('requestfailed', (r) => { if (isPut(r)) inFlight -= 1; });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect.poll(() => acks, { timeout: 60000 }).toBe(2);
  await expect.poll(() => before.length, { timeout: 60000 }).toBe(3);
  expect(before.sort()).toEqual(['000000', '000001', '000002']);
  expect(maxInFlight).toBeLessThanOrEqual(2);

  // The reload ends the hung PUT; the route goes only then, so that the PUT cannot reach the server before it.
  const after = countPuts(page);
  await page.reload();
  await page.unroute('**/chunk/000002');
  await expect(page.getByRole('heading', { name: 'Unfinished uploads' })).toBeVisible();
  await s.shot(page, 'send-unfinished');
  await page.getByLabel('Files for “survey.bin”').setInputFiles(file.path);
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 120000 });
  expect(after).toEqual(['000002']);

  const row = await pipelineTook(sender, file);
  expect(row.fileList[0].name).toBe('survey.bin');
  // The interrupted upload is not offered again.
  await page.getByRole('link', { name: 'Send' }).click();
  await expect(page.getByRole('heading', { name: 'Send files' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Unfinished uploads' })).toHaveCount(0);
  fs.rmSync(file.dir, { recursive: true, force: true });
  await ctx.close();
});

test('an upload waits while the network is gone and finishes when it is back', async ({ browser }) => {
  const { sender, recipient, approver } = await party('offline');
  const file = s.makeFile('field-notes.bin', 25 * 1024 * 1024);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await s.signIn(page, sender);
  await s.fillSend(page, recipient, approver, file.path);
  let acks = 0;
  page.on('response', (r) => { if (r.url().endsWith('/outbound-transfers/acknowledge') && r.ok()) acks += 1; });
  // The second chunk's first attempt finds the network gone.
  let dropped = false;
  await page.route('**/chunk/000001', async (route) => {
    if (!dropped) {
      dropped = true;
      await ctx.setOffline(true);
      await route.abort('internetdisconnected');
      return;
    }
    await route.continue();
  });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByText('The network connection is gone.')).toBeVisible({ timeout: 60000 });
  await s.shot(page, 'send-offline');
  await ctx.setOffline(false);
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 120000 });
  expect(acks).toBe(3);
  await pipelineTook(sender, file);
  fs.rmSync(file.dir, { recursive: true, force: true });
  await ctx.close();
});

test('an upload whose session expires goes on after signing in again; cancel ends a send', async ({ browser }) => {
  const { sender, recipient, approver } = await party('relog');
  const file = s.makeFile('ledger.bin', 15 * 1024 * 1024);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await s.signIn(page, sender);
  await s.fillSend(page, recipient, approver, file.path);

  // The session ends on the server while the second chunk waits to go.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/chunk/000001', async (route) => { await held; await route.continue(); });
  let acks = 0;
  page.on('response', (r) => { if (r.url().endsWith('/outbound-transfers/acknowledge') && r.ok()) acks += 1; });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect.poll(() => acks, { timeout: 60000 }).toBe(1);
  const token = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zulvas.session')).token);
  await s.call('/api/v2/identity-session/sessions/logout', {}, token);
  release();
  await expect(page.getByRole('status').filter({ hasText: 'Your session has ended. Please sign in again.' })).toBeVisible({ timeout: 60000 });
  // Someone else signing in on this tab neither sees nor carries on the upload.
  const other = await s.newUser(await s.adminToken(), 'other');
  const tokensUsed = new Set();
  page.on('request', (r) => { if (r.url().includes('/task-upload/')) tokensUsed.add(r.headers().authorization); });
  await page.getByRole('textbox', { name: 'User name' }).fill(other.username);
  await page.getByLabel('Password', { exact: true }).fill(other.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('link', { name: 'Send' }).click();
  await expect(page.getByRole('heading', { name: 'Send files' })).toBeVisible();
  await expect(page.getByRole('progressbar', { name: 'ledger.bin' })).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'Unfinished uploads' })).toHaveCount(0);
  const otherToken = await page.evaluate(() => `Bearer ${JSON.parse(sessionStorage.getItem('zulvas.session')).token}`);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('textbox', { name: 'User name' }).fill(sender.username);
  await page.getByLabel('Password', { exact: true }).fill(sender.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('link', { name: 'Send' }).click();
  await expect(page.getByRole('progressbar', { name: 'ledger.bin' })).toBeVisible();
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 120000 });
  expect(acks).toBe(2);
  expect(tokensUsed.has(otherToken)).toBe(false);

  // A second send, cancelled while its chunk hangs: the task ends cancelled and is not offered for resuming.
  await page.getByRole('button', { name: 'Send more files' }).click();
  await page.route('**/chunk/000000', () => {});
  await s.fillSend(page, recipient, approver, file.path);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByRole('progressbar', { name: 'ledger.bin' })).toBeVisible();
  await page.getByRole('button', { name: 'Cancel the send' }).click();
  await expect(page.getByText('The send was cancelled.')).toBeVisible();
  const fresh = await s.login(sender.username, sender.password);
  await s.waitFor('the task to be cancelled', async () => (await s.newestOutbound(fresh)).status === 'C');
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Send files' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Unfinished uploads' })).toHaveCount(0);
  fs.rmSync(file.dir, { recursive: true, force: true });
  await ctx.close();
});

test('an upload that stopped on a refusal says why and finishes with Try again', async ({ page }) => {
  const { sender, recipient, approver } = await party('again');
  const file = s.makeFile('budget.bin', 12 * 1024 * 1024);
  await s.signIn(page, sender);
  await s.fillSend(page, recipient, approver, file.path);
  // The first acknowledgement of the second chunk is refused as if its bytes had arrived damaged, once the first
  // chunk's acknowledgement is on its way; that one is answered only after the refusal, and its success must not
  // make the stopped upload look as if it were still going.
  let refused = false;
  let firstArrived;
  const firstSeen = new Promise((resolve) => { firstArrived = resolve; });
  let releaseFirst;
  const refusal = new Promise((resolve) => { releaseFirst = resolve; });
  await page.route('**/outbound-transfers/acknowledge', async (route) => {
    const index = route.request().postDataJSON().chunkIdx;
    if (!refused && index === 1) {
      await firstSeen;
      refused = true;
      await route.fulfill({ status: 409, json: { err: 'chunk_sha256_mismatch' } });
      releaseFirst();
      return;
    }
    if (!refused && index === 0) {
      firstArrived();
      await refusal;
    }
    await route.continue();
  });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByText('The upload stopped.')).toBeVisible({ timeout: 60000 });
  await expect(page.getByRole('alert')).toContainText('chunk_sha256_mismatch');
  await page.getByRole('button', { name: 'Try again' }).click();
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 60000 });
  for (const name of ['budget.bin', 'Whole send']) {
    const bar = page.getByRole('progressbar', { name });
    expect(await bar.evaluate((b) => [b.value, b.max])).toEqual([file.size, file.size]);
  }
  await pipelineTook(sender, file);
  fs.rmSync(file.dir, { recursive: true, force: true });
});
