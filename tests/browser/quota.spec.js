// The tenant's storage quota: the local stack fits it to the data volume, the Administration screen shows it with
// what holds it and changes it, and a send that does not fit is refused in words that give its figures, in English
// and Chinese, on the Send screen and on the command line.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

const { test, expect } = s;

const GIB = 1024 * 1024 * 1024;
const root = path.resolve(__dirname, '../..');

// The client's own way of writing a byte count (web/js/dom.js formatBytes).
function bytesText(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u += 1; }
  return `${u === 0 ? v : v.toFixed(1)} ${units[u]}`;
}

async function storageStatus(admin) {
  return s.call('/api/v2/files/storage-status/read', {}, admin);
}

// A file that declares `size` bytes without taking them on disk: the send is refused before a byte is read.
function sparseFile(name, size) {
  const file = s.makeFile(name, 0, '');
  fs.truncateSync(file.path, size);
  return file;
}

test('the Administration screen shows the quota fitted to the data volume, what holds it, and changes it', async ({ page }) => {
  const admin = await s.adminToken();
  const before = await storageStatus(admin);
  // run-server.sh fitted the quota nobody had changed to the data volume's size less its stop line.
  const config = JSON.parse(fs.readFileSync(path.join(process.env.ZULVAS_VAR_DIR, 'zulvas.json'), 'utf8'));
  const volume = Number(execFileSync('df', ['-B1', '--output=size', config.dataRoot], { encoding: 'utf8' })
    .trim().split('\n').pop());
  expect(Number(before.quotaBytes)).toBe(volume - config.storage.dataStopLineBytes);

  await s.signIn(page, { username: 'admin', password: process.env.ZULVAS_ADMIN_PASSWORD });
  await page.getByRole('link', { name: 'Administration' }).click();
  await expect(page.getByRole('heading', { name: 'Storage quota' })).toBeVisible();
  const panel = page.locator('.card').filter({ has: page.getByRole('button', { name: 'Save quota' }) });
  const figure = (label) => panel.locator('.fact').filter({ has: page.getByText(label, { exact: true }) }).locator('dd');
  await expect(figure('Quota')).toHaveText(bytesText(Number(before.quotaBytes)));
  for (const label of ['Held by stored files', 'Held by sends in flight', 'Free']) {
    await expect(figure(label)).toHaveText(/^\d+(\.\d)? (B|KiB|MiB|GiB|TiB)$/);
  }
  await expect(panel.getByRole('meter', { name: 'Share of the quota in use' })).toBeVisible();
  await s.shot(page, 'admin-storage');

  const input = panel.getByRole('spinbutton', { name: 'New quota in GiB' });
  try {
    // Nothing but a number above 0 is sent.
    await input.fill('0');
    await panel.getByRole('button', { name: 'Save quota' }).click();
    await expect(panel.getByRole('alert')).toHaveText('Give the quota as a number of GiB above 0.');
    expect((await storageStatus(admin)).quotaBytes).toBe(before.quotaBytes);

    const gib = Math.round(Number(before.quotaBytes) / GIB) + 7;
    await input.fill(String(gib));
    await panel.getByRole('button', { name: 'Save quota' }).click();
    await expect(panel.getByRole('status')).toHaveText(`The storage quota is now ${bytesText(gib * GIB)}.`);
    expect(Number((await storageStatus(admin)).quotaBytes)).toBe(gib * GIB);
    await expect(figure('Quota')).toHaveText(bytesText(gib * GIB));

    await page.getByLabel('Language').selectOption('zh');
    await expect(page.getByRole('heading', { name: '存储配额' })).toBeVisible();
    await expect(page.getByText('进行中的发送占用', { exact: true })).toBeVisible();
    await s.shot(page, 'admin-storage-zh');
    await page.getByLabel('语言').selectOption('en');
  } finally {
    await s.call('/api/v2/files/storage-policy/update', { storageQuotaBytes: String(before.quotaBytes) }, admin);
  }

  // Someone who is not the tenant's administrator sees no quota, and may not change it.
  const user = await s.newUser(admin, 'noquota');
  const token = await s.login(user.username, user.password);
  await expect(s.call('/api/v2/files/storage-policy/update', { storageQuotaBytes: '5' }, token))
    .rejects.toMatchObject({ status: 403 });
  expect((await storageStatus(admin)).quotaBytes).toBe(before.quotaBytes);
});

test('a send the quota cannot hold is refused with its figures in words, on the Send screen and the command line', async ({ browser }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'qsend');
  const recipient = await s.newUser(admin, 'qrcpt');
  const approver = await s.newUser(admin, 'qappr', ['user', 'auditor']);
  const quota = Number((await storageStatus(admin)).quotaBytes);
  // A send is charged at least twice its size while in flight (its chunks and its final file): 0.6 of the quota is
  // more than it holds.
  const file = sparseFile('archive-2026.bin', Math.ceil(quota * 0.6));

  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await s.signIn(page, sender);
  await s.fillSend(page, recipient, approver, file.path);

  const refusalOf = async () => {
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/outbound-transfers/create')),
      page.getByRole('button', { name: /^(Send|发送)$/ }).click(),
    ]);
    expect(answer.status()).toBe(507);
    return answer.json();
  };
  const body = await refusalOf();
  expect(body.code).toBe('tenant_quota_exceeded');
  expect(body.requiredBytes).toBeGreaterThan(body.availableBytes);
  // What holds the quota adds up to it with what is free.
  expect(body.storedBytes + body.reservedBytes + body.availableBytes).toBe(body.quotaBytes);
  expect(body.quotaRaisedBy).toBe('tenant_admin');

  const alert = page.getByRole('alert');
  await expect(alert).toContainText(`This send needs ${bytesText(body.requiredBytes)} of storage, but only `
    + `${bytesText(body.availableBytes)} of your organisation’s quota of ${bytesText(body.quotaBytes)} is free.`);
  await expect(alert).toContainText(`Stored files hold ${bytesText(body.storedBytes)}`);
  await expect(alert).toContainText('An administrator of your organisation can raise the quota');
  await expect(alert).toContainText('code: tenant_quota_exceeded');
  // The server's own message is Chinese; an English page does not show it.
  await expect(alert).not.toContainText(body.message);
  await s.shot(page, 'send-quota-refused');

  await page.getByLabel('Language').selectOption('zh');
  const zh = await refusalOf();
  await expect(page.getByRole('alert')).toContainText(`本次发送需要 ${bytesText(zh.requiredBytes)} 存储空间`);
  await expect(page.getByRole('alert')).toContainText('本组织的管理员可以提高配额');
  await s.shot(page, 'send-quota-refused-zh');
  await ctx.close();

  // The command line prints the same in words; nothing was reserved by either refusal.
  const session = path.join(file.dir, 'session.json');
  const cli = (args, input) => spawnSync('python3', [path.join(root, 'clients/zulvas'), ...args],
    { env: { ...process.env, ZULVAS_SESSION: session }, input, encoding: 'utf8' });
  const login = cli(['login', '--url', s.front(), '--corp', s.corp(), '--user', sender.username, '--password-stdin'],
    `${sender.password}\n`);
  expect(login.status, login.stderr).toBe(0);
  const send = cli(['send', file.path, '--to', recipient.username, '--approver', approver.username]);
  expect(send.status, send.stderr).toBe(3);
  expect(send.stderr).toMatch(new RegExp(`tenant_quota_exceeded: this send needs [\\d.]+ (GiB|TiB) of storage, but only `
    + '[\\d.]+ (B|KiB|MiB|GiB|TiB) of your organisation\'s quota of [\\d.]+ (GiB|TiB) is free\\. Stored files hold'));
  expect(send.stderr).toContain('An administrator of your organisation can raise the quota');
  expect(send.stderr).not.toContain(body.message);
  const token = await s.login(sender.username, sender.password);
  expect((await s.call('/api/v2/transfers/outbound-transfers/search', {}, token)).rows || []).toEqual([]);
  fs.rmSync(file.dir, { recursive: true, force: true });
});

test('a refusal of the quota that only sends in flight cause says to try again, not to delete or raise', async ({ browser }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'qwait');
  const recipient = await s.newUser(admin, 'qwrcpt');
  const approver = await s.newUser(admin, 'qwappr', ['user', 'auditor']);
  // The server answers this refusal when the stored files leave room for the send but sends in flight hold it; the
  // quota of the shared stack is not lowered to make one (other tests send beside this one).
  const refusal = {
    err: 'tenant_quota_exceeded', code: 'tenant_quota_exceeded', message: '进行中的发送暂时占用了存储空间，完成后即释放，请稍后重试',
    volumeRole: 'tenant', requiredBytes: 2 * 1048576, availableBytes: 1048576, retryable: true, retryAfterSeconds: 30,
    quotaBytes: 64 * 1048576, storedBytes: 3 * 1048576, reservedBytes: 60 * 1048576, reservationCount: 30,
    quotaRaisedBy: 'tenant_admin',
  };
  const file = s.makeFile('minutes.txt', 1048576);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.route('**/outbound-transfers/create', (route) => route.fulfill({
    status: 507, headers: { 'Retry-After': '30' }, json: refusal,
  }));
  await s.signIn(page, sender);
  await page.getByRole('link', { name: 'Send' }).click();
  await page.getByRole('combobox', { name: 'Recipients' }).fill(recipient.username);
  await page.getByRole('option', { name: new RegExp(recipient.username) }).click();
  await page.getByRole('combobox', { name: 'Approver' }).fill(approver.username);
  await page.getByRole('option', { name: new RegExp(approver.username) }).click();
  await page.getByLabel('Files').setInputFiles(file.path);
  await page.getByRole('button', { name: /^(Send|发送)$/ }).click();
  const alert = page.getByRole('alert');
  await expect(alert).toContainText('and 30 sends still in flight hold 60.0 MiB');
  await expect(alert).toContainText('Sends in flight hold this room only until they are finished: try again in 30 seconds.');
  await expect(alert).not.toContainText('raise the quota');
  await expect(alert).not.toContainText('delete files');
  await s.shot(page, 'send-quota-wait');
  await page.getByLabel('Language').selectOption('zh');
  await page.getByRole('button', { name: /^(Send|发送)$/ }).click();
  await expect(page.getByRole('alert')).toContainText('进行中的发送只在完成前占用这部分空间：请在 30 秒后重试。');
  await expect(page.getByRole('alert')).not.toContainText('提高配额');
  await s.shot(page, 'send-quota-wait-zh');
  await ctx.close();

  // The command line's words for the same refusal, and for the final one beside it.
  const words = (body) => {
    const run = spawnSync('python3', ['-c', [
      'import importlib.machinery, importlib.util, json, sys',
      `loader = importlib.machinery.SourceFileLoader("zulvas_cli", ${JSON.stringify(path.join(root, 'clients/zulvas'))})`,
      'found = importlib.util.spec_from_loader("zulvas_cli", loader)',
      'module = importlib.util.module_from_spec(found)',
      'loader.exec_module(module)',
      'print(module.quota_refusal_words(json.loads(sys.stdin.read())))',
    ].join('\n')], { input: JSON.stringify(body), encoding: 'utf8' });
    expect(run.status, run.stderr).toBe(0);
    return run.stdout;
  };
  const waiting = words(refusal);
  expect(waiting).toContain('Sends in flight hold this room only until they are finished: try again in 30 seconds.');
  expect(waiting).not.toContain('raise the quota');
  const final = words({ ...refusal, retryable: false, retryAfterSeconds: 0 });
  expect(final).toContain('An administrator of your organisation can raise the quota');
  expect(final).not.toContain('try again');
  fs.rmSync(file.dir, { recursive: true, force: true });
});
