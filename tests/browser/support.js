// What the browser scenarios share: calls to the API through the front (to prepare users and read results the
// screens are not about), signing in through the page, screenshots at two widths, files to send, the SMS code of
// the development provider from the server's log.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const base = require('@playwright/test');

const { expect } = base;

// The test function of these scenarios: every page, the default one and those of contexts a test opens, fails
// its test on an uncaught script error.
const test = base.test.extend({
  pageErrorsCheck: [async ({ browser, context }, use) => {
    const errors = [];
    // The client's own files must all load: a missing script, style or icon is a fault of the front or the page.
    const own = /^\/(?:$|favicon\.ico$|(?:js|css|img)\/)/;
    const watch = (ctx) => ctx.on('page', (p) => {
      p.on('pageerror', (e) => errors.push(String((e && e.stack) || e)));
      p.on('response', (r) => {
        const url = new URL(r.url());
        if (r.status() >= 400 && own.test(url.pathname)) errors.push(`${r.status()} for ${url.pathname}`);
      });
    });
    watch(context);
    const original = browser.newContext;
    browser.newContext = async function newContext(...args) {
      const ctx = await original.apply(this, args);
      watch(ctx);
      return ctx;
    };
    try {
      await use();
    } finally {
      browser.newContext = original;
    }
    expect(errors, 'uncaught errors of the page and failed loads of its own files').toEqual([]);
  }, { auto: true }],
});

const WIDTHS = [{ width: 1280, height: 900 }, { width: 390, height: 844 }];

function front() {
  const url = process.env.ZULVAS_URL;
  if (!url) throw new Error('ZULVAS_URL is not set: the global setup starts the stack and sets it');
  return url.replace(/\/$/, '');
}

function corp() {
  return process.env.ZULVAS_CORP_ID || 'local';
}

async function call(route, body, token) {
  return callAt(front(), route, body, token);
}

// A call through the front at `base` (another node's, in the two-node scenarios).
async function callAt(base, route, body, token) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(base.replace(/\/$/, '') + route, { method: 'POST', headers, body: JSON.stringify(body || {}) });
  const text = await res.text();
  let parsed = null;
  try { parsed = JSON.parse(text); } catch (_) { parsed = null; }
  if (!res.ok || !parsed || parsed.err) {
    const err = new Error(`${route} answered ${res.status} ${text.slice(0, 400)}`);
    err.status = res.status;
    err.code = parsed && parsed.err ? String(parsed.err).split(':')[0] : '';
    throw err;
  }
  return parsed.data;
}

async function login(username, password, base = front()) {
  const data = await callAt(base, '/api/public/v2/identity-session/sessions/login', { corpId: corp(), username, passwd: password });
  if (!data || !data.token) throw new Error(`the login of ${username} gave no token: ${JSON.stringify(data)}`);
  return data.token;
}

async function adminToken() {
  return login('admin', process.env.ZULVAS_ADMIN_PASSWORD);
}

// A user with a fresh name (prefix + random) and password, holding roleKeys.
// `base` is the front of the node it is made on (this stack's unless given).
async function newUser(admin, prefix, roleKeys = ['user'], extra = {}, base = front()) {
  const username = `${prefix}${crypto.randomBytes(3).toString('hex')}`;
  const password = `Pw-${crypto.randomBytes(9).toString('base64url')}-7k`;
  await callAt(base, '/api/v2/organization-access/users/create', { username, passwd: password, name: username, ...extra }, admin);
  if (roleKeys.join() !== 'user') await callAt(base, '/api/v2/organization-access/users/set', { username, roleKeys }, admin);
  return { username, password };
}

async function signIn(page, user, { expectLanded = true, base = front() } = {}) {
  await page.goto(`${base.replace(/\/$/, '')}/`);
  await page.getByRole('textbox', { name: 'Corp' }).fill(corp());
  await page.getByRole('textbox', { name: 'User name' }).fill(user.username);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  if (expectLanded) await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
}

// Saves the screen as build/screenshots/<name>-<width>.png at a desktop and a phone width.
async function shot(page, name) {
  const dir = process.env.ZULVAS_SCREENSHOTS || path.resolve(__dirname, '../../build/screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const before = page.viewportSize();
  for (const size of WIDTHS) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(dir, `${name}-${size.width}.png`), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
}

// A file of `size` pseudo-random bytes (or of `content`) in a fresh folder under the stack's state folder, which
// the global teardown removes even when a test fails; answers its path and SHA-256.
function makeFile(name, size, content) {
  const base = process.env.ZULVAS_VAR_DIR ? path.join(process.env.ZULVAS_VAR_DIR, 'send-files') : os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  const dir = fs.mkdtempSync(path.join(base, 'send-'));
  const file = path.join(dir, name);
  const data = content !== undefined ? Buffer.from(content) : crypto.randomBytes(size);
  fs.writeFileSync(file, data);
  return { path: file, size: data.length, sha256: crypto.createHash('sha256').update(data).digest('hex'), dir };
}

function sha256File(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// The sender's row of a task, found by its id in the search.
async function outboundRow(token, taskId) {
  const data = await call('/api/v2/transfers/outbound-transfers/search', { kw: taskId }, token);
  return (data.rows || []).find((r) => r.taskId === taskId) || null;
}

async function newestOutbound(token) {
  const data = await call('/api/v2/transfers/outbound-transfers/search', { pageRow: 1 }, token);
  return (data.rows || [])[0] || null;
}

async function waitFor(what, fn, timeoutMs = 120000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// The SMS code the development provider wrote into the server's log for this challenge.
async function smsCode(challengeId, timeoutMs = 20000) {
  const dir = process.env.ZULVAS_SERVER_LOG;
  return waitFor(`the SMS code of ${challengeId}`, () => {
    for (const name of fs.readdirSync(dir)) {
      const text = fs.readFileSync(path.join(dir, name), 'utf8');
      const m = text.match(new RegExp(`sms devLog challengeId=${challengeId.replace(/[^A-Za-z0-9_-]/g, '')} code=(\\d{6})`));
      if (m) return m[1];
    }
    return null;
  }, timeoutMs);
}

// Approves the pending request of a task as the approver (the Approvals screen has its own scenarios).
async function approveTask(senderToken, approverToken, taskId) {
  const row = await waitFor('the approval request', async () => {
    const r = await outboundRow(senderToken, taskId);
    return r && r.approvalRequestId && r.approvalStatus === 'pending' ? r : null;
  });
  await call('/api/v2/approvals/approval-requests/approve', { requestId: row.approvalRequestId, comment: 'ok' }, approverToken);
}

// Downloads a file of the Inbox by its button and checks that the browser saved it under its name with the bytes
// that were sent (`file` as makeFile made it; its folder is removed afterwards).
async function downloadMatches(page, name, file) {
  const button = page.getByRole('button', { name: `Download ${name}` });
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), button.click()]);
  expect(download.suggestedFilename()).toBe(name);
  // The navigation carried a single-use ticket, and no cookie holds the sign-in token.
  expect(new URL(download.url()).searchParams.get('ticket')).toMatch(/^[A-Za-z0-9_-]{43}$/);
  expect((await page.context().cookies()).map((c) => c.name)).not.toContain('vyr_download_token');
  const saved = path.join(file.dir, 'downloaded.bin');
  await download.saveAs(saved);
  expect(sha256File(saved)).toBe(file.sha256);
  fs.rmSync(file.dir, { recursive: true, force: true });
}

// Fills the Send screen: the recipient and the approver chosen from their lists, and the file (a path, or
// several) in the file box; the send is not started.
async function fillSend(page, recipient, approver, files) {
  await page.getByRole('link', { name: 'Send' }).click();
  await page.getByRole('combobox', { name: 'Recipients' }).fill(recipient.username);
  await page.getByRole('option', { name: new RegExp(recipient.username) }).click();
  await page.getByRole('combobox', { name: 'Approver' }).fill(approver.username);
  await page.getByRole('option', { name: new RegExp(approver.username) }).click();
  await page.getByLabel('Files').setInputFiles(files);
}

module.exports = {
  test, expect, call, callAt, login, adminToken, newUser, signIn, shot, makeFile, sha256File, outboundRow, newestOutbound, waitFor, smsCode,
  approveTask, downloadMatches, fillSend, front, corp,
};
