// A recipient of a peer node: the directory of each registered peer is searched through the node channel, the
// send then asks for the two approvers of a cross-node send and carries the recipient's snapshot. The peer's
// answers are stood in for here, for a peer this stack has not registered, whose refusal must reach the person;
// the whole road through two real nodes is two-nodes/send-peer.spec.js.

const fs = require('node:fs');
const s = require('./support');

const { test, expect } = s;

test('a peer node user is found, needs two approvers, and is sent with its snapshot', async ({ page }) => {
  const admin = await s.adminToken();
  const sender = await s.newUser(admin, 'peer');
  const first = await s.newUser(admin, 'apv', ['user', 'auditor']);
  const second = await s.newUser(admin, 'apv', ['user', 'auditor']);
  const file = s.makeFile('contract.pdf', 4096);
  await page.route('**/nodes-routing/nodes/search-destination-node-srh', (route) => route.fulfill({
    json: { data: { rows: [{ id: 'node-b', nodeId: 'node-b', displayName: 'node-b', overseas: false }], total: 1 } },
  }));
  await page.route('**/nodes-routing/target-node-directory/search', async (route) => {
    const body = route.request().postDataJSON();
    expect(body.targetNodeId).toBe('node-b');
    await route.fulfill({ json: { data: { rows: body.kw && 'bobby'.startsWith(body.kw) ? [{
      recipientKey: 'bobby@node-b', username: 'bobby', displayName: 'Bobby B', departmentPath: 'Sales', title: 'Lead',
    }] : [] } } });
  });
  let created = null;
  await page.route('**/outbound-transfers/create', async (route) => {
    created = route.request().postDataJSON();
    await route.continue();
  });

  await s.signIn(page, sender);
  await page.getByRole('link', { name: 'Send' }).click();
  await page.getByRole('combobox', { name: 'Recipients' }).fill('bob');
  await page.getByRole('option', { name: /Bobby B \(bobby\)/ }).click();
  await expect(page.getByText('Bobby B (on node node-b)')).toBeVisible();
  for (const [level, who] of [[1, first], [2, second]]) {
    const box = page.getByRole('combobox', { name: `Approver, level ${level}` });
    await box.fill(who.username);
    await page.getByRole('option', { name: new RegExp(who.username) }).click();
  }
  await page.getByLabel('Files').setInputFiles(file.path);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect.poll(() => created).not.toBeNull();
  expect(created.recipients).toEqual(['bobby@node-b']);
  expect(created.approverUsernames).toEqual([first.username, second.username]);
  expect(created.recipientSnapshots).toEqual([{
    username: 'bobby', dstNode: 'node-b', displayText: 'Bobby B', department: 'Sales', title: 'Lead',
  }]);
  // No node-b is registered on this stack, so the server refuses; the refusal reaches the person in words.
  await expect(page.getByRole('alert')).toBeVisible();
  fs.rmSync(file.dir, { recursive: true, force: true });
});
