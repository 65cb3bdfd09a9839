// The approver decides in the Approvals screen: the pending row's Approve and Reject with a comment, and a
// request's detail with its files previewed.
const { test, expect } = require('@playwright/test');
const road = require('./api-road.js');

let admin;
let sender;
let recipient;
let approver;

test.beforeAll(async () => {
  admin = await road.adminToken();
  sender = await road.newUser(admin, 'apsend');
  recipient = await road.newUser(admin, 'aprcpt');
  approver = await road.newUser(admin, 'apappr', ['user', 'auditor']);
});

const decisions = [
  { button: 'Approve', status: 'approved', taskStatus: 'F' },
  { button: 'Reject', status: 'rejected', taskStatus: null },
];

for (const d of decisions) {
  test(`the approver's ${d.button} with a comment decides the pending request`, async ({ page }) => {
    const name = `decide-${d.status}-${Date.now()}.txt`;
    const sent = await road.sendFile(sender, recipient, approver, name, Buffer.from(`to be ${d.status}\n`));
    await road.signIn(page, approver);
    await page.getByRole('link', { name: 'Approvals' }).click();
    const row = page.getByRole('row').filter({ hasText: name });
    await expect(row).toHaveCount(1);
    await row.getByLabel('Comment').fill(`${d.button} from the browser`);
    if (d.status === 'approved') await road.screenshots(page, 'approvals');
    await row.getByRole('button', { name: d.button, exact: true }).click();
    await expect(page.getByRole('row').filter({ hasText: name })).toHaveCount(0);

    const detail = await road.call('/api/v2/approvals/approval-requests/read-detail', { requestId: sent.approvalRequestId }, approver.token);
    expect(detail.status).toBe(d.status);
    expect(detail.steps.map((s) => s.comment)).toContain(`${d.button} from the browser`);
    if (d.taskStatus) expect((await road.waitFinished(sender, sent.taskId)).status).toBe(d.taskStatus);

    // Decided requests stay visible under "All requests", no longer with the buttons.
    await page.getByRole('link', { name: 'All requests' }).click();
    const decided = page.getByRole('row').filter({ hasText: name });
    await expect(decided).toContainText(d.status === 'approved' ? 'Approved' : 'Rejected');
    await expect(decided.getByRole('button', { name: d.button, exact: true })).toHaveCount(0);
  });
}

test('a request\'s detail shows its levels and previews its text file', async ({ page }) => {
  const name = `detail-${Date.now()}.txt`;
  await road.sendFile(sender, recipient, approver, name, Buffer.from('line one of the plans\nline two\n'));
  await road.signIn(page, approver);
  await page.goto('/#/approvals');
  await page.getByRole('row').filter({ hasText: name }).getByRole('link', { name }).click();
  await expect(page.getByRole('heading', { name: 'Approval levels' })).toBeVisible();
  await expect(page.getByRole('list', { name: 'Approval levels' })).toContainText(approver.username);
  await page.getByRole('button', { name: `Preview ${name}` }).click();
  await expect(page.locator('.preview-text')).toHaveText('line one of the plans\nline two\n');
  await road.screenshots(page, 'approval-detail');
  await page.getByRole('button', { name: 'Approve', exact: true }).click();
  await expect(page.getByText('Approved', { exact: true }).first()).toBeVisible();
});
