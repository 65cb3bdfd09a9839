// The client speaks Simplified Chinese to a browser that asks for it, with the same controls under their
// translated names, and a language chosen with the switch is remembered over a reload.

const s = require('./support');

const { test, expect } = s;

test.use({ locale: 'zh-CN' });

test('a Chinese browser gets the Chinese texts, and the language switch is remembered', async ({ page }) => {
  const admin = await s.adminToken();
  const user = await s.newUser(admin, 'zh');
  await page.goto(`${s.front()}/`);
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await expect(page.getByRole('heading', { name: '登录' })).toBeVisible();
  await page.getByRole('textbox', { name: '企业' }).fill(s.corp());
  await page.getByRole('textbox', { name: '用户名' }).fill(user.username);
  await page.getByLabel('密码', { exact: true }).fill('wrong-password');
  await page.getByRole('button', { name: '登录' }).click();
  await expect(page.getByRole('alert')).toContainText('用户名或密码错误。');
  await s.shot(page, 'signin-zh');
  await page.getByLabel('密码', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: '登录' }).click();
  await expect(page.getByRole('button', { name: '退出登录' })).toBeVisible();
  for (const name of ['发送', '发件箱', '收件箱']) await expect(page.getByRole('link', { name, exact: true })).toBeVisible();
  await expect(page.getByRole('heading', { name: '收件箱' })).toBeVisible();
  await page.getByRole('link', { name: '发送', exact: true }).click();
  for (const name of ['收件人', '审批人']) await expect(page.getByRole('combobox', { name })).toBeVisible();
  await expect(page.getByLabel('文件', { exact: true })).toBeVisible();
  await expect(page.getByRole('button', { name: '发送', exact: true })).toBeVisible();
  await s.shot(page, 'send-zh');

  await page.getByLabel('语言').selectOption('en');
  await expect(page.getByRole('heading', { name: 'Send files' })).toBeVisible();
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Send files' })).toBeVisible();
  await expect(page.getByRole('combobox', { name: 'Recipients' })).toBeVisible();
  await page.getByLabel('Language').selectOption('zh');
  await expect(page.getByRole('heading', { name: '发送文件' })).toBeVisible();
});
