// Send: recipients from the directory (this node's and each peer node's), the approvers the policy asks the sender
// to name, files by picker or drag and drop, then the upload with a progress bar per file and for the whole send.

import { el, clear, field, uid, formatBytes } from '../dom.js';
import { t, tn, addTexts } from '../i18n.js';
import { api, session, errorNode, ApiError } from '../api.js';
import { picker } from '../picker.js';
import { Upload, rememberJob, rememberedJobs, forgetJob, owner } from '../upload.js';
import { quotaRefusalNode } from '../quota.js';

addTexts({
  en: {
    'send.title': 'Send files',
    'send.recipients': 'Recipients',
    'send.recipientsHint': 'Type a user name and choose it from the list.',
    'send.remove': 'Remove {name}',
    'send.removeApprover': 'Remove {name} as approver',
    'send.noMatch': 'No user matches “{text}”.',
    'send.noApproverMatch': 'No approver matches “{text}”.',
    'send.approver': 'Approver',
    'send.approverLevel': 'Approver, level {level}',
    'send.approverHint': 'Type the user name of an approver and choose it from the list.',
    'send.approverLevelHint': 'Choosing another approver replaces this one.',
    'send.subject': 'Subject',
    'send.files': 'Files',
    'send.chooseFiles': 'Choose files…',
    'send.chosen': '{n} files, {size}',
    'send.chosen.one': '{n} file, {size}',
    'send.drop': 'Or drop files here.',
    'send.dropActive': 'Drop to add the files.',
    'send.submit': 'Send',
    'send.noRecipients': 'Choose at least one recipient.',
    'send.noFiles': 'Add at least one file.',
    'send.noApprover': 'Name the approver for each level.',
    'send.emptyFile': '{name} is empty; empty files cannot be sent.',
    'send.peer': 'on node {node}',
    'send.chipPeer': '{name} (on node {node})',
    'send.personWithUser': '{name} ({user})',
    'send.whole': 'Whole send',
    'send.speed': '{done} of {total} · {speed}/s · {left}',
    'send.speedIdle': '{done} of {total}',
    'send.leftSeconds': 'about {n} s left',
    'send.leftMinutes': 'about {n} min left',
    'send.leftHours': 'about {n} h left',
    'send.state.running': 'Uploading…',
    'send.state.waiting.network': 'The network connection is gone. The upload goes on by itself when it is back.',
    'send.state.waiting.session': 'Your session has ended. Sign in again and the upload goes on.',
    'send.state.waiting.rate': 'The server asks to slow down; the upload goes on by itself in a moment.',
    'send.state.waiting.server': 'The server is not answering right now; the upload goes on by itself when it is.',
    'send.state.done': 'All files are uploaded. The server now checks them (hash, virus scan, encryption), then the approver decides.',
    'send.state.failed': 'The upload stopped.',
    'send.state.cancelled': 'The send was cancelled.',
    'send.cancel': 'Cancel the send',
    'send.retry': 'Try again',
    'send.seeTask': 'See the task',
    'send.another': 'Send more files',
    'send.unfinished': 'Unfinished uploads',
    'send.unfinishedHint': 'These uploads were interrupted. Choose the same files again to finish them; what the server already holds is not sent again.',
    'send.chooseAgain': 'Files for “{subject}”',
    'send.discard': 'Discard',
    'send.mismatch': 'Choose the files {names} again (same names and sizes).',
    'send.fileCount': '{n} files, {size}',
    'send.fileCount.one': '{n} file, {size}',
    'err.dst_user_not_found': 'A recipient is not a user of this node.',
    'err.missing_approver': 'Name an approver for each level.',
    'err.approval_invalid_approver': 'The approver must be an active user with the approver role.',
    'err.merkle_root_mismatch': 'A file chosen differs from the one the upload started with.',
    'err.chunk_hash_conflict': 'A file chosen differs from the one the upload started with.',
    'err.task_cancelled': 'This task was cancelled.',
    'err.source_storage_space_insufficient': 'The server has no room for these files right now.',
    'err.tenant_quota_exceeded': 'The storage quota is used up.',
    'err.account_quota_exceeded': 'Your storage quota is used up.',
    'err.bad_file_name': 'A file name is not allowed (control characters, slashes or invisible marks).',
  },
  zh: {
    'send.title': '发送文件',
    'send.recipients': '收件人',
    'send.recipientsHint': '输入用户名并从列表中选择。',
    'send.remove': '移除 {name}',
    'send.removeApprover': '不再由 {name} 审批',
    'send.noMatch': '没有与“{text}”匹配的用户。',
    'send.noApproverMatch': '没有与“{text}”匹配的审批人。',
    'send.approver': '审批人',
    'send.approverLevel': '第 {level} 级审批人',
    'send.approverHint': '输入审批人的用户名并从列表中选择。',
    'send.approverLevelHint': '选择其他审批人会替换当前审批人。',
    'send.subject': '主题',
    'send.files': '文件',
    'send.chooseFiles': '选择文件…',
    'send.chosen': '{n} 个文件，{size}',
    'send.chosen.one': '{n} 个文件，{size}',
    'send.drop': '或将文件拖放到这里。',
    'send.dropActive': '松开即可添加文件。',
    'send.submit': '发送',
    'send.noRecipients': '请至少选择一位收件人。',
    'send.noFiles': '请至少添加一个文件。',
    'send.noApprover': '请为每一级指定审批人。',
    'send.emptyFile': '{name} 是空文件，不能发送。',
    'send.peer': '位于节点 {node}',
    'send.chipPeer': '{name}（位于节点 {node}）',
    'send.personWithUser': '{name}（{user}）',
    'send.whole': '整体进度',
    'send.speed': '{done} / {total} · {speed}/秒 · {left}',
    'send.speedIdle': '{done} / {total}',
    'send.leftSeconds': '约剩 {n} 秒',
    'send.leftMinutes': '约剩 {n} 分钟',
    'send.leftHours': '约剩 {n} 小时',
    'send.state.running': '正在上传…',
    'send.state.waiting.network': '网络连接已断开，恢复后上传会自动继续。',
    'send.state.waiting.session': '您的会话已结束，重新登录后上传会继续。',
    'send.state.waiting.rate': '服务器要求放慢速度，稍后上传会自动继续。',
    'send.state.waiting.server': '服务器暂时没有响应，恢复后上传会自动继续。',
    'send.state.done': '所有文件已上传。服务器正在检查（哈希校验、病毒查杀、加密），随后由审批人审批。',
    'send.state.failed': '上传已停止。',
    'send.state.cancelled': '发送已取消。',
    'send.cancel': '取消发送',
    'send.retry': '重试',
    'send.seeTask': '查看任务',
    'send.another': '继续发送文件',
    'send.unfinished': '未完成的上传',
    'send.unfinishedHint': '这些上传被中断了。重新选择相同的文件即可完成，服务器已收到的部分不会重复发送。',
    'send.chooseAgain': '“{subject}”的文件',
    'send.discard': '放弃',
    'send.mismatch': '请重新选择文件 {names}（名称和大小相同）。',
    'send.fileCount': '{n} 个文件，{size}',
    'send.fileCount.one': '{n} 个文件，{size}',
    'err.dst_user_not_found': '有收件人不是本节点的用户。',
    'err.missing_approver': '请为每一级指定审批人。',
    'err.approval_invalid_approver': '审批人必须是拥有审批员角色的有效用户。',
    'err.merkle_root_mismatch': '所选文件与开始上传时的文件不同。',
    'err.chunk_hash_conflict': '所选文件与开始上传时的文件不同。',
    'err.task_cancelled': '该任务已取消。',
    'err.source_storage_space_insufficient': '服务器暂时没有足够的空间存放这些文件。',
    'err.tenant_quota_exceeded': '存储配额已用完。',
    'err.account_quota_exceeded': '您的存储配额已用完。',
    'err.bad_file_name': '文件名不被允许（含控制字符、斜杠或不可见标记）。',
  },
});

// What the person is doing survives a switch of screen or language: the draft and the running uploads live here.
// A send that the server took starts a fresh draft: the next send names its recipients and approvers anew.
// `approvers` holds one picked directory row per level (or nothing where none is chosen yet).
const draft = { recipients: [], approvers: [], subject: '', files: [] };

function resetDraft() {
  draft.recipients = [];
  draft.approvers = [];
  draft.subject = '';
  draft.files = [];
}
const uploads = [];
let peersCache = null;

async function peers() {
  if (peersCache) return peersCache;
  try {
    const data = await api('/api/v2/nodes-routing/nodes/search-destination-node-srh', { pageRow: 100 });
    peersCache = ((data && data.rows) || []).filter((r) => r.nodeId || r.id)
      .map((r) => ({ id: r.nodeId || r.id, overseas: Boolean(r.overseas || r.targetNodeOverseas) }));
  } catch (_) {
    peersCache = [];
  }
  return peersCache;
}

async function searchUsers(text, approversOnly) {
  const me = session();
  const local = api('/api/v2/contacts-groups/directory-contacts/search', { kw: text, pageRow: 10 })
    .then((d) => ((d && d.rows) || []).map((r) => ({
      key: r.username, username: r.username, display: r.displayName || r.name || r.username,
      department: r.departmentPath || r.departmentName || '', title: r.title || r.titleName || '',
      approvalCapable: Boolean(r.approvalCapable), node: '',
    })))
    .catch(() => []);
  const lists = [local];
  if (!approversOnly) {
    for (const peer of await peers()) {
      const node = peer.id;
      lists.push(api('/api/v2/nodes-routing/target-node-directory/search', { targetNodeId: node, kw: text })
        .then((d) => ((d && d.rows) || []).map((r) => ({
          key: r.recipientKey || `${r.username}@${node}`, username: r.username, display: r.displayName || r.username,
          department: r.departmentPath || '', title: r.title || '', node, overseas: peer.overseas,
        })))
        .catch(() => []));
    }
  }
  const rows = (await Promise.all(lists)).flat();
  return rows.filter((r) => r.username && (!approversOnly || r.approvalCapable)
    && !(me && !r.node && r.username === me.userName && !approversOnly));
}

function scenarioOf(recipients) {
  if (recipients.some((r) => r.node && r.overseas)) return 'send.cross_node.overseas';
  return recipients.some((r) => r.node) ? 'send.cross_node' : 'send.local_directory';
}

// How many approvers the sender names: one per level of the kind the sender fills in.
async function approverLevels(recipients) {
  try {
    const p = await api('/api/v2/approvals/approval-policies/read',
      { approvalType: 'task.send', scenarioKey: scenarioOf(recipients) });
    if (p && p.enabled === false) return 0;
    return ((p && p.levels) || []).filter((l) => l.actorType === 'initiator_candidate').length;
  } catch (_) {
    return 1;
  }
}

function timeLeft(seconds) {
  if (seconds === null || !Number.isFinite(seconds)) return '';
  if (seconds < 90) return t('send.leftSeconds', { n: Math.max(1, Math.round(seconds)) });
  if (seconds < 5400) return t('send.leftMinutes', { n: Math.round(seconds / 60) });
  return t('send.leftHours', { n: Math.round(seconds / 3600) });
}

function progressLine(done, total, up) {
  const speed = up ? up.speed() : 0;
  if (!speed || !up || up.state !== 'running') {
    return t('send.speedIdle', { done: formatBytes(done), total: formatBytes(total) });
  }
  return t('send.speed', {
    done: formatBytes(done), total: formatBytes(total), speed: formatBytes(speed), left: timeLeft(up.secondsLeft()),
  });
}

function bar(name, value, max) {
  const id = uid('bar');
  const p = el('progress', { id, max: String(Math.max(1, max)), value: String(value) });
  return { label: el('label', { for: id, class: 'bar-label' }, name), bar: p };
}

// The running upload, redrawn on each change (at most once a frame).
function renderUpload(root, up, ctx) {
  const box = el('section', { class: 'card upload', 'aria-label': up.job.subject || t('send.title') });
  root.appendChild(box);
  const rows = up.files.map((f) => {
    const b = bar(f.name, 0, f.size);
    const line = el('div', { class: 'hint' });
    box.appendChild(el('div', { class: 'file-row' }, b.label, b.bar, line));
    return { f, b, line };
  });
  const whole = bar(t('send.whole'), 0, up.totalBytes);
  const wholeLine = el('div', { class: 'hint' });
  box.appendChild(el('div', { class: 'file-row whole' }, whole.label, whole.bar, wholeLine));
  const status = el('div', { class: 'status', role: 'status', 'aria-live': 'polite' });
  const actions = el('div', { class: 'actions' });
  box.appendChild(status);
  box.appendChild(actions);
  let lastState = '';
  let queued = false;

  function draw() {
    queued = false;
    if (!box.isConnected) { up.removeEventListener('change', schedule); return; }
    for (const r of rows) {
      const done = up.fileProgress(r.f);
      r.b.bar.value = done;
      r.line.textContent = t('send.speedIdle', { done: formatBytes(done), total: formatBytes(r.f.size) });
    }
    const total = up.totalProgress();
    whole.bar.value = total;
    wholeLine.textContent = progressLine(total, up.totalBytes, up);
    const key = `${up.state}/${up.waitReason}/${up.error ? up.error.code || up.error.message : ''}`;
    if (key === lastState) return;
    lastState = key;
    clear(status);
    clear(actions);
    const stateKey = up.state === 'waiting' ? `send.state.waiting.${up.waitReason}` : `send.state.${up.state}`;
    if (up.state !== 'idle') status.appendChild(el('p', { class: up.state === 'failed' ? 'error-words' : '' }, t(stateKey)));
    if (up.state === 'failed' && up.error) status.appendChild(errorNode(up.error));
    if (up.state === 'running' || up.state === 'waiting' || up.state === 'failed') {
      actions.appendChild(el('button', {
        type: 'button', class: 'danger', 'on:click': () => up.cancel(),
      }, t('send.cancel')));
    }
    if (up.state === 'failed') {
      actions.appendChild(el('button', { type: 'button', 'on:click': () => up.run() }, t('send.retry')));
    }
    if (up.state === 'done' || up.state === 'failed' || up.state === 'waiting' || up.state === 'running') {
      actions.appendChild(el('a', { class: 'button secondary', href: `#/task/${encodeURIComponent(up.job.taskId)}` },
        t('send.seeTask')));
    }
    if (up.state === 'done' || up.state === 'cancelled') {
      actions.appendChild(el('button', {
        type: 'button', class: 'secondary',
        'on:click': () => { uploads.splice(uploads.indexOf(up), 1); ctx.go('send'); },
      }, t('send.another')));
    }
  }
  function schedule() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(draw);
  }
  up.addEventListener('change', schedule);
  draw();
}

function startUpload(job, files, ctx) {
  const up = new Upload(job, files);
  uploads.push(up);
  up.run();
  ctx.go('send');
  return up;
}

function renderUnfinished(root, ctx) {
  const running = new Set(uploads.filter((u) => u.job.owner === owner()).map((u) => u.job.taskId));
  const jobs = rememberedJobs().filter((j) => !running.has(j.taskId));
  if (!jobs.length) return;
  const box = el('section', { class: 'card' }, el('h2', {}, t('send.unfinished')), el('p', { class: 'hint' }, t('send.unfinishedHint')));
  for (const job of jobs) {
    const input = el('input', { type: 'file', multiple: true });
    const status = el('div', { 'aria-live': 'polite' });
    input.addEventListener('change', () => {
      clear(status);
      const chosen = Array.from(input.files || []);
      const matched = job.files.map((f) => chosen.find((c) => c.name === f.name && c.size === f.size));
      if (matched.some((m) => !m)) {
        const names = job.files.filter((f, i) => !matched[i]).map((f) => f.name).join(', ');
        status.appendChild(el('p', { class: 'error', role: 'alert' }, t('send.mismatch', { names })));
        return;
      }
      startUpload(job, matched, ctx);
    });
    const total = job.files.reduce((n, f) => n + f.size, 0);
    box.appendChild(el('div', { class: 'file-row' },
      el('div', { class: 'row' },
        el('strong', {}, job.subject || job.taskId),
        el('span', { class: 'muted' }, job.files.map((f) => f.name).join(', ')),
        el('span', { class: 'muted' }, tn('send.fileCount', job.files.length, { size: formatBytes(total) }))),
      field(t('send.chooseAgain', { subject: job.subject || job.taskId }), input),
      el('div', { class: 'actions' },
        el('button', {
          type: 'button', class: 'secondary',
          'on:click': async () => {
            try { await api('/api/v2/transfers/outbound-transfers/cancel', { taskId: job.taskId }); } catch (_) { /* gone already */ }
            forgetJob(job.taskId);
            ctx.go('send');
          },
        }, t('send.discard'))),
      status));
  }
  root.appendChild(box);
}

async function render(root, ctx) {
  root.appendChild(el('h1', {}, t('send.title')));
  for (const up of uploads) if (up.job.owner === owner()) renderUpload(root, up, ctx);
  renderUnfinished(root, ctx);

  const form = el('form', { class: 'card form', novalidate: true });
  root.appendChild(form);
  const status = el('div', { class: 'status', 'aria-live': 'polite' });
  // A refusal of the form's own (no recipient, no file…) holds until the person changes the form.
  const changed = () => clear(status);

  // One person as a chip: the display name, and the node where it is another node; a button takes it out.
  function chip(r, removeLabel, onRemove) {
    return el('li', {},
      el('span', {}, r.node ? t('send.chipPeer', { name: r.display, node: r.node }) : r.display),
      el('button', { type: 'button', 'aria-label': removeLabel, 'on:click': onRemove }, '×'));
  }
  const describePerson = (r) => (r.display === r.username ? r.username
    : t('send.personWithUser', { name: r.display, user: r.username }));

  // Recipients: the chips of those chosen sit between the label and the box that adds more.
  const chips = el('ul', { class: 'chips', 'aria-label': t('send.recipients') });
  function drawChips() {
    clear(chips);
    chips.hidden = !draft.recipients.length;
    for (const r of draft.recipients) {
      chips.appendChild(chip(r, t('send.remove', { name: r.username }), () => {
        draft.recipients = draft.recipients.filter((x) => x.key !== r.key);
        drawChips();
        changed();
        refreshApprovers();
        rec.input.focus();
      }));
    }
  }
  const rec = picker({
    label: t('send.recipients'),
    name: 'recipients',
    search: (text) => searchUsers(text, false),
    noMatch: (text) => t('send.noMatch', { text }),
    describe: (r) => ({ main: describePerson(r),
      extra: [r.node ? t('send.peer', { node: r.node }) : '', r.department].filter(Boolean).join(' · ') }),
    onPick: (r, input) => {
      if (!draft.recipients.some((x) => x.key === r.key)) draft.recipients.push(r);
      input.value = '';
      drawChips();
      changed();
      refreshApprovers();
    },
  });
  drawChips();
  rec.input.id = uid('f');
  form.appendChild(el('div', { class: 'field' },
    el('label', { for: rec.input.id }, t('send.recipients')),
    chips, rec.input, rec.list, rec.status, el('div', { class: 'hint' }, t('send.recipientsHint'))));

  // Approvers: one box per level the policy leaves to the sender, each with the chosen approver as a chip.
  const approverBox = el('div', {});
  form.appendChild(approverBox);
  let levels = 0;
  async function refreshApprovers() {
    const n = await approverLevels(draft.recipients);
    if (n === levels && approverBox.childNodes.length) return;
    levels = n;
    draft.approvers.length = Math.min(draft.approvers.length, n);
    clear(approverBox);
    for (let i = 0; i < n; i += 1) {
      const label = i === 0 && n === 1 ? t('send.approver') : t('send.approverLevel', { level: i + 1 });
      const chosen = el('ul', { class: 'chips', 'aria-label': label });
      const hint = el('div', { class: 'hint' });
      const p = picker({
        label,
        name: `approver${i}`,
        search: (text) => searchUsers(text, true),
        noMatch: (text) => t('send.noApproverMatch', { text }),
        describe: (r) => ({ main: describePerson(r), extra: r.department }),
        onPick: (r, input) => { draft.approvers[i] = r; input.value = ''; drawChosen(); changed(); },
      });
      function drawChosen() {
        clear(chosen);
        const r = draft.approvers[i];
        chosen.hidden = !r;
        hint.textContent = r ? t('send.approverLevelHint') : t('send.approverHint');
        if (!r) return;
        chosen.appendChild(chip(r, t('send.removeApprover', { name: r.username }), () => {
          draft.approvers[i] = undefined;
          drawChosen();
          changed();
          p.input.focus();
        }));
      }
      drawChosen();
      p.input.id = uid('f');
      approverBox.appendChild(el('div', { class: 'field' },
        el('label', { for: p.input.id }, label), chosen, p.input, p.list, p.status, hint));
    }
  }
  await refreshApprovers();

  // Subject
  const subject = el('input', { type: 'text', name: 'subject', value: draft.subject });
  subject.addEventListener('input', () => { draft.subject = subject.value; });
  form.appendChild(field(t('send.subject'), subject));

  // Files: a button that opens the browser's file picker (its own "No file chosen" would sit beside the list of
  // files chosen, which is what counts), and a drop zone. The file box itself stays focusable under its label.
  const fileInput = el('input', { type: 'file', name: 'files', multiple: true, class: 'file-input' });
  fileInput.id = uid('f');
  const fileList = el('ul', { class: 'list files' });
  const fileSummary = el('div', { class: 'hint' });
  function addFiles(list) {
    for (const f of list) {
      if (!draft.files.some((x) => x.name === f.name && x.size === f.size && x.lastModified === f.lastModified)) draft.files.push(f);
    }
    drawFiles();
    changed();
  }
  function drawFiles() {
    clear(fileList);
    fileList.hidden = !draft.files.length;
    fileSummary.textContent = draft.files.length
      ? tn('send.chosen', draft.files.length, { size: formatBytes(draft.files.reduce((n, f) => n + f.size, 0)) }) : '';
    for (const f of draft.files) {
      fileList.appendChild(el('li', { class: 'row' },
        el('span', { class: 'grow' }, f.name), el('span', { class: 'muted' }, formatBytes(f.size)),
        el('button', {
          type: 'button', class: 'secondary', 'aria-label': t('send.remove', { name: f.name }),
          'on:click': () => { draft.files = draft.files.filter((x) => x !== f); drawFiles(); fileInput.focus(); },
        }, '×')));
    }
  }
  fileInput.addEventListener('change', () => { addFiles(Array.from(fileInput.files || [])); fileInput.value = ''; });
  const drop = el('div', { class: 'drop' }, t('send.drop'));
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); drop.textContent = t('send.dropActive'); });
  drop.addEventListener('dragleave', () => { drop.classList.remove('over'); drop.textContent = t('send.drop'); });
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    drop.textContent = t('send.drop');
    if (e.dataTransfer && e.dataTransfer.files) addFiles(Array.from(e.dataTransfer.files));
  });
  form.appendChild(el('div', { class: 'field' },
    el('label', { for: fileInput.id }, t('send.files')),
    fileInput,
    el('label', { for: fileInput.id, class: 'button secondary file-choose' }, t('send.chooseFiles'))));
  form.appendChild(drop);
  form.appendChild(fileList);
  form.appendChild(fileSummary);
  drawFiles();

  const submit = el('button', { type: 'submit' }, t('send.submit'));
  form.appendChild(el('div', { class: 'actions' }, submit));
  form.appendChild(status);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clear(status);
    const problem = (text) => status.appendChild(el('p', { class: 'error', role: 'alert' }, text));
    if (!draft.recipients.length) { problem(t('send.noRecipients')); rec.input.focus(); return; }
    if (!draft.files.length) { problem(t('send.noFiles')); fileInput.focus(); return; }
    const empty = draft.files.find((f) => f.size === 0);
    if (empty) { problem(t('send.emptyFile', { name: empty.name })); return; }
    // Level by level (a level can be chosen before the one above it), so a gap is seen wherever it is.
    const approvers = Array.from({ length: levels }, (_, i) => (draft.approvers[i] && draft.approvers[i].username) || '');
    const gap = approvers.indexOf('');
    if (gap >= 0) {
      problem(t('send.noApprover'));
      const box = approverBox.querySelectorAll('input[role=combobox]')[gap];
      if (box) box.focus();
      return;
    }
    submit.disabled = true;
    try {
      let caps = {};
      try { caps = await api('/api/v2/transfers/outbound-transfers/upload-capabilities', {}, { method: 'GET' }); } catch (_) { caps = {}; }
      const files = draft.files.slice();
      const body = {
        recipients: draft.recipients.map((r) => r.key),
        subject: draft.subject || files.map((f) => f.name).join(', ').slice(0, 200),
        fileList: {
          fileCnt: files.length,
          totalSize: files.reduce((n, f) => n + f.size, 0),
          fileList: files.map((f) => ({ name: f.name, size: f.size, hashScheme: 'chunk-merkle-v1' })),
        },
      };
      if (levels > 0) body.approverUsernames = approvers;
      const peerRecipients = draft.recipients.filter((r) => r.node);
      if (peerRecipients.length) {
        body.recipientSnapshots = peerRecipients.map((r) => ({
          username: r.username, dstNode: r.node, displayText: r.display, department: r.department, title: r.title,
        }));
      }
      const created = await api('/api/v2/transfers/outbound-transfers/create', body);
      const s = session();
      const job = {
        owner: `${s.corpId}/${s.userName}`,
        taskId: created.taskId,
        corpId: s.corpId,
        subject: body.subject,
        reservationId: (created.storageReservation && created.storageReservation.reservationId) || '',
        manifestBatchLimit: caps.manifestBatchLimit || 128,
        files: (created.files || []).map((f, i) => ({
          fileId: f.fileId, name: f.name || files[i].name, size: Number(f.size), chunkSize: Number(f.chunkSize || created.chunkSize),
        })),
        createdAt: Date.now(),
      };
      rememberJob(job);
      resetDraft();
      startUpload(job, files, ctx);
    } catch (err) {
      status.appendChild(quotaRefusalNode(err) || errorNode(err));
    } finally {
      submit.disabled = false;
    }
  });
}

export default { id: 'send', nav: 'nav.send', render };
export { renderUpload };
