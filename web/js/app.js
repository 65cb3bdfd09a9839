// The one page: a hash router over the screens, the top bar with the navigation, sign-out and the language switch.

import { el, clear } from './dom.js';
import { t, lang, setLang, onLangChange } from './i18n.js';
import { api, session, clearSession } from './api.js';
import screenNames from './screens/index.js';

const screens = [];
const byId = new Map();
let pendingMessage = null;
let returnTo = null;

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const [pathPart, queryPart] = raw.split('?');
  const parts = pathPart.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch (_) { return p; }
  });
  return { id: parts[0] || '', params: parts.slice(1), query: new URLSearchParams(queryPart || '') };
}

export function go(id, args = []) {
  const list = Array.isArray(args) ? args : [args];
  const hash = `#/${[id, ...list.map((a) => encodeURIComponent(String(a)))].join('/')}`;
  if (location.hash === hash) render();
  else location.hash = hash;
}

function toast(message) {
  const box = document.getElementById('toast');
  clear(box);
  if (message) box.appendChild(el('span', {}, message));
}

function renderTop(activeId) {
  const top = document.getElementById('top');
  clear(top);
  const s = session();
  const langSelect = el('select', { id: 'lang-select', 'on:change': (e) => setLang(e.target.value) },
    el('option', { value: 'en' }, t('lang.en')),
    el('option', { value: 'zh' }, t('lang.zh')));
  langSelect.value = lang();
  const bar = el('div', { class: 'bar' },
    el('a', { class: 'brand', href: s ? '#/inbox' : '#/signin' }, t('app.name')));
  if (s) {
    const nav = el('nav', { class: 'nav', 'aria-label': t('nav.main') });
    for (const sc of screens) {
      if (!sc.nav || sc.public) continue;
      if (typeof sc.visible === 'function' && !sc.visible(s)) continue;
      nav.appendChild(el('a', {
        href: `#/${sc.id}`, class: sc.id === activeId ? 'active' : '', 'aria-current': sc.id === activeId ? 'page' : null,
      }, t(sc.nav)));
    }
    bar.appendChild(nav);
  }
  const tools = el('div', { class: 'tools' },
    el('label', { for: 'lang-select', class: 'lang-label' }, t('lang.switch')), langSelect);
  if (s) {
    tools.appendChild(el('span', { class: 'who' }, t('common.signedInAs', { user: s.userName, corp: s.corpId })));
    tools.appendChild(el('button', { type: 'button', class: 'secondary', 'on:click': signOut }, t('common.signOut')));
  }
  bar.appendChild(tools);
  top.appendChild(bar);
}

async function signOut() {
  try { await api('/api/v2/identity-session/sessions/logout', {}); } catch (_) { /* the session ends here anyway */ }
  clearSession();
  returnTo = null;
  go('signin');
}

let renderSeq = 0;
async function render() {
  renderSeq += 1;
  const seq = renderSeq;
  const { id, params, query } = parseHash();
  const s = session();
  let screen = byId.get(id);
  if (!id) screen = byId.get(s ? 'inbox' : 'signin');
  const main = document.getElementById('main');
  if (screen && !screen.public && screen.id !== 'signin' && !s) {
    returnTo = location.hash;
    go('signin');
    return;
  }
  if (screen && screen.id === 'signin' && s) {
    go('inbox');
    return;
  }
  renderTop(screen ? screen.id : '');
  clear(main);
  toast('');
  if (!screen) {
    main.appendChild(el('p', { class: 'error', role: 'alert' }, t('common.notFound')));
    return;
  }
  document.title = `${screen.nav ? t(screen.nav) : t(screen.title || 'app.name')} · ${t('app.name')}`;
  const ctx = {
    go, params, query, session: s, toast,
    message: pendingMessage,
    signedIn() {
      pendingMessage = null;
      const back = returnTo;
      returnTo = null;
      if (back && !back.startsWith('#/signin')) location.hash = back;
      else go('inbox');
    },
    isCurrent: () => seq === renderSeq,
  };
  pendingMessage = null;
  try {
    await screen.render(main, ctx);
  } catch (e) {
    main.appendChild(el('p', { class: 'error', role: 'alert' }, String(e && e.message || e)));
  }
}

window.addEventListener('session-expired', () => {
  const { id } = parseHash();
  if (id && id !== 'signin') returnTo = location.hash;
  pendingMessage = t('err.sessionExpired');
  const screen = byId.get(id);
  if (screen && screen.public) return;
  go('signin');
});

async function start() {
  const loaded = await Promise.allSettled(screenNames.map((n) => import(`./screens/${n}.js`)));
  for (const r of loaded) {
    if (r.status === 'fulfilled' && r.value && r.value.default && r.value.default.id) {
      screens.push(r.value.default);
      byId.set(r.value.default.id, r.value.default);
    }
  }
  window.addEventListener('hashchange', render);
  onLangChange(render);
  await render();
  document.body.dataset.ready = 'true';
}

start();
