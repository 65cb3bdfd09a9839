// The administration's user list narrows to what is typed in its search box (user name or display name), says so
// when nobody matches, and shows everyone again when the box is cleared; in English and in Chinese.

const crypto = require('node:crypto');
const s = require('./support');

const { test, expect } = s;

const LANGS = [
  { locale: 'en-US', corp: 'Corp', user: 'User name', password: 'Password', signIn: 'Sign in', admin: 'Administration',
    search: 'Search users', none: (text) => `No user matches “${text}”.` },
  { locale: 'zh-CN', corp: '企业', user: '用户名', password: '密码', signIn: '登录', admin: '管理',
    search: '搜索用户', none: (text) => `没有与“${text}”匹配的用户。` },
];

for (const L of LANGS) {
  test.describe(L.locale, () => {
    test.use({ locale: L.locale });

    test('the user list is searched by user name and display name', async ({ page }) => {
      const admin = await s.adminToken();
      const tag = crypto.randomBytes(3).toString('hex');
      const a = await s.newUser(admin, `srch${tag}a`, ['user'], { name: `Quill ${tag}` });
      const b = await s.newUser(admin, `srch${tag}b`);
      const other = await s.newUser(admin, `else${tag}`);
      await page.goto(`${s.front()}/`);
      await page.getByRole('textbox', { name: L.corp }).fill(s.corp());
      await page.getByRole('textbox', { name: L.user }).fill('admin');
      await page.getByLabel(L.password, { exact: true }).fill(process.env.ZULVAS_ADMIN_PASSWORD);
      await page.getByRole('button', { name: L.signIn }).click();
      await page.getByRole('link', { name: L.admin, exact: true }).click();
      const rowOf = (u) => page.locator(`tr[data-user="${u.username}"]`);
      const rows = page.locator('tr[data-user]');
      await expect(rows.first()).toBeVisible();

      const box = page.getByRole('searchbox', { name: L.search });
      await box.fill(`srch${tag}`);
      await expect(rows).toHaveCount(2);
      await expect(rowOf(other)).toHaveCount(0);
      await expect(rowOf(a)).toBeVisible();
      await expect(rowOf(b)).toBeVisible();
      await expect(rows).toHaveCount(2);

      // A display name is found too.
      await box.fill(`Quill ${tag}`);
      await expect(rowOf(b)).toHaveCount(0);
      await expect(rowOf(a)).toBeVisible();
      await expect(rows).toHaveCount(1);
      await s.shot(page, `admin-search-${L.locale}`);

      await box.fill(`nobody-${tag}`);
      await expect(page.getByText(L.none(`nobody-${tag}`))).toBeVisible();
      await expect(rows).toHaveCount(0);

      // Cleared, the list is everyone's again: more than the two, whoever else the list shows first.
      await box.fill('');
      await expect.poll(() => rows.count()).toBeGreaterThan(2);
    });
  });
}
