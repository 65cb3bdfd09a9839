// The library: files kept for later, saved from received tasks; listing, saving, sharing and deleting them.

import { el, clear, formatBytes, formatTime } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, errorNode } from '../api.js';
import { openPreview } from '../preview.js';

addTexts({
  en: {
    'library.title': 'Library',
    'library.mine': 'My files',
    'library.none': 'Your library is empty. Save a received file here to keep it.',
    'library.name': 'Name',
    'library.size': 'Size',
    'library.saved': 'Saved',
    'library.actions': 'Actions',
    'library.delete': 'Delete {name}',
    'library.confirmDelete': 'Really delete {name}',
    'library.deleted': '{name} is deleted from the library.',
    'library.share': 'Share {name}',
    'library.preview': 'Preview {name}',
    'library.fromTasks': 'Save a received file',
    'library.noReceived': 'No received files can be saved.',
    'library.save': 'Save {name} to the library',
    'library.savedOne': '{name} is saved to the library.',
    'library.already': '{name} is already in the library.',
    'library.from': 'from {who}',
  },
  zh: {
    'library.title': '文件库',
    'library.mine': '我的文件',
    'library.none': '文件库是空的。可以把收到的文件保存到这里。',
    'library.name': '名称',
    'library.size': '大小',
    'library.saved': '保存时间',
    'library.actions': '操作',
    'library.delete': '删除 {name}',
    'library.confirmDelete': '确认删除 {name}',
    'library.deleted': '{name} 已从文件库删除。',
    'library.share': '分享 {name}',
    'library.preview': '预览 {name}',
    'library.fromTasks': '保存收到的文件',
    'library.noReceived': '没有可以保存的收到的文件。',
    'library.save': '将 {name} 保存到文件库',
    'library.savedOne': '{name} 已保存到文件库。',
    'library.already': '{name} 已在文件库中。',
    'library.from': '来自 {who}',
  },
});

async function renderFiles(list, ctx, previewArea) {
  let page;
  try {
    page = await api('/api/v2/files/library-files/search-vyrn-file-store-service-file-srh', { pageRow: 100 });
  } catch (e) {
    clear(list).appendChild(errorNode(e));
    return;
  }
  clear(list);
  const rows = (page && page.rows) || [];
  if (!rows.length) { list.appendChild(el('p', { class: 'empty' }, t('library.none'))); return; }
  const tbody = el('tbody');
  for (const f of rows) {
    const id = f.fileId || f.id;
    const name = f.name || id;
    let armed = false;
    const del = el('button', {
      type: 'button', class: 'danger',
      'on:click': async (e) => {
        const button = e.currentTarget;
        // The first press asks again: a deleted library file does not come back.
        if (!armed) {
          armed = true;
          button.textContent = t('library.confirmDelete', { name });
          button.focus();
          return;
        }
        button.disabled = true;
        try {
          await api('/api/v2/files/library-files/delete', { fileId: id });
          ctx.toast(t('library.deleted', { name }));
          await renderFiles(list, ctx, previewArea);
        } catch (err) {
          button.disabled = false;
          button.after(errorNode(err));
        }
      },
    }, t('library.delete', { name }));
    tbody.appendChild(el('tr', { 'data-file-id': id },
      el('td', {}, name),
      el('td', {}, formatBytes(Number(f.size))),
      el('td', {}, formatTime(f.createdAt)),
      el('td', { class: 'actions' },
        el('button', { type: 'button', class: 'secondary', 'on:click': () => openPreview(previewArea, { sourceType: 'library', fileId: id, fileName: name }) },
          t('library.preview', { name })), ' ',
        el('a', { href: `#/shares/new/library/${encodeURIComponent(id)}`, class: 'button secondary' }, t('library.share', { name })), ' ',
        del)));
  }
  list.appendChild(el('table', { class: 'table' },
    el('thead', {}, el('tr', {},
      el('th', { scope: 'col' }, t('library.name')),
      el('th', { scope: 'col' }, t('library.size')),
      el('th', { scope: 'col' }, t('library.saved')),
      el('th', { scope: 'col' }, t('library.actions')))),
    tbody));
}

async function renderReceived(box, ctx, refreshFiles) {
  let page;
  try {
    page = await api('/api/v2/transfers/inbound-transfers/search', { pageRow: 50 });
  } catch (e) {
    clear(box).appendChild(errorNode(e));
    return;
  }
  clear(box);
  const items = [];
  for (const task of (page && page.rows) || []) {
    for (const f of task.fileList || []) {
      if (f.status && f.status !== 'F') continue;
      items.push({ task, f });
    }
  }
  if (!items.length) { box.appendChild(el('p', { class: 'empty' }, t('library.noReceived'))); return; }
  const ul = el('ul', { class: 'files' });
  for (const { task, f } of items) {
    const name = f.name || f.fileName || f.fileId;
    const out = el('span', { class: 'save-status' });
    ul.appendChild(el('li', {},
      el('span', { class: 'file-name' }, name), ' ',
      el('span', { class: 'small' }, formatBytes(Number(f.size)), ' · ', t('library.from', { who: task.srcDisplayText || task.srcUsername || task.src || '' })), ' ',
      el('button', {
        type: 'button', class: 'secondary',
        'on:click': async (e) => {
          const button = e.currentTarget;
          button.disabled = true;
          clear(out);
          try {
            const saved = await api('/api/v2/files/library-files/save-from-task', { taskId: task.taskId, fileId: f.fileId });
            out.appendChild(el('span', { role: 'status' }, t(saved && saved.existing ? 'library.already' : 'library.savedOne', { name })));
            await refreshFiles();
          } catch (err) {
            out.appendChild(errorNode(err));
          } finally {
            button.disabled = false;
          }
        },
      }, t('library.save', { name })), ' ', out));
  }
  box.appendChild(ul);
}

export default {
  id: 'library',
  nav: 'nav.library',
  async render(root, ctx) {
    const list = el('div', { class: 'list' }, el('p', { class: 'muted' }, t('common.loading')));
    const received = el('div', { class: 'list' }, el('p', { class: 'muted' }, t('common.loading')));
    const previewArea = el('div', { class: 'preview-area' });
    root.appendChild(el('section', { class: 'screen library' },
      el('h1', {}, t('library.title')),
      el('h2', {}, t('library.mine')), list, previewArea,
      el('h2', {}, t('library.fromTasks')), received));
    const refreshFiles = () => renderFiles(list, ctx, previewArea);
    await Promise.all([refreshFiles(), renderReceived(received, ctx, refreshFiles)]);
  },
};
