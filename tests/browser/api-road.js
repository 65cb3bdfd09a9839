// What the approvals, shares, library and administration scenarios prepare through the API besides what
// support.js offers: users with their tokens, and a send made without the Send screen (one chunk, whole-file
// SHA-256), through the front as a client's requests go.

const crypto = require('node:crypto');
const support = require('./support.js');

const { call, corp } = support;

// A new user (support.newUser) signed in through the API as well.
async function newUser(admin, prefix, roleKeys = ['user']) {
  const user = await support.newUser(admin, prefix, roleKeys);
  return { ...user, token: await support.login(user.username, user.password) };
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
  const put = await fetch(`${support.front()}/file-channel/v1/task-upload/${corp()}/${task.taskId}/${fileId}/chunk/000000`,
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

// The administrator's token and the three people of a send: a sender, a recipient and an approver (an auditor),
// named from the prefix.
async function sendingParty(prefix) {
  const admin = await support.adminToken();
  return {
    admin,
    sender: await newUser(admin, `${prefix}send`),
    recipient: await newUser(admin, `${prefix}rcpt`),
    approver: await newUser(admin, `${prefix}appr`, ['user', 'auditor']),
  };
}

module.exports = {
  ...support, corpId: corp, newUser, sendingParty, sendFile, approve, waitFinished, sleep, screenshots: support.shot,
};
