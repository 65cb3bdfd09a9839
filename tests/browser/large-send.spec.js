// A 900 MiB send through the web client on the local stack as scripts/run-server.sh makes it (encryption at rest,
// the virus scan, storage admission, the tenant quota it fits to the data volume): it goes up whole, is approved,
// and the recipient's download through the Inbox is byte-identical. The file is written and hashed in pieces, and
// the download is hashed from disk the same way, so neither is held in memory whole.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

const { test, expect } = s;

const MIB = 1024 * 1024;
const SIZE = 900 * MIB;

// SIZE pseudo-random bytes written 16 MiB at a time; answers the file as support.makeFile does.
function largeFile(name) {
  const file = s.makeFile(name, 0, '');
  const fd = fs.openSync(file.path, 'w');
  const hash = crypto.createHash('sha256');
  try {
    for (let done = 0; done < SIZE;) {
      const piece = crypto.randomBytes(Math.min(16 * MIB, SIZE - done));
      fs.writeSync(fd, piece);
      hash.update(piece);
      done += piece.length;
    }
  } finally {
    fs.closeSync(fd);
  }
  return { ...file, size: SIZE, sha256: hash.digest('hex') };
}

function sha256OfFile(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file, { highWaterMark: 8 * MIB })
      .on('data', (d) => hash.update(d)).on('error', reject).on('end', () => resolve(hash.digest('hex')));
  });
}

test('a 900 MiB send goes up through the web client, is approved, and downloads byte-identical', async ({ browser }) => {
  test.setTimeout(20 * 60 * 1000);
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'bigsend');
  const recipient = await s.newUser(admin, 'bigrcpt');
  const approver = await s.newUser(admin, 'bigappr', ['user', 'auditor']);
  const file = largeFile('survey-900.bin');
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await s.signIn(page, sender);
    await s.fillSend(page, recipient, approver, file.path);
    await expect(page.getByText('900.0 MiB', { exact: true })).toBeVisible();

    const [created] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/outbound-transfers/create')),
      page.getByRole('button', { name: 'Send', exact: true }).click(),
    ]);
    // Admitted: the reservation of about 3.3 times the size fits the quota fitted to the data volume.
    expect(created.status(), await created.text()).toBe(200);
    const { data } = await created.json();
    expect(Number(data.storageReservation.grantedBytes)).toBeGreaterThan(3 * SIZE);
    await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 10 * 60 * 1000 });

    const senderToken = await s.login(sender.username, sender.password);
    const approverToken = await s.login(approver.username, approver.password);
    await s.waitFor('the approval request', async () => {
      const r = await s.outboundRow(senderToken, data.taskId);
      if (r && (r.status === 'E' || r.status === 'C')) throw new Error(`the task ended: ${JSON.stringify(r)}`);
      return r && r.approvalRequestId && r.approvalStatus === 'pending';
    }, 10 * 60 * 1000);
    await s.approveTask(senderToken, approverToken, data.taskId);
    await s.waitFor('the task to be delivered',
      async () => (await s.outboundRow(senderToken, data.taskId)).status === 'F', 5 * 60 * 1000);
    await ctx.close();

    const rctx = await browser.newContext();
    const rpage = await rctx.newPage();
    await s.signIn(rpage, recipient);
    const button = rpage.getByRole('button', { name: 'Download survey-900.bin' });
    await expect(button).toBeVisible();
    const [download] = await Promise.all([rpage.waitForEvent('download', { timeout: 5 * 60 * 1000 }), button.click()]);
    expect(download.suggestedFilename()).toBe('survey-900.bin');
    const saved = path.join(file.dir, 'downloaded.bin');
    await download.saveAs(saved);
    expect(fs.statSync(saved).size).toBe(SIZE);
    expect(await sha256OfFile(saved)).toBe(file.sha256);
    await rctx.close();
  } finally {
    fs.rmSync(file.dir, { recursive: true, force: true });
  }
});
