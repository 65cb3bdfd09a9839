// Outbox: the sender's tasks, newest first, with their state in words; each opens its detail.

import { el, formatBytes, formatTime } from '../dom.js';
import { t, tn, addTexts } from '../i18n.js';
import { taskStatusText, fileReason, partyText, recipientText } from '../words.js';
import { session } from '../api.js';
import { pagedList } from '../paged.js';

addTexts({
  en: {
    'outbox.title': 'Outbox',
    'outbox.to': 'To {who}',
    'outbox.open': 'Details of {subject}',
    'outbox.files': '{n} files, {size}',
    'outbox.files.one': '{n} file, {size}',
    'outbox.more': 'More',
    'outbox.blocked': 'Needs attention',
  },
  zh: {
    'outbox.title': '发件箱',
    'outbox.to': '发给 {who}',
    'outbox.open': '{subject} 的详情',
    'outbox.files': '{n} 个文件，{size}',
    'outbox.files.one': '{n} 个文件，{size}',
    'outbox.more': '更多',
    'outbox.blocked': '需要处理',
  },
});

export function recipientsText(row) {
  const home = (session() && session().nodeId) || row.srcNode;
  const list = (row.recipients || []).filter((r) => r.displayText || r.username || r.dstAddress).map(recipientText);
  return list.length ? list.join(', ') : partyText(row.dstDisplayText || row.dst || '', row.dstNode, home);
}

export function statusBadge(row) {
  const kind = row.status === 'F' ? 'good' : (row.status === 'E' || row.approvalStatus === 'rejected' ? 'bad'
    : (row.status === 'C' ? '' : 'warn'));
  return el('span', { class: `badge ${kind}` }, taskStatusText(row));
}

async function render(root, ctx) {
  root.appendChild(el('div', { class: 'row' },
    el('h1', { class: 'grow' }, t('outbox.title')),
    el('button', { type: 'button', class: 'secondary', 'on:click': () => ctx.go('outbox') }, t('common.refresh'))));
  await pagedList(root, '/api/v2/transfers/outbound-transfers/search', (row) => {
    const subject = row.subject || row.taskId;
    const blocked = (row.fileList || []).some((f) => fileReason(f) && f.status === 'E') || row.status === 'E';
    return el('li', {},
      el('div', { class: 'row' },
        el('a', { class: 'grow', href: `#/task/${encodeURIComponent(row.taskId)}`, 'aria-label': t('outbox.open', { subject }) },
          el('strong', {}, subject)),
        statusBadge(row),
        blocked ? el('span', { class: 'badge bad' }, t('outbox.blocked')) : null),
      el('div', { class: 'row muted' },
        el('span', {}, t('outbox.to', { who: recipientsText(row) })),
        el('span', {}, tn('outbox.files', row.fileCnt || (row.fileList || []).length, { size: formatBytes(Number(row.totalSize) || 0) })),
        el('span', { class: 'opt' }, formatTime(row.createdAt))));
  }, t('outbox.more'));
}

export default { id: 'outbox', nav: 'nav.outbox', render };
