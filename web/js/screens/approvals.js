// The approver's screen: the requests waiting for a decision, each with Approve and Reject and a comment, and one
// request's detail with its levels and files (previewed where the server can).

import { el, clear, field, formatBytes, formatTime } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, session, errorNode, ApiError } from '../api.js';
import { openPreview } from '../preview.js';
import { partyText, recipientText } from '../words.js';

addTexts({
  en: {
    'approvals.title': 'Approvals',
    'approvals.pending': 'Waiting for me',
    'approvals.all': 'All requests',
    'approvals.none': 'No requests are waiting for a decision.',
    'approvals.noneAll': 'There are no requests.',
    'approvals.subject': 'Request',
    'approvals.from': 'From',
    'approvals.to': 'To',
    'approvals.files': 'Files',
    'approvals.state': 'State',
    'approvals.created': 'Submitted',
    'approvals.actions': 'Decision',
    'approvals.comment': 'Comment',
    'approvals.approve': 'Approve',
    'approvals.reject': 'Reject',
    'approvals.details': 'Details',
    'approvals.approved': 'Approved: {subject}',
    'approvals.rejected': 'Rejected: {subject}',
    'approvals.levels': 'Approval levels',
    'approvals.level': 'Level {n}',
    'approvals.preview': 'Preview {name}',
    'approvals.noFiles': 'This request has no files.',
    'approvals.notYours': 'This request is not waiting for your decision.',
    'approvals.type.task.send': 'Send of files',
    'approvals.type.file.outbound_policy': 'Share with an extract code',
    'approvals.type.file.extract': 'Share of library files',
    'approvals.share': 'Share of {file} from “{task}”',
    'approvals.shareNoSubject': 'Share of {file}',
    'approvals.status.pending': 'Waiting for approval',
    'approvals.status.approved': 'Approved',
    'approvals.status.rejected': 'Rejected',
    'approvals.status.canceled': 'Withdrawn',
    'approvals.status.awaiting_files': 'Waiting for the files',
    'approvals.decidedBy': '{who}, {when}',
    'approvals.task': 'Task',
    'approvals.notApprover': 'Requests show here for approvers. Your account does not hold the Approver role.',
  },
  zh: {
    'approvals.title': '审批',
    'approvals.pending': '待我审批',
    'approvals.all': '全部申请',
    'approvals.none': '没有等待审批的申请。',
    'approvals.noneAll': '没有申请。',
    'approvals.subject': '申请',
    'approvals.from': '申请人',
    'approvals.to': '接收人',
    'approvals.files': '文件',
    'approvals.state': '状态',
    'approvals.created': '提交时间',
    'approvals.actions': '审批',
    'approvals.comment': '审批意见',
    'approvals.approve': '同意',
    'approvals.reject': '驳回',
    'approvals.details': '详情',
    'approvals.approved': '已同意：{subject}',
    'approvals.rejected': '已驳回：{subject}',
    'approvals.levels': '审批层级',
    'approvals.level': '第 {n} 级',
    'approvals.preview': '预览 {name}',
    'approvals.noFiles': '此申请没有文件。',
    'approvals.notYours': '此申请不在等待您的审批。',
    'approvals.type.task.send': '文件发送',
    'approvals.type.file.outbound_policy': '提取码分享',
    'approvals.type.file.extract': '文件库文件分享',
    'approvals.share': '分享“{task}”中的 {file}',
    'approvals.shareNoSubject': '分享 {file}',
    'approvals.status.pending': '待审批',
    'approvals.status.approved': '已同意',
    'approvals.status.rejected': '已驳回',
    'approvals.status.canceled': '已撤回',
    'approvals.status.awaiting_files': '等待文件',
    'approvals.decidedBy': '{who}，{when}',
    'approvals.task': '任务',
    'approvals.notApprover': '审批申请只对审批员显示。您的账号没有审批员角色。',
  },
});

// The four-eyes rule: the approver's account was made or changed by the requester lately.
addTexts({
  en: {
    'err.approval_self_provenance': 'You cannot approve this request: its sender created or changed your account lately. Another approver must decide, or the tenant administrator can hand the request to one.',
  },
  zh: {
    'err.approval_self_provenance': '您不能审批此申请：申请人最近创建或变更过您的账号。请由其他审批员审批，或由租户管理员将申请转交他人。',
  },
});

function statusText(status) {
  const key = `approvals.status.${status}`;
  const s = t(key);
  return s === key ? String(status || '') : s;
}

function typeText(type) {
  const key = `approvals.type.${type}`;
  const s = t(key);
  return s === key ? String(type || '') : s;
}

// The files a request is about, as {fileId, name, size}: a send's own files, a library share's files, or the one
// file of a task share.
export function requestFiles(req) {
  const payload = req.payload || {};
  if (Array.isArray(req.originalFiles) && req.originalFiles.length) return req.originalFiles.map(fileOf);
  if (Array.isArray(payload.files) && payload.files.length) return payload.files.map(fileOf);
  if (Array.isArray(payload.sharedFiles) && payload.sharedFiles.length) return payload.sharedFiles.map(fileOf);
  if (Array.isArray(payload.fileIds) && payload.fileIds.length) {
    const names = Array.isArray(payload.fileNames) ? payload.fileNames : [];
    return payload.fileIds.map((id, i) => ({ fileId: id, name: names[i] || id }));
  }
  const rows = (req.outboundPolicy && Array.isArray(req.outboundPolicy.rows)) ? req.outboundPolicy.rows : [];
  return rows.map(fileOf);
}

function fileOf(f) {
  return { fileId: f.fileId || f.id, name: f.name || f.fileName || f.fileId || f.id, size: f.size };
}

// The server previews the files of sends and of library shares for their approvers.
function previewable(req) {
  return req.approvalType === 'task.send' || req.approvalType === 'file.extract';
}

function subjectOf(req) {
  const payload = req.payload || {};
  if (payload.subject) return payload.subject;
  if (req.approvalType === 'file.outbound_policy') {
    // A share of a task's file by the file's name and the task's subject; requests made before those were kept
    // fall back on the ids.
    const names = requestFiles(req).map((f) => f.name).filter(Boolean);
    const file = names.length ? names.join(', ') : (payload.fileId || '');
    const task = payload.taskSubject || payload.taskId || '';
    return task ? t('approvals.share', { file, task }) : t('approvals.shareNoSubject', { file });
  }
  const files = requestFiles(req);
  return files.length ? files.map((f) => f.name).join(', ') : typeText(req.approvalType);
}

// The task a request is about: its subject where the request keeps it, else its id; a library share has none.
function taskFact(payload) {
  if (payload.taskSubject) return [el('dt', {}, t('approvals.task')), el('dd', {}, payload.taskSubject)];
  if (!payload.taskId || payload.taskId === '__library__') return null;
  return [el('dt', {}, t('approvals.task')), el('dd', { class: 'mono' }, payload.taskId)];
}

function recipientsOf(req) {
  const payload = req.payload || {};
  const home = (session() && session().nodeId) || payload.srcNode;
  if (Array.isArray(payload.recipients) && payload.recipients.length) {
    return payload.recipients.map(recipientText).join(', ');
  }
  return partyText(payload.dstDisplayText || payload.dst || '', payload.dstNode, home);
}

function canDecide(req) {
  const actions = Array.isArray(req.actions) ? req.actions : [];
  return req.status === 'pending' && (actions.includes('approve') || actions.includes('reject'));
}

// The comment box and the two buttons; after a decision onDone runs.
function decisionControls(req, ctx, onDone) {
  const comment = el('input', { type: 'text', class: 'comment', autocomplete: 'off' });
  const status = el('div', { class: 'decision-status' });
  const subject = subjectOf(req);
  const decide = async (verb, button) => {
    clear(status);
    button.disabled = true;
    try {
      await api(`/api/v2/approvals/approval-requests/${verb}`, { requestId: req.requestId || req.id, comment: comment.value });
      ctx.toast(t(verb === 'approve' ? 'approvals.approved' : 'approvals.rejected', { subject }));
      await onDone();
    } catch (e) {
      button.disabled = false;
      status.appendChild(errorNode(e));
    }
  };
  const actions = Array.isArray(req.actions) ? req.actions : [];
  const approve = el('button', { type: 'button', 'on:click': (e) => decide('approve', e.currentTarget) }, t('approvals.approve'));
  const reject = el('button', { type: 'button', class: 'danger', 'on:click': (e) => decide('reject', e.currentTarget) },
    t('approvals.reject'));
  return el('div', { class: 'decision' },
    field(t('approvals.comment'), comment),
    el('div', { class: 'buttons' }, actions.includes('approve') ? approve : null, actions.includes('reject') ? reject : null),
    status);
}

async function renderList(root, ctx) {
  const showAll = ctx.query && ctx.query.get('view') === 'all';
  const list = el('div', { class: 'list' }, el('p', { class: 'muted' }, t('common.loading')));
  const tabs = el('nav', { class: 'tabs', 'aria-label': t('approvals.title') },
    el('a', { href: '#/approvals', 'aria-current': showAll ? null : 'page', class: showAll ? '' : 'active' }, t('approvals.pending')),
    el('a', { href: '#/approvals?view=all', 'aria-current': showAll ? 'page' : null, class: showAll ? 'active' : '' }, t('approvals.all')));
  const refresh = el('button', { type: 'button', class: 'secondary', 'on:click': () => load() }, t('common.refresh'));
  root.appendChild(el('section', { class: 'screen approvals' },
    el('div', { class: 'screen-head' }, el('h1', {}, t('approvals.title')), refresh),
    tabs, list));

  async function load() {
    let page;
    try {
      page = await api('/api/v2/approvals/approval-requests/search', showAll ? { pageRow: 50 } : { status: 'pending', pageRow: 50 });
    } catch (e) {
      const notApprover = e instanceof ApiError && e.status === 403 && e.code === 'permission_denied';
      clear(list).appendChild(notApprover ? el('p', { class: 'notice' }, t('approvals.notApprover')) : errorNode(e));
      return;
    }
    if (!ctx.isCurrent()) return;
    clear(list);
    // A request of several levels stays pending after this approver's level is decided, waiting for the next
    // level's approver: it is no longer waiting for this one, so only the requests this account can decide are
    // listed as waiting for it (all of them stay under "All requests").
    const rows = ((page && page.rows) || []).filter((req) => showAll || canDecide(req));
    if (!rows.length) {
      list.appendChild(el('p', { class: 'empty' }, t(showAll ? 'approvals.noneAll' : 'approvals.none')));
      return;
    }
    const table = el('table', { class: 'table' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col' }, t('approvals.subject')),
        el('th', { scope: 'col' }, t('approvals.from')),
        el('th', { scope: 'col' }, t('approvals.files')),
        el('th', { scope: 'col' }, t('approvals.state')),
        el('th', { scope: 'col' }, t('approvals.actions')))));
    const tbody = el('tbody');
    for (const req of rows) {
      const id = req.requestId || req.id;
      const files = requestFiles(req);
      tbody.appendChild(el('tr', { 'data-request-id': id },
        el('td', {},
          el('a', { href: `#/approvals/${encodeURIComponent(id)}` }, subjectOf(req)),
          el('div', { class: 'small' }, typeText(req.approvalType), ' · ', formatTime(req.createdAt)),
          recipientsOf(req) ? el('div', { class: 'small' }, t('approvals.to'), ': ', recipientsOf(req)) : null),
        el('td', {}, req.requesterDisplayText || req.requesterUsername || ''),
        el('td', {}, files.map((f) => el('div', {}, f.name, f.size !== undefined ? ` (${formatBytes(Number(f.size))})` : ''))),
        el('td', {}, statusText(req.status)),
        el('td', {}, canDecide(req) ? decisionControls(req, ctx, load) : null)));
    }
    table.appendChild(tbody);
    list.appendChild(table);
  }
  await load();
}

async function renderDetail(root, ctx, requestId) {
  const box = el('section', { class: 'screen approval-detail' },
    el('p', {}, el('a', { href: '#/approvals' }, t('common.back'))),
    el('p', { class: 'muted' }, t('common.loading')));
  root.appendChild(box);
  let req;
  try {
    req = await api('/api/v2/approvals/approval-requests/read-detail', { requestId });
  } catch (e) {
    box.lastChild.replaceWith(errorNode(e));
    return;
  }
  if (!ctx.isCurrent()) return;
  box.removeChild(box.lastChild);
  const payload = req.payload || {};
  box.appendChild(el('h1', {}, subjectOf(req)));
  box.appendChild(el('dl', { class: 'facts' },
    el('dt', {}, t('approvals.state')), el('dd', {}, statusText(req.status)),
    el('dt', {}, t('approvals.from')), el('dd', {}, req.requesterDisplayText || req.requesterUsername || ''),
    recipientsOf(req) ? [el('dt', {}, t('approvals.to')), el('dd', {}, recipientsOf(req))] : null,
    el('dt', {}, t('approvals.created')), el('dd', {}, formatTime(req.createdAt)),
    taskFact(payload)));

  const steps = Array.isArray(req.steps) ? req.steps : [];
  if (steps.length) {
    const ol = el('ol', { class: 'levels', 'aria-label': t('approvals.levels') });
    steps.forEach((s, i) => {
      const decided = s.decidedAt ? t('approvals.decidedBy', { who: s.decidedByDisplayText || s.decidedByUsername, when: formatTime(s.decidedAt) }) : '';
      ol.appendChild(el('li', {},
        el('strong', {}, t('approvals.level', { n: i + 1 })), ' ',
        s.actorDisplayText || s.actorUsername || s.actorRef || s.actorType || '', ' — ', statusText(s.status),
        decided ? el('div', { class: 'small' }, decided) : null,
        s.comment ? el('div', { class: 'comment-text' }, s.comment) : null));
    });
    box.appendChild(el('h2', {}, t('approvals.levels')));
    box.appendChild(ol);
  }

  box.appendChild(el('h2', {}, t('approvals.files')));
  const files = requestFiles(req);
  const previewArea = el('div', { class: 'preview-area' });
  if (!files.length) box.appendChild(el('p', { class: 'empty' }, t('approvals.noFiles')));
  else {
    const ul = el('ul', { class: 'files' });
    for (const f of files) {
      ul.appendChild(el('li', {},
        el('span', {}, f.name), f.size !== undefined ? el('span', { class: 'small' }, ` ${formatBytes(Number(f.size))}`) : null, ' ',
        previewable(req) ? el('button', {
          type: 'button', class: 'secondary',
          'on:click': () => openPreview(previewArea, { requestId: req.requestId || req.id, fileId: f.fileId, fileName: f.name }),
        }, t('approvals.preview', { name: f.name })) : null));
    }
    box.appendChild(ul);
  }
  box.appendChild(previewArea);
  if (canDecide(req)) {
    box.appendChild(decisionControls(req, ctx, async () => { clear(root); await renderDetail(root, ctx, requestId); }));
  } else if (req.status === 'pending') {
    box.appendChild(el('p', { class: 'notice' }, t('approvals.notYours')));
  }
}

export default {
  id: 'approvals',
  nav: 'nav.approvals',
  async render(root, ctx) {
    const id = ctx.params && ctx.params[0];
    if (id) await renderDetail(root, ctx, id);
    else await renderList(root, ctx);
  },
};
