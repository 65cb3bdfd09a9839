// A send to a user of a peer node through two real nodes: the sender on node-a finds the node-b user in node-b's
// directory, names the two approvers a cross-node send asks for, and sends a file of two chunks (its client naming
// the recipient otherwise); the first approves in the Approvals screen, which names the recipient by its address and
// the name node-b's directory gives, the second through the API; then the
// task travels to node-b over the nodes' mutual TLS, and the recipient signs in to node-b's own web client and
// downloads it with the same SHA-256.

const s = require('../support');

const { test, expect } = s;

const A = () => process.env.ZULVAS_A_URL;
const B = () => process.env.ZULVAS_B_URL;

test('a file sent on node-a to a node-b user is downloaded intact from node-b', async ({ browser }) => {
  const adminA = await s.login('admin', process.env.ZULVAS_A_ADMIN_PASSWORD, A());
  const adminB = await s.login('admin', process.env.ZULVAS_B_ADMIN_PASSWORD, B());
  const recipient = await s.newUser(adminB, 'bob', ['user'], { name: 'Bob Berg' }, B());
  const sender = await s.newUser(adminA, 'alice', ['user'], {}, A());
  const first = await s.newUser(adminA, 'apv', ['user', 'auditor'], {}, A());
  const second = await s.newUser(adminA, 'apv', ['user', 'auditor'], {}, A());
  // Two chunks of the nodes' 1 MiB chunk size, the second shorter.
  const file = s.makeFile('plans-peer.bin', 1024 * 1024 + 300 * 1024);

  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  let created = null;
  page.on('request', (r) => {
    if (r.url().endsWith('/outbound-transfers/create')) created = r.postDataJSON();
  });
  // A sender's client that names the recipient as it likes: the approvers and the task views still read the name
  // node-b's directory gives, beside the address.
  await page.route('**/api/v2/transfers/outbound-transfers/create', async (route) => {
    const body = route.request().postDataJSON();
    body.recipientSnapshots = body.recipientSnapshots.map((r) => ({ ...r, displayText: 'Legal archive' }));
    await route.continue({ postData: JSON.stringify(body) });
  });
  await s.signIn(page, sender, { base: A() });
  await page.getByRole('link', { name: 'Send' }).click();
  await page.getByRole('combobox', { name: 'Recipients' }).fill(recipient.username);
  await page.getByRole('option', { name: new RegExp(`Bob Berg \\(${recipient.username}\\)`) }).click();
  await expect(page.getByText('Bob Berg (on node node-b)')).toBeVisible();
  for (const [level, who] of [[1, first], [2, second]]) {
    const box = page.getByRole('combobox', { name: `Approver, level ${level}` });
    await box.fill(who.username);
    await page.getByRole('option', { name: new RegExp(who.username) }).click();
  }
  await page.getByLabel('Files').setInputFiles(file.path);
  await expect(page.getByText('plans-peer.bin')).toBeVisible();
  await s.shot(page, 'send-peer');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByText('All files are uploaded')).toBeVisible({ timeout: 120000 });
  expect(created.recipients).toEqual([`${recipient.username}@node-b`]);
  expect(created.approverUsernames).toEqual([first.username, second.username]);
  expect(created.recipientSnapshots).toEqual([{
    username: recipient.username, dstNode: 'node-b', displayText: 'Bob Berg', department: '', title: '',
  }]);

  const senderToken = await s.login(sender.username, sender.password, A());
  const row = await s.newestOutbound(senderToken);
  expect(row.fileList[0].chunkCnt).toBe(2);
  // The first level in the approver's own screen, which says the files leave for node-b; the second through the API.
  await s.waitFor('the approval request', async () => {
    const r = await s.outboundRow(senderToken, row.taskId);
    return r && r.approvalRequestId && r.approvalStatus === 'pending';
  });
  const actx = await browser.newContext();
  const apage = await actx.newPage();
  await s.signIn(apage, first, { base: A() });
  await apage.getByRole('link', { name: 'Approvals' }).click();
  const request = apage.getByRole('row').filter({ hasText: 'plans-peer.bin' });
  const address = `${recipient.username}@node-b`;
  await expect(request).toContainText(`To: Bob Berg <${address}>`);
  await expect(request).not.toContainText('Legal archive');
  const detail = await s.callAt(A(), '/api/v2/approvals/approval-requests/read-detail',
    { requestId: (await s.outboundRow(senderToken, row.taskId)).approvalRequestId }, senderToken);
  const shown = detail.payload.recipients[0];
  expect([shown.dstAddress, shown.displayText, shown.displayTextSource]).toEqual([address, 'Bob Berg', 'peer_directory']);
  expect(detail.payload.dstDisplayText).toBe(`${address}（Bob Berg）`);
  await s.shot(apage, 'approvals-peer');
  await request.getByRole('button', { name: 'Approve' }).click();
  // Decided at its level, the request waits for the second approver, no longer for this one.
  await expect(apage.getByRole('row').filter({ hasText: 'plans-peer.bin' })).toHaveCount(0);
  await apage.getByRole('link', { name: 'All requests' }).click();
  await expect(apage.getByRole('row').filter({ hasText: 'plans-peer.bin' })).toContainText('Waiting for approval');
  await actx.close();
  const secondToken = await s.login(second.username, second.password, A());
  await s.waitFor(`the second level, ${second.username}`, async () => {
    const r = await s.outboundRow(senderToken, row.taskId);
    if (!r || !r.approvalRequestId || r.approvalStatus !== 'pending') return false;
    try {
      await s.callAt(A(), '/api/v2/approvals/approval-requests/approve', { requestId: r.approvalRequestId, comment: 'ok' }, secondToken);
      return true;
    } catch (e) {
      if (e.status >= 500) throw e;
      return false;
    }
  });
  await s.waitFor('the task to reach node-b', async () => {
    const r = await s.outboundRow(senderToken, row.taskId);
    if (r && r.status === 'E') throw new Error(`the send failed: ${JSON.stringify(r)}`);
    return r && r.status === 'F';
  });

  await page.getByRole('link', { name: 'Outbox' }).click();
  await expect(page.getByText(`To Bob Berg <${recipient.username}@node-b>`, { exact: true })).toBeVisible();

  const rctx = await browser.newContext();
  const rpage = await rctx.newPage();
  await s.signIn(rpage, recipient, { base: B() });
  await expect(rpage.getByRole('heading', { name: 'Inbox' })).toBeVisible();
  const button = rpage.getByRole('button', { name: 'Download plans-peer.bin' });
  await expect(button).toBeVisible();
  await expect(rpage.getByText(`From ${sender.username} (on node node-a)`, { exact: true })).toBeVisible();
  await s.shot(rpage, 'inbox-peer');
  await s.downloadMatches(rpage, 'plans-peer.bin', file);
  await ctx.close();
  await rctx.close();
});
