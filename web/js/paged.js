// A search route read page by page into a list: a status line that says it is loading, the error in words or that
// there is nothing, one element per row from renderRow, and a "More" button while the route has further pages.

import { el, clear } from './dom.js';
import { t } from './i18n.js';
import { api, errorNode } from './api.js';

export function pagedList(root, path, renderRow, moreText, pageRow = 25) {
  const status = el('div', { 'aria-live': 'polite' }, t('common.loading'));
  const list = el('ul', { class: 'list' });
  let page = 0;
  const more = el('button', { type: 'button', class: 'secondary', hidden: true, 'on:click': () => { page += 1; load(); } }, moreText);
  root.appendChild(status);
  root.appendChild(list);
  root.appendChild(more);
  async function load() {
    let data;
    try {
      data = await api(path, { pageIdx: page, pageRow });
    } catch (err) {
      clear(status).appendChild(errorNode(err));
      return;
    }
    clear(status);
    const rows = (data && data.rows) || [];
    if (!rows.length && page === 0) status.appendChild(el('p', { class: 'muted' }, t('common.none')));
    for (const row of rows) list.appendChild(renderRow(row));
    more.hidden = !(data && data.pageCnt > page + 1);
  }
  return load();
}
