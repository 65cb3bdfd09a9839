// Sign-in when the tenant's account policy asks for more: the captcha, and the SMS second factor with the code the
// development provider writes to the server's log. These change the policy of the whole tenant, so they run one
// at a time, after every other browser test, and put the policy back.

const s = require('./support');

const { test, expect } = s;

test.describe.configure({ mode: 'serial' });

async function setPolicy(admin, change) {
  await s.call('/api/v2/organization-access/account-security-policy/update', change, admin);
}

async function fillCredentials(page, user) {
  await page.goto(`${s.front()}/`);
  await page.getByRole('textbox', { name: 'Corp' }).fill(s.corp());
  await page.getByRole('textbox', { name: 'User name' }).fill(user.username);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
}

// The SMS factor can be switched on only when every active user of the tenant has a mobile number: the users the
// other tests made get one.
async function giveEveryoneAMobile(admin) {
  for (let page = 0; ; page += 1) {
    const data = await s.call('/api/v2/organization-access/users/search', { pageIdx: page, pageRow: 100 }, admin);
    const rows = data.rows || [];
    for (const u of rows) {
      if (!u.mobile) await s.call('/api/v2/organization-access/users/update', { username: u.username, mobile: '13900139000' }, admin);
    }
    if (rows.length < 100) break;
  }
}

function captchaAnswer(hint) {
  const m = hint.match(/(\d+)\s*\+\s*(\d+)/);
  if (!m) throw new Error(`no sum in the captcha hint: ${hint}`);
  return String(Number(m[1]) + Number(m[2]));
}

test('the captcha is asked for, a wrong answer is refused with a new one, the right one signs in', async ({ page }) => {
  const admin = await s.adminToken();
  const user = await s.newUser(admin, 'captcha');
  await setPolicy(admin, { captchaEnabled: true });
  try {
    await fillCredentials(page, user);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByRole('alert')).toContainText('Please answer the captcha.');
    const captcha = page.getByRole('textbox', { name: 'Captcha' });
    await expect(captcha).toBeVisible();
    const hint = page.getByText(/Type the answer to:/);
    const first = await hint.textContent();
    await captcha.fill(String(Number(captchaAnswer(first)) + 1));
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByRole('alert')).toContainText('The captcha answer is wrong.');
    await expect(captcha).toBeVisible();
    await s.shot(page, 'signin-captcha');
    await captcha.fill(captchaAnswer(await hint.textContent()));
    await page.getByLabel('Password', { exact: true }).fill(user.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByRole('heading', { name: 'Inbox' })).toBeVisible();
  } finally {
    await setPolicy(admin, { captchaEnabled: false });
  }
});

test('the SMS second factor: a wrong code is refused, the code from the log signs in', async ({ page }) => {
  const admin = await s.adminToken();
  const user = await s.newUser(admin, 'sms', ['user'], { mobile: '13800138000' });
  await giveEveryoneAMobile(admin);
  await setPolicy(admin, { smsEnabled: true });
  try {
    await fillCredentials(page, user);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/sessions/login')),
      page.getByRole('button', { name: 'Sign in' }).click(),
    ]);
    const challenge = (await answer.json()).data;
    expect(challenge.state).toBe('mfaRequired');
    await expect(page.getByRole('heading', { name: 'Second factor' })).toBeVisible();
    await expect(page.getByText(`A code was sent by SMS to ${challenge.maskedMobile}.`)).toBeVisible();
    const code = await s.smsCode(challenge.challengeId);
    const box = page.getByRole('textbox', { name: 'SMS code' });
    await box.fill(code === '000000' ? '111111' : '000000');
    await page.getByRole('button', { name: 'Verify' }).click();
    await expect(page.getByRole('alert')).toContainText('The SMS code is wrong.');
    await s.shot(page, 'signin-sms');
    await box.fill(code);
    await page.getByRole('button', { name: 'Verify' }).click();
    await expect(page.getByRole('heading', { name: 'Inbox' })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
  } finally {
    await setPolicy(admin, { smsEnabled: false });
  }
});
