// Shares: a file of a task or of the library handed out with an extract code and a validity, the list of one's
// shares with their links, and revoking one. Each share waits for its own approval before the link works. The form
// offers what the server says this account may share (a received file goes through a copy in the library), asks for
// the approval note and the approvers the chosen kind of share needs, and holds the server's extract code rule.

import { el, clear, field, formatBytes, formatTime } from '../dom.js';
import { t, addTexts, hasText } from '../i18n.js';
import { api, errorNode, ApiError } from '../api.js';

addTexts({
  en: {
    'shares.title': 'Shares',
    'shares.new': 'New share',
    'shares.file': 'File to share',
    'shares.chooseFile': 'Choose a file…',
    'shares.groupSent': 'Files I sent',
    'shares.groupReceived': 'Files I received (shared from a copy in my library)',
    'shares.groupLibrary': 'My library',
    'shares.nothing': 'You have nothing to share yet. Files you sent, files you received and the files of your library can be shared once their checks are through.',
    'shares.receivedHint': 'A file you received is shared from a copy in your library: the copy is made when you create the share.',
    'shares.code': 'Extract code',
    'shares.codeHint': '{min} to {max} letters or digits; whoever has the link and the code can download.',
    'shares.generate': 'New code',
    'shares.limit': 'Downloads allowed per file',
    'shares.limitHint': '0 means no limit.',
    'shares.validDays': 'Valid for (days)',
    'shares.validDaysHint': '1 to {max} days.',
    'shares.approver': 'Approver',
    'shares.approvers': 'Approvers',
    'shares.approverHint': 'The user name of the approver who decides this share.',
    'shares.approversHint': 'The user names of {n} different approvers, separated by commas: each decides one level in turn.',
    'shares.note': 'Why you share this file',
    'shares.noteHint': 'The approvers read this before they decide.',
    'shares.create': 'Create share',
    'shares.created': 'The share is made. It works once it is approved. Give the link and the code to the recipient.',
    'shares.mine': 'My shares',
    'shares.none': 'You have not shared any file yet.',
    'shares.link': 'Link',
    'shares.copyLink': 'Copy link',
    'shares.copied': 'The link is copied.',
    'shares.copyFailed': 'The link could not be copied: select it and copy it by hand.',
    'shares.files': 'Files',
    'shares.state': 'State',
    'shares.until': 'Valid until',
    'shares.used': 'Downloads',
    'shares.revoke': 'Revoke',
    'shares.revoked': 'The share is revoked.',
    'shares.status.pending': 'Waiting for approval',
    'shares.status.approved': 'Active',
    'shares.status.rejected': 'Not approved',
    'shares.status.revoked': 'Revoked',
    'shares.status.expired': 'Expired',
    'shares.needFile': 'Choose the file to share.',
    'shares.needNote': 'Say why you share this file: the approvers read it.',
    'shares.refused.bad_extract_code': 'The extract code must be {min} to {max} letters or digits (A–Z, a–z, 0–9).',
    'shares.refused.missing_approval_note': 'Say why you share this file: the approvers read it.',
    'shares.refused.permission_denied': 'Only the sender of a task can share its files. A file you received is shared from a copy in your library.',
    'shares.refused.forbidden': 'You can share only the files of your own library.',
    'shares.refused.state_conflict': 'This task was cancelled or refused, so its files can no longer be shared.',
    'shares.refused.task_not_found': 'This task no longer exists.',
    'shares.refused.file_not_found': 'This file is no longer there.',
    'shares.refused.file_content_unavailable': 'This file is not ready yet. Try again once its checks are through.',
    'shares.refused.file_policy_content_missing': 'This file has no stored content to share.',
    'shares.refused.missing_approver': 'Name the approvers this share needs, one for each level.',
    'shares.refused.approval_invalid_approver': 'An approver you named is not an active user with the Approver role. Check the user name.',
    'shares.refused.approval_invalid_approver.named': 'An approver you named, “{name}”, is not an active user with the Approver role. Check the user name.',
    'shares.refused.approval_approver_count_mismatch': 'Name exactly one approver for each level of this share.',
    'shares.refused.approval_duplicate_approver': 'Name a different approver for each level.',
    'shares.refused.bad_policy_validity': 'A share lasts from 1 to {days} days.',
    'shares.refused.approval_exists': 'This share already waits for a decision.',
    'shares.refused.download_cache_expired': 'The received file has expired on the server and can no longer be shared.',
    'shares.refused.missing_file_ids': 'Choose the file to share.',
    'shares.refused.virus_scan_blocked': 'The virus scan blocked this file, so it cannot be shared.',
    'shares.refused.virus_signature_detected': 'The virus scan found a virus in this file, so it cannot be shared.',
    'shares.refused.file_extract_content_object_missing': 'This file has no stored content to share.',
    'shares.refused.extract_code_required': 'The sender shared this file with an extract code: download it once from your Inbox with that code, then share it.',
    'shares.refused.extract_pending_approval': 'The sender’s own share of this file waits for its approval: share it once that is decided.',
    'err.history_unscanned': 'The virus scan has no record for this library file, so it cannot be shared.',
  },
  zh: {
    'shares.title': '分享',
    'shares.new': '新建分享',
    'shares.file': '要分享的文件',
    'shares.chooseFile': '选择文件…',
    'shares.groupSent': '我发送的文件',
    'shares.groupReceived': '我收到的文件（从我文件库中的副本分享）',
    'shares.groupLibrary': '我的文件库',
    'shares.nothing': '您还没有可分享的文件。您发送的文件、收到的文件和文件库中的文件在检查完成后即可分享。',
    'shares.receivedHint': '收到的文件从您文件库中的副本分享：创建分享时会自动保存副本。',
    'shares.code': '提取码',
    'shares.codeHint': '{min} 到 {max} 位字母或数字；持有链接和提取码的人即可下载。',
    'shares.generate': '换一个',
    'shares.limit': '每个文件允许下载次数',
    'shares.limitHint': '0 表示不限次数。',
    'shares.validDays': '有效天数',
    'shares.validDaysHint': '1 到 {max} 天。',
    'shares.approver': '审批人',
    'shares.approvers': '审批人',
    'shares.approverHint': '审批此分享的审批人用户名。',
    'shares.approversHint': '{n} 位不同审批人的用户名，用逗号分隔：每人依次审批一级。',
    'shares.note': '分享理由',
    'shares.noteHint': '审批人会在审批前阅读。',
    'shares.create': '创建分享',
    'shares.created': '分享已创建，审批通过后生效。请把链接和提取码交给接收人。',
    'shares.mine': '我的分享',
    'shares.none': '您还没有分享过文件。',
    'shares.link': '链接',
    'shares.copyLink': '复制链接',
    'shares.copied': '链接已复制。',
    'shares.copyFailed': '无法复制链接，请手动选中后复制。',
    'shares.files': '文件',
    'shares.state': '状态',
    'shares.until': '有效期至',
    'shares.used': '下载次数',
    'shares.revoke': '撤销',
    'shares.revoked': '分享已撤销。',
    'shares.status.pending': '待审批',
    'shares.status.approved': '生效中',
    'shares.status.rejected': '未获批准',
    'shares.status.revoked': '已撤销',
    'shares.status.expired': '已过期',
    'shares.needFile': '请选择要分享的文件。',
    'shares.needNote': '请填写分享理由，审批人会阅读。',
    'shares.refused.bad_extract_code': '提取码须为 {min} 到 {max} 位字母或数字（A–Z、a–z、0–9）。',
    'shares.refused.missing_approval_note': '请填写分享理由，审批人会阅读。',
    'shares.refused.permission_denied': '只有任务的发送人可以分享其文件。收到的文件请从文件库中的副本分享。',
    'shares.refused.forbidden': '您只能分享自己文件库中的文件。',
    'shares.refused.state_conflict': '此任务已取消或被驳回，其文件不能再分享。',
    'shares.refused.task_not_found': '此任务已不存在。',
    'shares.refused.file_not_found': '此文件已不存在。',
    'shares.refused.file_content_unavailable': '此文件尚未就绪，请在检查完成后再试。',
    'shares.refused.file_policy_content_missing': '此文件没有可分享的已存储内容。',
    'shares.refused.missing_approver': '请按审批级数填写审批人，每级一位。',
    'shares.refused.approval_invalid_approver': '您填写的审批人不是具有审批员角色的有效用户，请检查用户名。',
    'shares.refused.approval_invalid_approver.named': '您填写的审批人“{name}”不是具有审批员角色的有效用户，请检查用户名。',
    'shares.refused.approval_approver_count_mismatch': '请为此分享的每一级恰好填写一位审批人。',
    'shares.refused.approval_duplicate_approver': '每一级请填写不同的审批人。',
    'shares.refused.bad_policy_validity': '分享的有效期为 1 到 {days} 天。',
    'shares.refused.approval_exists': '此分享已在等待审批。',
    'shares.refused.download_cache_expired': '收到的文件已在服务器上过期，无法再分享。',
    'shares.refused.missing_file_ids': '请选择要分享的文件。',
    'shares.refused.virus_scan_blocked': '此文件已被病毒扫描拦截，无法分享。',
    'shares.refused.virus_signature_detected': '病毒扫描在此文件中发现病毒，无法分享。',
    'shares.refused.file_extract_content_object_missing': '此文件没有可分享的已存储内容。',
    'shares.refused.extract_code_required': '发送人以提取码分享了此文件：请先在收件箱用该提取码下载一次，再分享。',
    'shares.refused.extract_pending_approval': '发送人对此文件的分享正在等待审批：审批有结果后再分享。',
    'err.history_unscanned': '此文件库文件没有病毒扫描记录，无法分享。',
  },
});

const LIBRARY_TASK = 'library';
// The server keeps a share at most this many days.
const MAX_DAYS = 30;
const DEFAULT_RULES = {
  extractCode: { minLength: 4, maxLength: 16 },
  task: { approvalType: 'file.outbound_policy', approvalNoteRequired: false },
  library: { approvalType: 'file.extract', approvalNoteRequired: true },
};

// The address of a share's public page on this origin.
export function shareLink(kind, policyId) {
  return `${location.origin}/#/extract/${kind}/${encodeURIComponent(policyId)}`;
}

function randomCode() {
  const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('');
}

function shareState(row, now) {
  if (row.revoked || row.revokedAt) return 'revoked';
  if (row.approvalStatus === 'approved' && row.validUntil && Number(row.validUntil) < now) return 'expired';
  return row.approvalStatus || 'pending';
}

function kindOf(row) {
  return row.taskId === LIBRARY_TASK || row.taskId === '__library__' || row.sourceType === 'library' ? 'library' : 'task';
}

// A refusal of a share in this screen's own words where it has them, else the general ones.
function shareError(err, rules) {
  const code = err instanceof ApiError ? err.code : '';
  const key = `shares.refused.${code}`;
  if (!code || !hasText(key)) return errorNode(err);
  const vars = { min: rules.extractCode.minLength, max: rules.extractCode.maxLength, days: MAX_DAYS };
  // The server names the approver it refused in quotes: the words name that person too.
  const named = /"([^"]+)"/.exec(err.message || '');
  const words = named && hasText(`${key}.named`) ? t(`${key}.named`, { ...vars, name: named[1] }) : t(key, vars);
  return el('div', { class: 'error', role: 'alert' },
    el('span', { class: 'error-words' }, words),
    el('small', { class: 'error-code' }, t('common.errorCode', { code })));
}

// How many approvers a share of this kind names: one per level that the requester fills in.
async function approverCount(approvalType) {
  try {
    const p = await api('/api/v2/approvals/approval-policies/read', { approvalType, scenarioKey: approvalType });
    if (p && p.enabled === false) return 0;
    return ((p && p.levels) || []).filter((l) => l.actorType === 'initiator_candidate').length;
  } catch (_) {
    return 1;
  }
}

// What this account may share, grouped as the form offers it, with the server's rules.
async function shareChoices() {
  const data = await api('/api/v2/policies/shareable-files/search', {});
  const rules = {
    extractCode: { ...DEFAULT_RULES.extractCode, ...(data.extractCode || {}) },
    task: { ...DEFAULT_RULES.task, ...(data.task || {}) },
    library: { ...DEFAULT_RULES.library, ...(data.library || {}) },
  };
  const taskItem = (kind) => (f) => ({
    value: `${kind}:${f.taskId}:${f.fileId}`, kind, text: `${f.name || f.fileId} — ${f.subject || f.taskId}`,
  });
  const groups = [];
  const sent = (data.taskFiles || []).map(taskItem('task'));
  const received = (data.receivedFiles || []).map(taskItem('received'));
  const library = (data.libraryFiles || []).map((f) => ({
    value: `library:${f.fileId}`, kind: 'library', text: `${f.name} (${formatBytes(Number(f.size))})`,
  }));
  if (sent.length) groups.push({ label: t('shares.groupSent'), items: sent });
  if (received.length) groups.push({ label: t('shares.groupReceived'), items: received });
  if (library.length) groups.push({ label: t('shares.groupLibrary'), items: library });
  return { rules, groups };
}

// The link of a new share with its Copy link button.
function linkLine(link) {
  const copy = el('button', {
    type: 'button', class: 'secondary copy-link',
    'on:click': async () => {
      try {
        await navigator.clipboard.writeText(link);
        copyStatus.textContent = t('shares.copied');
      } catch (_) {
        const range = document.createRange();
        range.selectNodeContents(anchor);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        copyStatus.textContent = t('shares.copyFailed');
      }
    },
  }, t('shares.copyLink'));
  const anchor = el('a', { href: link, class: 'mono share-link' }, link);
  const copyStatus = el('span', { class: 'hint copy-status', role: 'status' });
  return el('p', { class: 'share-link-line' }, t('shares.link'), ': ', anchor, ' ', copy, ' ', copyStatus);
}

async function renderForm(box, ctx, preset, onCreated) {
  let choices;
  try {
    choices = await shareChoices();
  } catch (e) {
    box.appendChild(errorNode(e));
    return;
  }
  const { rules, groups } = choices;
  const kinds = new Map();
  for (const g of groups) for (const i of g.items) kinds.set(i.value, i.kind);
  if (preset && !kinds.has(preset)) {
    // A file named by the link this screen was opened with, offered when the account may share it: a received
    // file arrives here as a task file.
    const asReceived = preset.replace(/^task:/, 'received:');
    preset = kinds.has(asReceived) ? asReceived : '';
  }
  if (!groups.length) {
    box.appendChild(el('p', { class: 'empty share-nothing' }, t('shares.nothing')));
    return;
  }

  const select = el('select', { required: true }, el('option', { value: '' }, t('shares.chooseFile')));
  for (const g of groups) {
    select.appendChild(el('optgroup', { label: g.label }, g.items.map((i) => el('option', { value: i.value }, i.text))));
  }
  if (preset) select.value = preset;
  const codeRule = rules.extractCode;
  const code = el('input', {
    type: 'text', value: randomCode(), autocomplete: 'off', required: true,
    minlength: String(codeRule.minLength), maxlength: String(codeRule.maxLength),
    pattern: `[A-Za-z0-9]{${codeRule.minLength},${codeRule.maxLength}}`,
  });
  const limit = el('input', { type: 'number', min: '0', step: '1', value: '3' });
  const days = el('input', { type: 'number', min: '1', max: String(MAX_DAYS), step: '1', value: '7' });
  const approver = el('input', { type: 'text', autocomplete: 'off' });
  const approverField = field(t('shares.approver'), approver, t('shares.approverHint'));
  const note = el('textarea', { rows: '2' });
  const noteField = field(t('shares.note'), note, t('shares.noteHint'));
  const receivedHint = el('p', { class: 'hint', hidden: true }, t('shares.receivedHint'));
  const result = el('div', { class: 'share-result', 'aria-live': 'polite' });
  const counts = new Map();

  const kindOfChoice = () => kinds.get(select.value) || '';
  const rulesOf = (kind) => (kind === 'task' ? rules.task : rules.library);
  // The note and the approvers follow the rules of the chosen kind of share.
  async function fitToChoice() {
    const kind = kindOfChoice();
    const needsNote = Boolean(kind) && rulesOf(kind).approvalNoteRequired;
    noteField.hidden = !needsNote;
    // Asked for in words at the submit rather than by the browser's bubble, which a screen reader may miss.
    note.setAttribute('aria-required', String(needsNote));
    receivedHint.hidden = kind !== 'received';
    const type = rulesOf(kind || 'task').approvalType;
    if (!counts.has(type)) counts.set(type, await approverCount(type));
    if (kindOfChoice() !== kind) return;
    const n = counts.get(type);
    approverField.hidden = n === 0;
    approverField.querySelector('label').textContent = t(n > 1 ? 'shares.approvers' : 'shares.approver');
    approverField.querySelector('.hint').textContent = n > 1 ? t('shares.approversHint', { n }) : t('shares.approverHint');
  }
  select.addEventListener('change', () => { clear(result); fitToChoice(); });

  const form = el('form', {
    class: 'form share-form',
    'on:submit': async (e) => {
      e.preventDefault();
      clear(result);
      if (!select.value) { result.appendChild(el('p', { class: 'error', role: 'alert' }, t('shares.needFile'))); return; }
      const kind = kindOfChoice();
      const [, a, b] = select.value.split(':');
      if (rulesOf(kind).approvalNoteRequired && !note.value.trim()) {
        result.appendChild(el('p', { class: 'error', role: 'alert' }, t('shares.needNote')));
        note.focus();
        return;
      }
      const extractCode = code.value.trim();
      const body = {
        extractCode,
        extractCountLimit: Math.max(0, parseInt(limit.value, 10) || 0),
        validUntil: Math.floor(Date.now() / 1000) + Math.min(MAX_DAYS, Math.max(1, parseInt(days.value, 10) || 7)) * 86400,
      };
      if (approver.value.trim()) body.approverUsernames = approver.value.split(/[,，\s]+/).filter(Boolean);
      const button = e.currentTarget.querySelector('button[type="submit"]');
      button.disabled = true;
      try {
        let reply;
        let linkKind = 'library';
        if (kind === 'task') {
          reply = await api('/api/v2/policies/file-access-policies/set', { ...body, taskId: a, fileId: b });
          linkKind = 'task';
        } else {
          let fileId = a;
          if (kind === 'received') {
            const saved = await api('/api/v2/files/library-files/save-from-task', { taskId: a, fileId: b });
            fileId = saved.fileId || saved.id;
          }
          reply = await api('/api/v2/file-access/library-extract/create',
            { ...body, fileIds: [fileId], approvalNote: note.value.trim() });
        }
        const link = shareLink(linkKind, reply.policyId);
        result.appendChild(el('div', { class: 'notice', role: 'status' },
          el('p', {}, t('shares.created')),
          linkLine(link),
          el('p', {}, t('shares.code'), ': ', el('strong', { class: 'mono share-code' }, reply.extractCode || extractCode))));
        code.value = randomCode();
        note.value = '';
        await onCreated();
      } catch (err) {
        result.appendChild(shareError(err, rules));
      } finally {
        button.disabled = false;
      }
    },
  },
  field(t('shares.file'), select),
  receivedHint,
  el('div', { class: 'field-row' },
    field(t('shares.code'), code, t('shares.codeHint', { min: codeRule.minLength, max: codeRule.maxLength })),
    el('button', { type: 'button', class: 'secondary', 'on:click': () => { code.value = randomCode(); } }, t('shares.generate'))),
  field(t('shares.limit'), limit, t('shares.limitHint')),
  field(t('shares.validDays'), days, t('shares.validDaysHint', { max: MAX_DAYS })),
  noteField,
  approverField,
  el('button', { type: 'submit' }, t('shares.create')),
  result);
  box.appendChild(form);
  await fitToChoice();
}

// The files a share covers: a share of one file of a task names that file only (the server lists the whole
// task's files beside it).
function sharedFiles(row) {
  const files = Array.isArray(row.files) ? row.files : [];
  if (kindOf(row) === 'task' && row.fileId) {
    const own = files.filter((f) => f.fileId === row.fileId);
    return own.length ? own : [{ fileId: row.fileId, name: row.fileId }];
  }
  return files;
}

async function renderList(list, ctx) {
  let page;
  try {
    page = await api('/api/v2/policies/file-access-policies/search', { pageRow: 50 });
  } catch (e) {
    clear(list).appendChild(errorNode(e));
    return;
  }
  clear(list);
  const rows = (page && page.rows) || [];
  if (!rows.length) { list.appendChild(el('p', { class: 'empty' }, t('shares.none'))); return; }
  const now = Date.now() / 1000;
  const tbody = el('tbody');
  for (const row of rows) {
    const state = shareState(row, now);
    const link = shareLink(kindOf(row), row.policyId);
    const shared = sharedFiles(row);
    const files = shared.map((f) => f.name || f.fileId).join(', ') || row.fileId || '';
    const used = shared.length === 1 && shared[0].extractCountUsed !== undefined
      ? Number(shared[0].extractCountUsed) : Number(row.extractCountUsedMax || row.extractCountUsed || 0);
    const revoke = el('button', {
      type: 'button', class: 'danger', 'aria-label': `${t('shares.revoke')} ${files}`,
      'on:click': async (e) => {
        const button = e.currentTarget;
        button.disabled = true;
        try {
          await api('/api/v2/policies/file-access-policies/revoke', { policyId: row.policyId });
          ctx.toast(t('shares.revoked'));
          await renderList(list, ctx);
        } catch (err) {
          button.disabled = false;
          button.after(errorNode(err));
        }
      },
    }, t('shares.revoke'));
    tbody.appendChild(el('tr', { 'data-policy-id': row.policyId },
      el('td', {}, files),
      el('td', {}, t(`shares.status.${state}`) === `shares.status.${state}` ? state : t(`shares.status.${state}`)),
      el('td', {}, row.extractCode ? el('span', { class: 'mono' }, row.extractCode) : ''),
      el('td', {}, row.validUntil ? formatTime(row.validUntil) : ''),
      el('td', {}, row.extractCountLimit ? `${used} / ${row.extractCountLimit}` : String(used)),
      el('td', {}, state === 'revoked' || state === 'rejected' ? '' : el('a', { href: link, class: 'share-link' }, t('shares.link')),
        ' ', state === 'revoked' ? null : revoke)));
  }
  list.appendChild(el('table', { class: 'table' },
    el('thead', {}, el('tr', {},
      el('th', { scope: 'col' }, t('shares.files')),
      el('th', { scope: 'col' }, t('shares.state')),
      el('th', { scope: 'col' }, t('shares.code')),
      el('th', { scope: 'col' }, t('shares.until')),
      el('th', { scope: 'col' }, t('shares.used')),
      el('th', { scope: 'col' }, t('shares.link')))),
    tbody));
}

export default {
  id: 'shares',
  nav: 'nav.shares',
  async render(root, ctx) {
    // #/shares/new/task/<taskId>/<fileId> and #/shares/new/library/<fileId> come with the file chosen.
    const p = ctx.params || [];
    let preset = '';
    if (p[0] === 'new' && p[1] === 'task' && p[2] && p[3]) preset = `task:${p[2]}:${p[3]}`;
    if (p[0] === 'new' && p[1] === 'library' && p[2]) preset = `library:${p[2]}`;
    const list = el('div', { class: 'list' }, el('p', { class: 'muted' }, t('common.loading')));
    const formBox = el('div', { class: 'card' }, el('h2', {}, t('shares.new')));
    root.appendChild(el('section', { class: 'screen shares' },
      el('h1', {}, t('shares.title')), formBox, el('h2', {}, t('shares.mine')), list));
    await renderForm(formBox, ctx, preset, () => renderList(list, ctx));
    await renderList(list, ctx);
  },
};
