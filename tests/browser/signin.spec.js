// Signing in and out of the web client: a wrong password says so, the right one lands in the inbox, signing out
// forgets the session, an expired session returns to the sign-in with a message and back to where the person was,
// and a password an administrator reset must be changed before the first session.

const s = require('./support');

const { test, expect } = s;

test('a wrong password says so and the right one lands in the inbox; sign out forgets the session', async ({ page }) => {
  const admin = await s.adminToken();
  const user = await s.newUser(admin, 'sign');
  await page.goto(`${s.front()}/`);
  await expect(page.getByRole('heading', { name: 'Sign in' })).toBeVisible();
  await s.shot(page, 'signin');
  await s.signIn(page, { ...user, password: 'not-the-password' }, { expectLanded: false });
  await expect(page.getByRole('alert')).toContainText('The user name or password is wrong.');
  await expect(page.getByRole('alert')).toContainText('invalid_credentials');
  await expect(page.getByRole('button', { name: 'Sign out' })).toHaveCount(0);
  await s.shot(page, 'signin-refused');

  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('heading', { name: 'Inbox' })).toBeVisible();
  await expect(page).toHaveURL(/#\/inbox$/);
  for (const name of ['Send', 'Outbox', 'Inbox']) await expect(page.getByRole('link', { name, exact: true })).toBeVisible();
  const token = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zulvas.session')).token);
  expect(token).toBeTruthy();
  expect(await page.evaluate(() => JSON.stringify(localStorage))).not.toContain(token);

  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  expect(await page.evaluate(() => sessionStorage.getItem('zulvas.session'))).toBeNull();
  // The token is dead on the server too.
  await expect(s.call('/api/v2/identity-session/sessions/read-current-user', {}, token)).rejects.toMatchObject({ status: 401 });
});

test('an expired session returns to the sign-in with a message, and signing in again goes back', async ({ page }) => {
  const admin = await s.adminToken();
  const user = await s.newUser(admin, 'expire');
  await s.signIn(page, user);
  await page.getByRole('link', { name: 'Outbox' }).click();
  await expect(page.getByRole('heading', { name: 'Outbox' })).toBeVisible();
  const token = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zulvas.session')).token);
  await s.call('/api/v2/identity-session/sessions/logout', {}, token);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Your session has ended. Please sign in again.' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByRole('textbox', { name: 'User name' }).fill(user.username);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('heading', { name: 'Outbox' })).toBeVisible();
});

test('a password the administrator reset is changed at the next sign-in', async ({ page }) => {
  const admin = await s.adminToken();
  const user = await s.newUser(admin, 'reset');
  const reset = `Reset-${user.password}`;
  await s.call('/api/v2/organization-access/users/update', { username: user.username, passwd: reset }, admin);
  await s.signIn(page, { ...user, password: reset }, { expectLanded: false });
  await expect(page.getByRole('heading', { name: 'Choose a new password' })).toBeVisible();
  await s.shot(page, 'signin-password-change');
  const fresh = `New-${user.password}`;
  await page.getByLabel('New password', { exact: true }).fill(fresh);
  await page.getByLabel('Confirm new password').fill(`${fresh}x`);
  await page.getByRole('button', { name: 'Change password and sign in' }).click();
  await expect(page.getByRole('alert')).toContainText('The two new passwords differ.');
  await page.getByLabel('Confirm new password').fill(fresh);
  await page.getByRole('button', { name: 'Change password and sign in' }).click();
  await expect(page.getByRole('heading', { name: 'Inbox' })).toBeVisible();
  await s.login(user.username, fresh);
});
