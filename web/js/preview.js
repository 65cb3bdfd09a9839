// Shows a file the server can render (images, PDF, text; Office documents as the server's PDF of them) inside a
// container. The resource is fetched with the session's header and shown from a blob, so the file's bytes never
// run as a page of this origin and nothing leaves the page's memory but the one file being looked at.

import { el, clear } from './dom.js';
import { t, addTexts } from './i18n.js';
import { api, authHeaders, ApiError, errorFromAnswer, errorNode } from './api.js';

addTexts({
  en: {
    'preview.title': 'Preview of {name}',
    'preview.loading': 'Preparing the preview…',
    'preview.close': 'Close preview',
    'preview.openTab': 'Open in a new tab',
    'preview.waitGaveUp': 'The preview is still being prepared. Try again in a minute.',
    'preview.reason.unsupported_preview': 'This kind of file has no preview. Download it instead.',
    'preview.reason.conversion_pending': 'The server is converting the document; the preview follows shortly.',
    'preview.reason.decrypt_pending': 'The server is preparing a readable copy; the preview follows shortly.',
    'preview.reason.preview_too_large': 'The file is too large to preview. Download it instead.',
    'preview.reason.virus_scan_unavailable': 'The file has not been cleared by the virus scan yet.',
    'preview.reason.office_preview_unavailable': 'Office previews are not set up on this server.',
    'preview.reason.history_unscanned': 'The virus scan has no record for this copy of the file, so it is not shown.',
    'preview.reason.other': 'No preview is available for this file right now.',
    'preview.pdfFrame': 'PDF preview of {name}',
  },
  zh: {
    'preview.title': '{name} 的预览',
    'preview.loading': '正在准备预览…',
    'preview.close': '关闭预览',
    'preview.openTab': '在新标签页中打开',
    'preview.waitGaveUp': '预览仍在准备中，请一分钟后再试。',
    'preview.reason.unsupported_preview': '此类文件不支持预览，请下载查看。',
    'preview.reason.conversion_pending': '服务器正在转换文档，预览稍后可用。',
    'preview.reason.decrypt_pending': '服务器正在准备可读副本，预览稍后可用。',
    'preview.reason.preview_too_large': '文件过大，无法预览，请下载查看。',
    'preview.reason.virus_scan_unavailable': '该文件尚未通过病毒扫描。',
    'preview.reason.office_preview_unavailable': '此服务器未配置 Office 文档预览。',
    'preview.reason.history_unscanned': '此文件副本没有病毒扫描记录，因此不予显示。',
    'preview.reason.other': '此文件暂时无法预览。',
    'preview.pdfFrame': '{name} 的 PDF 预览',
  },
});

const WAITING_REASONS = new Set(['conversion_pending', 'decrypt_pending', 'plain_copy_preparing', 'preview_not_ready']);
const POLL_MS = 1500;
const POLL_LIMIT = 80;

function reasonText(reason) {
  const key = `preview.reason.${reason}`;
  const s = t(key);
  return s === key ? t('preview.reason.other') : s;
}

// The route and body that open the preview of one source.
export function previewRequest(opts) {
  if (opts.requestId) {
    return { path: '/api/v2/approvals/approval-files/preview', body: { requestId: opts.requestId, fileId: opts.fileId } };
  }
  if (opts.public) {
    return {
      path: '/api/public/v2/file-access/preview/open',
      body: { sourceType: opts.sourceType || 'task', policyId: opts.policyId, fileId: opts.fileId, grantId: opts.grantId },
    };
  }
  const body = { sourceType: opts.sourceType || 'task', fileId: opts.fileId };
  if (opts.taskId) body.taskId = opts.taskId;
  return { path: '/api/v2/file-access/preview/open', body };
}

async function fetchResource(url, isPublic) {
  const res = await fetch(url, { headers: isPublic ? {} : authHeaders(), credentials: 'same-origin' });
  if (!res.ok) {
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    throw errorFromAnswer(res.status, body, res.headers);
  }
  return res.blob();
}

const openUrls = new WeakMap();

function release(container) {
  const url = openUrls.get(container);
  if (url) URL.revokeObjectURL(url);
  openUrls.delete(container);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A modal dialog for a preview asked for without a place of its own; it goes away when closed.
function dialogContainer(opts) {
  const dialog = el('dialog', { class: 'preview-dialog' });
  const box = el('div');
  dialog.appendChild(box);
  dialog.addEventListener('close', () => { release(box); dialog.remove(); });
  document.body.appendChild(dialog);
  dialog.showModal();
  const onClose = opts.onClose;
  return { box, opts: { ...opts, onClose: () => { if (dialog.open) dialog.close(); if (onClose) onClose(); } } };
}

// openPreview(container, {sourceType, taskId, fileId, fileName, requestId, public, policyId, grantId, onClose})
// fills container with the preview (or words saying why there is none) and answers the open reply;
// openPreview({...}) alone shows it in a modal dialog.
export async function openPreview(container, opts = {}) {
  if (!(container instanceof Node)) {
    const made = dialogContainer(container || {});
    container = made.box;
    opts = made.opts;
  }
  release(container);
  clear(container);
  const name = opts.fileName || opts.name || opts.fileId || '';
  const body = el('div', { class: 'preview-body' }, el('p', { class: 'muted', role: 'status' }, t('preview.loading')));
  const closeButton = el('button', {
    type: 'button', class: 'secondary',
    'on:click': () => { release(container); clear(container); if (opts.onClose) opts.onClose(); },
  }, t('preview.close'));
  const panel = el('section', { class: 'preview', 'aria-label': t('preview.title', { name }) },
    el('div', { class: 'preview-head' }, el('h3', {}, t('preview.title', { name })), closeButton),
    body);
  container.appendChild(panel);
  const { path, body: request } = previewRequest(opts);
  let reply;
  try {
    reply = await api(path, request);
    for (let i = 0; reply && reply.state !== 'ready' && i < POLL_LIMIT; i += 1) {
      const waiting = reply.state === 'processing' || WAITING_REASONS.has(reply.reason);
      if (!waiting || !container.isConnected) break;
      await sleep(POLL_MS);
      reply = await api(path, request);
    }
  } catch (e) {
    clear(body);
    body.appendChild(errorNode(e));
    return null;
  }
  clear(body);
  if (!reply || reply.state !== 'ready' || !reply.resourceUrl) {
    const waiting = reply && (reply.state === 'processing' || WAITING_REASONS.has(reply.reason));
    body.appendChild(el('p', { class: 'notice', role: 'status' },
      waiting ? t('preview.waitGaveUp') : reasonText(reply && reply.reason)));
    return reply;
  }
  const shownName = reply.fileName || name;
  let blob;
  try {
    blob = await fetchResource(reply.resourceUrl, Boolean(opts.public));
  } catch (e) {
    body.appendChild(e instanceof ApiError ? errorNode(e) : el('p', { class: 'error', role: 'alert' }, String(e)));
    return reply;
  }
  const kind = reply.viewerType || reply.previewType || '';
  if (kind === 'text') {
    body.appendChild(el('pre', { class: 'preview-text', tabindex: '0' }, await blob.text()));
    return reply;
  }
  const typed = kind === 'pdf' ? new Blob([blob], { type: 'application/pdf' }) : blob;
  const url = URL.createObjectURL(typed);
  openUrls.set(container, url);
  if (kind === 'image') {
    body.appendChild(el('img', { class: 'preview-image', src: url, alt: shownName }));
  } else {
    body.appendChild(el('iframe', { class: 'preview-frame', src: url, title: t('preview.pdfFrame', { name: shownName }) }));
  }
  body.appendChild(el('p', {}, el('a', { href: url, target: '_blank', rel: 'noopener' }, t('preview.openTab'))));
  return reply;
}
