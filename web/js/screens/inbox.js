// Inbox: the tasks sent to this user. Each file downloads by a navigation to the byte route (the browser streams
// it to disk under the route's own sandbox policy; the page never holds the file), after the server has prepared
// its plain copy.

import { el, clear, formatBytes } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, session, errorNode, errorText, ApiError } from '../api.js';
import { taskStatusText, fileStatusText, fileReason, partyText } from '../words.js';
import { pagedList } from '../paged.js';

addTexts({
  en: {
    'inbox.title': 'Inbox',
    'inbox.from': 'From {who}',
    'inbox.download': 'Download {name}',
    'inbox.downloadShort': 'Download',
    'inbox.preview': 'Preview {name}',
    'inbox.previewShort': 'Preview',
    'inbox.preparing': 'Preparing {name}…',
    'inbox.started': '{name}: the download has started.',
    'inbox.notYet': 'Not downloadable yet: {state}.',
    'inbox.more': 'More',
    'err.state_conflict.awaiting_approval': 'This file is waiting for approval.',
    'err.state_conflict.task_closed': 'This task is closed (cancelled, failed or refused): the file can no longer be downloaded.',
    'err.extract_code_required': 'This file is shared with an extract code; ask the sender for it.',
  },
  zh: {
    'inbox.title': '收件箱',
    'inbox.from': '来自 {who}',
    'inbox.download': '下载 {name}',
    'inbox.downloadShort': '下载',
    'inbox.preview': '预览 {name}',
    'inbox.previewShort': '预览',
    'inbox.preparing': '正在准备 {name}…',
    'inbox.started': '{name}：已开始下载。',
    'inbox.notYet': '暂不能下载：{state}。',
    'inbox.more': '更多',
    'err.state_conflict.awaiting_approval': '此文件正在等待审批。',
    'err.state_conflict.task_closed': '该任务已关闭（已取消、已失败或审批未通过），文件无法再下载。',
    'err.extract_code_required': '此文件以提取码分享，请向发送人索取。',
  },
});

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Prepares the plain copy through the download operation, then navigates to the delivery address.
export async function downloadTaskFile(taskId, fileId, name, onState) {
  const op = await api('/api/v2/file-access/task-download/operations/create', { taskId, fileId, platform: 'BROWSER' });
  let state = op;
  const key = { taskId, fileId, operationId: op.operationId, generation: op.generation };
  for (let attempt = 0; attempt < 600; attempt += 1) {
    const prep = state.preparation || {};
    if (prep.ready || state.state === 'ready') break;
    if (state.terminal || prep.terminal) {
      const code = prep.reasonCode || state.reasonCode || 'download_not_ready';
      throw new ApiError({ status: 409, code, retryable: Boolean(prep.retryable), body: state });
    }
    if (onState) onState(prep);
    await sleep(attempt < 10 ? 500 : 1500);
    state = await api('/api/v2/file-access/task-download/operations/state', key);
  }
  const auth = await api('/api/v2/file-access/task-download/operations/authorize', key);
  // The navigation carries the single-use ticket of this one file, never the sign-in token.
  if (!auth.ticketUrl) {
    const prep = auth.preparation || {};
    const code = auth.reasonCode || prep.reasonCode || 'download_not_ready';
    throw new ApiError({ status: 409, code, retryable: Boolean(auth.retryable || prep.retryable), body: auth });
  }
  const a = el('a', { href: auth.ticketUrl, download: name || '', class: 'visually-hidden' });
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// The preview in a modal dialog: Escape or its close button ends it, and the focus goes back to the button.
function openPreviewDialog(preview, opener, opts) {
  const dialog = el('dialog', { class: 'preview-dialog', 'aria-label': t('inbox.preview', { name: opts.fileName }) });
  document.body.appendChild(dialog);
  dialog.addEventListener('close', () => { dialog.remove(); if (opener && opener.isConnected) opener.focus(); });
  dialog.showModal();
  preview.openPreview(dialog, { ...opts, onClose: () => dialog.close() });
}

async function previewModule() {
  try { return await import('../preview.js'); } catch (_) { return null; }
}

async function render(root, ctx) {
  root.appendChild(el('div', { class: 'row' },
    el('h1', { class: 'grow' }, t('inbox.title')),
    el('button', { type: 'button', class: 'secondary', 'on:click': () => ctx.go('inbox') }, t('common.refresh'))));
  const preview = await previewModule();
  await pagedList(root, '/api/v2/transfers/inbound-transfers/search', (row) => {
    const ready = row.status === 'F';
    const files = el('ul', { class: 'files' });
    for (const f of row.fileList || []) {
      const fileStatus = el('div', { class: 'status', 'aria-live': 'polite' });
      const reason = fileReason(f);
      const buttons = el('span', { class: 'actions' });
      if (ready && f.status === 'F') {
        const btn = el('button', {
          type: 'button', 'aria-label': t('inbox.download', { name: f.name }),
          'on:click': async () => {
            clear(fileStatus);
            btn.disabled = true;
            fileStatus.appendChild(el('span', { class: 'muted' }, t('inbox.preparing', { name: f.name })));
            try {
              await downloadTaskFile(row.taskId, f.fileId, f.name);
              clear(fileStatus).appendChild(el('span', {}, t('inbox.started', { name: f.name })));
            } catch (err) {
              const detailKey = err instanceof ApiError && err.body && err.body.cause ? `err.${err.code}.${err.body.cause}` : '';
              clear(fileStatus).appendChild(errorNode(err));
              if (detailKey && t(detailKey) !== detailKey) fileStatus.appendChild(el('p', {}, t(detailKey)));
            } finally {
              btn.disabled = false;
            }
          },
        }, t('inbox.downloadShort'));
        buttons.appendChild(btn);
        if (preview && typeof preview.openPreview === 'function') {
          buttons.appendChild(el('button', {
            type: 'button', class: 'secondary', 'aria-label': t('inbox.preview', { name: f.name }),
            'on:click': (e) => openPreviewDialog(preview, e.currentTarget,
              { sourceType: 'task', taskId: row.taskId, fileId: f.fileId, fileName: f.name }),
          }, t('inbox.previewShort')));
        }
      }
      files.appendChild(el('li', { class: 'file-row' },
        el('div', { class: 'row' },
          el('span', { class: 'grow' }, f.name),
          el('span', { class: 'muted' }, formatBytes(Number(f.size) || 0)),
          ready ? null : el('span', { class: 'badge' }, fileStatusText(f)),
          buttons),
        reason && f.status === 'E' ? el('p', { class: 'error' }, reason.words) : null,
        fileStatus));
    }
    return el('li', {},
      el('div', { class: 'row' },
        el('strong', { class: 'grow' }, row.subject || row.taskId),
        el('span', { class: `badge ${ready ? 'good' : 'warn'}` }, taskStatusText(row))),
      el('div', { class: 'row muted' },
        el('span', {}, t('inbox.from', {
          who: partyText(row.srcDisplayText || row.srcUsername || row.src || '', row.srcNode,
            (session() && session().nodeId) || row.dstNode),
        })),
        el('span', { class: 'opt' }, row.arrivedAt || row.createdAt || '')),
      ready ? null : el('p', { class: 'muted' }, t('inbox.notYet', { state: taskStatusText(row) })),
      files);
  }, t('inbox.more'));
}

export default { id: 'inbox', nav: 'nav.inbox', render };
export { errorText };
