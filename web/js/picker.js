// A combobox: a text box with a list of suggestions under it. Typing asks `search(text)` for rows, the arrow keys
// move through them (the box names the one in view with aria-activedescendant, the focus stays in the box), Enter
// or a click picks one, Escape closes the list.

import { el, clear, uid } from './dom.js';

export function picker({ label, search, onPick, describe, name, noMatch }) {
  const listId = uid('list');
  const input = el('input', {
    type: 'text', name: name || uid('pick'), autocomplete: 'off', role: 'combobox', 'aria-autocomplete': 'list',
    'aria-controls': listId, 'aria-expanded': 'false',
  });
  const list = el('ul', { id: listId, role: 'listbox', class: 'suggest', 'aria-label': label, hidden: true });
  // Says so when the text matches nobody, rather than leaving an empty list.
  const status = el('div', { class: 'hint', 'aria-live': 'polite' });
  let rows = [];
  let active = -1;
  let seq = 0;
  let timer = null;

  function close() {
    list.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    input.removeAttribute('aria-activedescendant');
    active = -1;
  }

  function show() {
    clear(list);
    rows.forEach((row, i) => {
      const d = describe(row);
      const item = el('li', {
        id: `${listId}-${i}`, role: 'option', 'aria-selected': i === active ? 'true' : 'false',
        'on:mousedown': (e) => { e.preventDefault(); pick(i); },
      }, d.main, d.extra ? el('span', { class: 'muted' }, ` ${d.extra}`) : null);
      list.appendChild(item);
    });
    list.hidden = rows.length === 0;
    input.setAttribute('aria-expanded', rows.length ? 'true' : 'false');
    if (active >= 0) input.setAttribute('aria-activedescendant', `${listId}-${active}`);
    else input.removeAttribute('aria-activedescendant');
  }

  function pick(i) {
    const row = rows[i];
    if (!row) return;
    rows = [];
    close();
    onPick(row, input);
  }

  async function lookup() {
    const text = input.value.trim();
    seq += 1;
    const mine = seq;
    status.textContent = '';
    if (!text) { rows = []; show(); return; }
    let found = [];
    try { found = await search(text); } catch (_) { found = []; }
    if (mine !== seq) return;
    rows = found;
    if (!rows.length && noMatch) status.textContent = noMatch(text);
    active = rows.length ? 0 : -1;
    show();
  }

  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(lookup, 200);
  });
  input.addEventListener('keydown', async (e) => {
    if (e.key === 'ArrowDown' && rows.length) {
      e.preventDefault();
      active = (active + 1) % rows.length;
      show();
    } else if (e.key === 'ArrowUp' && rows.length) {
      e.preventDefault();
      active = (active - 1 + rows.length) % rows.length;
      show();
    } else if (e.key === 'Enter') {
      if (!input.value.trim()) return;
      e.preventDefault();
      clearTimeout(timer);
      if (!rows.length) await lookup();
      if (rows.length) pick(active >= 0 ? active : 0);
    } else if (e.key === 'Escape') {
      close();
    }
  });
  input.addEventListener('blur', () => setTimeout(close, 150));
  return { input, list, status, lookup, close };
}
