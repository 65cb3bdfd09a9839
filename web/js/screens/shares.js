// Shares: a file of a task or of the library handed out with an extract code and a validity, the list of one's
// shares with their links, and revoking one. Each share waits for its own approval before the link works.

import { el, clear, field, formatBytes, formatTime } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, errorNode } from '../api.js';

addTexts({
  en: {
    'shares.title': 'Shares',
    'shares.new': 'New share',
    'shares.file': 'File to share',
    'shares.chooseFile': 'Choose a file…',
    'shares.groupSent': 'Files I sent',
    'shares.groupReceived': 'Files I received',
    'shares.groupLibrary': 'My library',
    'shares.code': 'Extract code',
    'shares.codeHint': '4 to 16 letters or digits; whoever has the link and the code can download.',
    'shares.generate': 'New code',
    'shares.limit': 'Downloads allowed per file',
    'shares.limitHint': '0 means no limit.',
    'shares.validDays': 'Valid for (days)',
    'shares.approver': 'Approver',
    'shares.approverHint': 'The user name of an approver, when the share policy asks the sender to name one.',
    'shares.create': 'Create share',
    'shares.created': 'The share is made. It works once it is approved. Give the link and the code to the recipient.',
    'shares.mine': 'My shares',
    'shares.none': 'You have not shared any file yet.',
    'shares.link': 'Link',
    'shares.copyLink': 'Copy link',
    'shares.copied': 'The link is copied.',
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
    'err.history_unscanned': 'The virus scan has no record for this library file, so it cannot be shared.',
  },
  zh: {
    'shares.title': '分享',
    'shares.new': '新建分享',
    'shares.file': '要分享的文件',
    'shares.chooseFile': '选择文件…',
    'shares.groupSent': '我发送的文件',
    'shares.groupReceived': '我收到的文件',
    'shares.groupLibrary': '我的文件库',
    'shares.code': '提取码',
    'shares.codeHint': '4 到 16 位字母或数字；持有链接和提取码的人即可下载。',
    'shares.generate': '换一个',
    'shares.limit': '每个文件允许下载次数',
    'shares.limitHint': '0 表示不限次数。',
    'shares.validDays': '有效天数',
    'shares.approver': '审批人',
    'shares.approverHint': '分享策略要求发起人指定审批人时，填写审批人的用户名。',
    'shares.create': '创建分享',
    'shares.created': '分享已创建，审批通过后生效。请把链接和提取码交给接收人。',
    'shares.mine': '我的分享',
    'shares.none': '您还没有分享过文件。',
    'shares.link': '链接',
    'shares.copyLink': '复制链接',
    'shares.copied': '链接已复制。',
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
    'err.history_unscanned': '此文件库文件没有病毒扫描记录，无法分享。',
  },
});

const LIBRARY_TASK = 'library';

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
  return row.taskId === LIBRARY_TASK || row.sourceType === 'library' ? 'library' : 'task';
}

async function fileChoices() {
  const groups = [];
  const results = await Promise.allSettled([
    api('/api/v2/transfers/outbound-transfers/search', { pageRow: 50 }),
    api('/api/v2/transfers/inbound-transfers/search', { pageRow: 50 }),
    api('/api/v2/files/library-files/search-vyrn-file-store-service-file-srh', { pageRow: 50 }),
  ]);
  const taskGroup = (label, r) => {
    if (r.status !== 'fulfilled') return;
    const items = [];
    for (const task of (r.value && r.value.rows) || []) {
      for (const f of task.fileList || []) {
        if (f.status && f.status !== 'F') continue;
        items.push({ value: `task:${task.taskId}:${f.fileId}`, text: `${f.name || f.fileName || f.fileId} — ${task.subject || task.taskId}` });
      }
    }
    if (items.length) groups.push({ label, items });
  };
  taskGroup(t('shares.groupSent'), results[0]);
  taskGroup(t('shares.groupReceived'), results[1]);
  if (results[2].status === 'fulfilled') {
    const items = ((results[2].value && results[2].value.rows) || []).map((f) => ({
      value: `library:${f.fileId || f.id}`, text: `${f.name} (${formatBytes(Number(f.size))})`,
    }));
    if (items.length) groups.push({ label: t('shares.groupLibrary'), items });
  }
  return groups;
}

async function renderForm(box, ctx, preset, onCreated) {
  const select = el('select', { required: true }, el('option', { value: '' }, t('shares.chooseFile')));
  const groups = await fileChoices();
  for (const g of groups) {
    select.appendChild(el('optgroup', { label: g.label }, g.items.map((i) => el('option', { value: i.value }, i.text))));
  }
  if (preset) {
    if (![...select.options].some((o) => o.value === preset)) select.appendChild(el('option', { value: preset }, preset.split(':').pop()));
    select.value = preset;
  }
  const code = el('input', { type: 'text', value: randomCode(), autocomplete: 'off', minlength: '4', maxlength: '16', required: true });
  const limit = el('input', { type: 'number', min: '0', step: '1', value: '3' });
  const days = el('input', { type: 'number', min: '1', max: '365', step: '1', value: '7' });
  const approver = el('input', { type: 'text', autocomplete: 'off' });
  const result = el('div', { class: 'share-result', 'aria-live': 'polite' });
  const form = el('form', {
    class: 'form share-form',
    'on:submit': async (e) => {
      e.preventDefault();
      clear(result);
      if (!select.value) { result.appendChild(el('p', { class: 'error', role: 'alert' }, t('shares.needFile'))); return; }
      const [kind, a, b] = select.value.split(':');
      const body = {
        extractCode: code.value.trim(),
        extractCountLimit: Math.max(0, parseInt(limit.value, 10) || 0),
        validUntil: Math.floor(Date.now() / 1000) + Math.max(1, parseInt(days.value, 10) || 7) * 86400,
      };
      if (approver.value.trim()) body.approverUsernames = approver.value.split(/[,\s]+/).filter(Boolean);
      try {
        let reply;
        if (kind === 'library') reply = await api('/api/v2/file-access/library-extract/create', { ...body, fileIds: [a] });
        else reply = await api('/api/v2/policies/file-access-policies/set', { ...body, taskId: a, fileId: b });
        const link = shareLink(kind, reply.policyId);
        result.appendChild(el('div', { class: 'notice', role: 'status' },
          el('p', {}, t('shares.created')),
          el('p', {}, t('shares.link'), ': ', el('a', { href: link, class: 'mono share-link' }, link)),
          el('p', {}, t('shares.code'), ': ', el('strong', { class: 'mono share-code' }, body.extractCode))));
        await onCreated();
      } catch (err) {
        result.appendChild(errorNode(err));
      }
    },
  },
  field(t('shares.file'), select),
  el('div', { class: 'field-row' },
    field(t('shares.code'), code, t('shares.codeHint')),
    el('button', { type: 'button', class: 'secondary', 'on:click': () => { code.value = randomCode(); } }, t('shares.generate'))),
  field(t('shares.limit'), limit, t('shares.limitHint')),
  field(t('shares.validDays'), days),
  field(t('shares.approver'), approver, t('shares.approverHint')),
  el('button', { type: 'submit' }, t('shares.create')),
  result);
  box.appendChild(form);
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
    const files = (row.files || []).map((f) => f.name || f.fileId).join(', ') || row.fileId || '';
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
      el('td', {}, row.extractCountLimit ? `${row.extractCountUsedMax || row.extractCountUsed || 0} / ${row.extractCountLimit}` : String(row.extractCountUsedTotal || 0)),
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
