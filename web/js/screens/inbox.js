// Inbox: the tasks sent to this user. Each file downloads by a navigation to the byte route (the browser streams
// it to disk under the route's own sandbox policy; the page never holds the file), after the server has prepared
// its plain copy.

import { el, clear, formatBytes, formatTime } from '../dom.js';
import { t, addTexts, hasText } from '../i18n.js';
import { api, session, errorNode, errorText, ApiError } from '../api.js';
import { taskStatusText, fileStatusText, fileReason, blockedReason, partyText } from '../words.js';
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
    'inbox.never.E': 'This send failed: its files will never be downloadable.',
    'inbox.never.C': 'The sender cancelled this send: its files will never be downloadable.',
    'inbox.never.rejected': 'The approver rejected this send: its files will never be downloadable.',
    'inbox.why': 'Why: {words}',
    'inbox.more': 'More',
    'err.state_conflict.awaiting_approval': 'This file is waiting for approval.',
    'err.state_conflict.task_closed': 'This task is closed (cancelled, failed or refused): the file can no longer be downloaded.',
    'err.extract_code_required': 'This file is shared with an extract code; ask the sender for it.',
    'inbox.refused.extract_code_required': 'The sender shared this file with an extract code, and the code applies to your download too. Enter the code the sender gave you.',
    'inbox.refused.extract_pending_approval': 'The sender has shared this file, and the share waits for its approval: the file downloads again once the share is decided.',
    'inbox.refused.extract_rejected': 'A share of this file was refused by its approver, and the refusal applies to your download too. Ask the sender to share it again or to withdraw the share.',
    'inbox.refused.policy_revoked': 'The sender withdrew a share of this file, which also stops its download here. Ask the sender.',
    'inbox.refused.policy_expired': 'The sender’s share of this file has expired, which also stops its download here. Ask the sender.',
    'inbox.refused.preview_only_download_denied': 'The sender allows this file to be previewed only, not downloaded.',
    'inbox.refused.extract_count_exhausted': 'This file has been downloaded as many times as its share allows.',
    'inbox.code': 'Extract code for {name}',
    'inbox.unlock': 'Unlock and download',
    'inbox.wrongCode': 'The extract code is wrong. Check it with the sender.',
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
    'inbox.never.E': '此次发送已失败，其中的文件永远无法下载。',
    'inbox.never.C': '发送人已取消此次发送，其中的文件永远无法下载。',
    'inbox.never.rejected': '审批人驳回了此次发送，其中的文件永远无法下载。',
    'inbox.why': '原因：{words}',
    'inbox.more': '更多',
    'err.state_conflict.awaiting_approval': '此文件正在等待审批。',
    'err.state_conflict.task_closed': '该任务已关闭（已取消、已失败或审批未通过），文件无法再下载。',
    'err.extract_code_required': '此文件以提取码分享，请向发送人索取。',
    'inbox.refused.extract_code_required': '发送人以提取码分享了此文件，您的下载同样需要提取码。请输入发送人给您的提取码。',
    'inbox.refused.extract_pending_approval': '发送人分享了此文件，分享正在等待审批：审批有结果后即可再次下载。',
    'inbox.refused.extract_rejected': '此文件的分享被审批人驳回，您的下载同样受限。请发送人重新分享或撤销该分享。',
    'inbox.refused.policy_revoked': '发送人已撤销此文件的分享，此处的下载也随之停止。请联系发送人。',
    'inbox.refused.policy_expired': '发送人对此文件的分享已过期，此处的下载也随之停止。请联系发送人。',
    'inbox.refused.preview_only_download_denied': '发送人只允许预览此文件，不允许下载。',
    'inbox.refused.extract_count_exhausted': '此文件的下载次数已达到分享允许的上限。',
    'inbox.code': '{name} 的提取码',
    'inbox.unlock': '验证并下载',
    'inbox.wrongCode': '提取码错误，请向发送人核对。',
  },
});

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Why a task that is not ready cannot be downloaded: a task that failed, was cancelled or was rejected never will
// be, and says why where the server gave a reason; any other is on its way.
function notReadyEnded(row) {
  if (row.status === 'E' || row.status === 'C') return row.status;
  return row.status === 'W' && row.approvalStatus === 'rejected' ? 'rejected' : '';
}

function notReadyNotice(row) {
  const ended = notReadyEnded(row);
  if (!ended) return el('p', { class: 'muted' }, t('inbox.notYet', { state: taskStatusText(row) }));
  // A file's own reason is told beside the file.
  const reason = row.status === 'E' ? blockedReason(row.errorCode || row.failureReason) : null;
  return el('div', { class: 'notice' },
    el('p', {}, t(`inbox.never.${ended}`)),
    reason ? el('p', {}, t('inbox.why', { words: reason.words })) : null);
}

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
  // The navigation carries the single-use ticket of this one file, never the sign-in token. Refused at the last
  // step (a share of the file that asks for its code), there is nothing to navigate to.
  if (!auth.ticketUrl) {
    const prep = auth.preparation || {};
    const code = auth.reasonCode || prep.reasonCode || 'download_not_ready';
    const status = auth.reasonCode || prep.reasonCode ? 403 : 409;
    throw new ApiError({ status, code, retryable: Boolean(auth.retryable || prep.retryable), body: auth });
  }
  const a = el('a', { href: auth.ticketUrl, download: name || '', class: 'visually-hidden' });
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// A refusal of a download in the inbox's own words where a share of the file decides it, else the general ones.
function downloadError(err) {
  const code = err instanceof ApiError ? err.code : '';
  if (!code || !hasText(`inbox.refused.${code}`)) return errorNode(err);
  return el('div', { class: 'error', role: 'alert' },
    el('span', { class: 'error-words' }, t(`inbox.refused.${code}`)),
    el('small', { class: 'error-code' }, t('common.errorCode', { code })));
}

// A file under a share with an extract code downloads for its recipient too once the session has proved the code:
// the box asks for it, the server checks it and keeps the grant for this session, and the download starts again.
function codeBox(row, f, fileStatus) {
  const input = el('input', { type: 'text', autocomplete: 'off', required: true, class: 'extract-code' });
  const id = `code-${row.taskId}-${f.fileId}`;
  input.id = id;
  const status = el('div', { class: 'code-status' });
  return el('form', {
    class: 'row code-box',
    'on:submit': async (e) => {
      e.preventDefault();
      const button = e.currentTarget.querySelector('button');
      button.disabled = true;
      clear(status);
      try {
        await api('/api/v2/file-access/task-download/authorize',
          { taskId: row.taskId, fileId: f.fileId, extractCode: input.value.trim() });
        await downloadTaskFile(row.taskId, f.fileId, f.name);
        clear(fileStatus).appendChild(el('span', {}, t('inbox.started', { name: f.name })));
      } catch (err) {
        button.disabled = false;
        if (err instanceof ApiError && err.code === 'extract_code_required') {
          status.appendChild(el('p', { class: 'error', role: 'alert' }, t('inbox.wrongCode')));
        } else {
          status.appendChild(downloadError(err));
        }
      }
    },
  },
  el('label', { for: id }, t('inbox.code', { name: f.name })), input,
  el('button', { type: 'submit' }, t('inbox.unlock')), status);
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
              clear(fileStatus).appendChild(downloadError(err));
              if (detailKey && t(detailKey) !== detailKey) fileStatus.appendChild(el('p', {}, t(detailKey)));
              if (err instanceof ApiError && err.code === 'extract_code_required') {
                fileStatus.appendChild(codeBox(row, f, fileStatus));
              }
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
        el('span', { class: `badge ${ready ? 'good' : (notReadyEnded(row) ? 'bad' : 'warn')}` }, taskStatusText(row))),
      el('div', { class: 'row muted' },
        el('span', {}, t('inbox.from', {
          who: partyText(row.srcDisplayText || row.srcUsername || row.src || '', row.srcNode,
            (session() && session().nodeId) || row.dstNode),
        })),
        el('span', { class: 'opt' }, formatTime(row.arrivedAt || row.createdAt))),
      ready ? null : notReadyNotice(row),
      files);
  }, t('inbox.more'));
}

export default { id: 'inbox', nav: 'nav.inbox', render };
export { errorText };
