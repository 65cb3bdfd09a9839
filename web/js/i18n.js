// The client's own words in English and Simplified Chinese. Screens add theirs with addTexts; the server's own
// texts (its Chinese messages included) are shown as they come and never go through here.

const texts = { en: {}, zh: {} };
const STORE_KEY = 'zulvas.lang';
const listeners = new Set();

function initialLang() {
  try {
    const kept = localStorage.getItem(STORE_KEY);
    if (kept === 'en' || kept === 'zh') return kept;
  } catch (_) { /* storage may be off; the browser's language decides then */ }
  const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
  for (const l of langs) {
    const low = String(l).toLowerCase();
    if (low.startsWith('zh')) return 'zh';
    if (low.startsWith('en')) return 'en';
  }
  return 'en';
}

let current = initialLang();

export function lang() {
  return current;
}

export function setLang(l) {
  if (l !== 'en' && l !== 'zh') return;
  current = l;
  try { localStorage.setItem(STORE_KEY, l); } catch (_) { /* not remembered then */ }
  document.documentElement.lang = l === 'zh' ? 'zh-CN' : 'en';
  for (const fn of listeners) fn(l);
}

export function onLangChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function addTexts(more) {
  for (const l of Object.keys(texts)) Object.assign(texts[l], (more && more[l]) || {});
}

export function hasText(key) {
  return key in texts[current] || key in texts.en;
}

// t('send.progress', {done: 3}) → the text with each {name} replaced; a key nobody defined shows as itself, so a
// missing text is visible rather than blank.
export function t(key, vars) {
  let s = texts[current][key];
  if (s === undefined) s = texts.en[key];
  if (s === undefined) s = key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
  return s;
}

// tn('outbox.files', 1, {size}) → the key's ".one" text when n is 1 (a module defines it in both languages, the
// same as the key's own where the language has one form), else the key's own; {n} is filled in either way.
export function tn(key, n, vars) {
  const one = `${key}.one`;
  const hasOne = one in texts[current] || (!(key in texts[current]) && one in texts.en);
  return t(Number(n) === 1 && hasOne ? one : key, { ...vars, n });
}

addTexts({
  en: {
    'app.name': 'zulvas',
    'nav.send': 'Send',
    'nav.outbox': 'Outbox',
    'nav.inbox': 'Inbox',
    'nav.approvals': 'Approvals',
    'nav.shares': 'Shares',
    'nav.library': 'Library',
    'nav.admin': 'Administration',
    'nav.main': 'Main',
    'lang.switch': 'Language',
    'lang.en': 'English',
    'lang.zh': '中文',
    'common.signOut': 'Sign out',
    'common.signedInAs': 'Signed in as {user} ({corp})',
    'common.loading': 'Loading…',
    'common.refresh': 'Refresh',
    'common.cancel': 'Cancel',
    'common.back': 'Back',
    'common.close': 'Close',
    'common.none': 'Nothing here yet.',
    'common.save': 'Save',
    'common.errorCode': 'code: {code}',
    'common.notFound': 'This page does not exist.',
    'err.network': 'The server cannot be reached. Check the connection and try again.',
    'err.sessionExpired': 'Your session has ended. Please sign in again.',
    'err.invalid_credentials': 'The user name or password is wrong.',
    'err.forbidden': 'You are not allowed to do this.',
    'err.permission_denied': 'Your account does not have the permission for this.',
    'err.not_found': 'Not found.',
    'err.rate_limited': 'Too many attempts. Wait a moment and try again.',
    'err.policy_rate_limited': 'Too many attempts. Wait a moment and try again.',
    'err.server_unavailable': 'The server is not answering right now. Try again shortly.',
    'err.server_timeout': 'The server took too long to answer. Try again shortly.',
    'err.state_conflict': 'This cannot be done in the task’s current state.',
    'err.generic': 'Something went wrong.',
  },
  zh: {
    'app.name': 'zulvas',
    'nav.send': '发送',
    'nav.outbox': '发件箱',
    'nav.inbox': '收件箱',
    'nav.approvals': '审批',
    'nav.shares': '分享',
    'nav.library': '文件库',
    'nav.admin': '管理',
    'nav.main': '主导航',
    'lang.switch': '语言',
    'lang.en': 'English',
    'lang.zh': '中文',
    'common.signOut': '退出登录',
    'common.signedInAs': '已登录：{user}（{corp}）',
    'common.loading': '正在加载…',
    'common.refresh': '刷新',
    'common.cancel': '取消',
    'common.back': '返回',
    'common.close': '关闭',
    'common.none': '暂无内容。',
    'common.save': '保存',
    'common.errorCode': '代码：{code}',
    'common.notFound': '此页面不存在。',
    'err.network': '无法连接服务器。请检查网络后重试。',
    'err.sessionExpired': '您的会话已结束，请重新登录。',
    'err.invalid_credentials': '用户名或密码错误。',
    'err.forbidden': '您无权执行此操作。',
    'err.permission_denied': '您的账号没有此操作的权限。',
    'err.not_found': '未找到。',
    'err.rate_limited': '尝试次数过多，请稍后再试。',
    'err.policy_rate_limited': '尝试次数过多，请稍后再试。',
    'err.server_unavailable': '服务器暂时没有响应，请稍后再试。',
    'err.server_timeout': '服务器响应超时，请稍后再试。',
    'err.state_conflict': '任务当前的状态不允许此操作。',
    'err.generic': '出现了问题。',
  },
});

document.documentElement.lang = current === 'zh' ? 'zh-CN' : 'en';
