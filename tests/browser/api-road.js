// What the approvals, shares, library and administration scenarios prepare through the API rather than the
// screens they are not about: users, a finished or pending send, a share. Everything goes through the front, as
// a client's requests do.

const crypto = require('node:crypto');
const path = require('node:path');

function frontUrl() {
  const url = process.env.ZULVAS_URL;
  if (!url) throw new Error('ZULVAS_URL is not set: the browser tests run against a stack the global setup starts');
  return url.replace(/\/$/, '');
}

function corpId() {
  return process.env.ZULVAS_CORP_ID || 'local';
}

async function call(path, body, token) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(frontUrl() + path, { method: 'POST', headers, body: JSON.stringify(body || {}) });
  const text = await res.text();
  let parsed = null;
  try { parsed = JSON.parse(text); } catch (_) { parsed = null; }
  if (!res.ok || !parsed || parsed.err) {
    const err = new Error(`${path} answered ${res.status} ${text.slice(0, 300)}`);
    err.status = res.status;
    err.code = parsed && parsed.err ? String(parsed.err).split(':')[0] : '';
    throw err;
  }
  return parsed.data;
}

async function login(username, password) {
  const data = await call('/api/public/v2/identity-session/sessions/login', { corpId: corpId(), username, passwd: password });
  if (!data || !data.token) throw new Error(`login of ${username} answered no token: ${JSON.stringify(data)}`);
  return data.token;
}

async function adminToken() {
  const password = process.env.ZULVAS_ADMIN_PASSWORD;
  if (!password) throw new Error('ZULVAS_ADMIN_PASSWORD is not set');
  return login('admin', password);
}

// A new user with a fresh name and password (and the given roles); answers {username, password, token}.
async function newUser(admin, prefix, roleKeys = ['user']) {
  const username = `${prefix}${crypto.randomBytes(3).toString('hex')}`;
  const password = `Pw-${crypto.randomBytes(9).toString('base64url')}-9a`;
  await call('/api/v2/organization-access/users/create', { username, passwd: password, name: username }, admin);
  if (roleKeys.length !== 1 || roleKeys[0] !== 'user') {
    await call('/api/v2/organization-access/users/set', { username, roleKeys }, admin);
  }
  return { username, password, token: await login(username, password) };
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Sends one small file (one chunk, whole-file SHA-256) from sender to recipient with approver named; answers
// {taskId, fileId, approvalRequestId, name, bytes} once the file is through the pipeline and waits for approval.
async function sendFile(sender, recipient, approver, name, bytes) {
  const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
  const task = await call('/api/v2/transfers/outbound-transfers/create', {
    recipients: [recipient.username],
    subject: `browser test ${name}`,
    approverUsernames: [approver.username],
    fileList: { fileCnt: 1, totalSize: bytes.length, fileList: [{ name, size: bytes.length, hashScheme: 'whole-sha256-v0', sha256 }] },
  }, sender.token);
  const fileId = task.files[0].fileId;
  const headers = { Authorization: `Bearer ${sender.token}` };
  if (task.storageReservation && task.storageReservation.reservationId) {
    headers['X-Vyr-Storage-Reservation'] = task.storageReservation.reservationId;
  }
  const put = await fetch(`${frontUrl()}/file-channel/v1/task-upload/${corpId()}/${task.taskId}/${fileId}/chunk/000000`,
    { method: 'PUT', headers, body: bytes });
  if (put.status !== 201 && put.status !== 204) throw new Error(`chunk PUT answered ${put.status} ${await put.text()}`);
  await call('/api/v2/transfers/outbound-transfers/acknowledge', { taskId: task.taskId, fileId, chunkIdx: 0 }, sender.token);
  let row = null;
  for (let i = 0; i < 240; i += 1) {
    const page = await call('/api/v2/transfers/outbound-transfers/search', { taskId: task.taskId }, sender.token);
    row = page.rows[0];
    if (row && row.approvalRequestId && row.approvalStatus === 'pending') break;
    if (row && (row.status === 'E' || row.status === 'C')) throw new Error(`task ended ${row.status} ${row.errorCode}`);
    await sleep(250);
  }
  if (!row || row.approvalStatus !== 'pending') throw new Error(`task never waited for approval: ${JSON.stringify(row)}`);
  return { taskId: task.taskId, fileId, approvalRequestId: row.approvalRequestId, name, bytes, sha256 };
}

async function approve(approver, requestId) {
  return call('/api/v2/approvals/approval-requests/approve', { requestId, comment: 'ok' }, approver.token);
}

async function waitFinished(sender, taskId) {
  for (let i = 0; i < 240; i += 1) {
    const page = await call('/api/v2/transfers/outbound-transfers/search', { taskId }, sender.token);
    if (page.rows[0] && page.rows[0].status === 'F') return page.rows[0];
    await sleep(250);
  }
  throw new Error(`task ${taskId} did not finish`);
}

// Signs in through the page's own form.
async function signIn(page, user) {
  await page.goto('/');
  await page.getByLabel('Corp').fill(corpId());
  await page.getByLabel('User name').fill(user.username);
  await page.getByLabel('Password').fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
}

// build/screenshots/<screen>-<width>.png at a desktop and a phone width; the page keeps the desktop width after.
async function screenshots(page, screen) {
  const dir = process.env.ZULVAS_SCREENSHOTS || path.resolve(__dirname, '../../build/screenshots');
  for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 900 }]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(dir, `${screen}-${size.width}.png`), fullPage: true });
  }
}

module.exports = { frontUrl, corpId, call, login, adminToken, newUser, sendFile, approve, waitFinished, signIn, screenshots, sleep };
