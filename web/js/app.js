// The one page: a hash router over the screens, the top bar with the navigation, sign-out and the language switch.
// After each change of screen the focus goes to the new screen's heading, so a keyboard or screen-reader user
// starts reading there; the skip link does the same from the top of the page.

import { el, clear, labelCells, focusHeading } from './dom.js';
import { t, lang, setLang, onLangChange, addTexts } from './i18n.js';
import { api, session, clearSession } from './api.js';
import { refreshCounts, counts, watchCounts, resetCounts } from './counts.js';
import screenNames from './screens/index.js';

addTexts({
  en: { 'app.skip': 'Skip to the content' },
  zh: { 'app.skip': '跳到正文' },
});

const screens = [];
const byId = new Map();
let pendingMessage = null;
let returnTo = null;
let currentTitle = '';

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

// The menus that show a count of what waits behind them.
const COUNTED = { approvals: 'approvals', inbox: 'inbox' };

function countBadge(id) {
  const key = COUNTED[id];
  const c = counts();
  if (!key || !c.text[key]) return null;
  return el('span', { class: 'count' }, el('span', { 'aria-hidden': 'true' }, c.text[key]),
    el('span', { class: 'visually-hidden' }, ` ${c.words[key]}`));
}

// Redraws the count badges of the navigation and the count in the page title.
function showCounts() {
  const s = session();
  for (const id of Object.keys(COUNTED)) {
    const link = document.querySelector(`#top .nav a[data-screen="${id}"]`);
    if (!link) continue;
    const old = link.querySelector('.count');
    if (old) old.remove();
    const badge = s ? countBadge(id) : null;
    if (badge) link.appendChild(badge);
  }
  const total = s ? counts().total : 0;
  document.title = total > 0 ? `(${total}) ${currentTitle}` : currentTitle;
}

function skipToContent(e) {
  e.preventDefault();
  focusHeading(document.getElementById('main'));
}

function renderTop(activeId) {
  const top = document.getElementById('top');
  clear(top);
  top.appendChild(el('a', { class: 'skip-link', href: '#main', 'on:click': skipToContent }, t('app.skip')));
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
        'data-screen': sc.id,
      }, t(sc.nav), countBadge(sc.id)));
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
  resetCounts();
  returnTo = null;
  go('signin');
}

let renderSeq = 0;
let firstRender = true;
// Draws the screen of the address. The focus moves to the new screen's heading, except on the page's first
// drawing (the browser starts at the top, where the skip link is) and on a change of language (it stays on the
// language switch).
async function render({ languageChanged = false } = {}) {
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
  const moveFocus = !firstRender && !languageChanged;
  firstRender = false;
  renderTop(screen ? screen.id : '');
  clear(main);
  toast('');
  if (languageChanged) {
    const select = document.getElementById('lang-select');
    if (select) select.focus();
  }
  if (!screen) {
    main.appendChild(el('p', { class: 'error', role: 'alert' }, t('common.notFound')));
    if (moveFocus) focusHeading(main);
    return;
  }
  currentTitle = `${screen.nav ? t(screen.nav) : t(screen.title || 'app.name')} · ${t('app.name')}`;
  showCounts();
  if (s && !screen.public) refreshCounts({ markInboxSeen: screen.id === 'inbox' });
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
  // The heading is there at once on most screens; the others draw it once their data came, and take the focus
  // then. A screen that puts the focus on a field of its own (the sign-in form on its first empty field) keeps
  // that, and so does a person who moved the focus meanwhile.
  const unmoved = () => document.activeElement === main || !document.activeElement || document.activeElement === document.body;
  if (moveFocus) main.focus();
  let drawn;
  try {
    drawn = screen.render(main, ctx);
  } catch (e) {
    drawn = Promise.reject(e);
  }
  if (moveFocus && unmoved() && main.querySelector('h1')) focusHeading(main);
  try {
    await drawn;
  } catch (e) {
    main.appendChild(el('p', { class: 'error', role: 'alert' }, String(e && e.message || e)));
  }
  if (moveFocus && seq === renderSeq && unmoved()) focusHeading(main);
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
  // Tables drawn into the screens get the labels of their narrow layout as they appear.
  const main = document.getElementById('main');
  new MutationObserver(() => labelCells(main)).observe(main, { childList: true, subtree: true });
  window.addEventListener('hashchange', () => render());
  onLangChange(() => render({ languageChanged: true }));
  watchCounts(showCounts);
  await render();
  document.body.dataset.ready = 'true';
}

start();
