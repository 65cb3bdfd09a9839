// One sent task: its state, who approves at which level, and for each file the pipeline steps in words and, when
// it is blocked, why and what the sender can do.

import { el, clear, formatBytes, focusAtRest } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, errorNode } from '../api.js';
import { readOutboundTask } from '../upload.js';
import { taskStatusText, fileStatusText, approvalText, stepName, stepStatus, fileReason, blockedReason, personText } from '../words.js';
import { recipientsText, statusBadge } from './outbox.js';

addTexts({
  en: {
    'task.title': 'Task',
    'task.notFound': 'This task was not found among your sends.',
    'task.to': 'To',
    'task.state': 'State',
    'task.approval': 'Approval',
    'task.level': 'Level {n}',
    'task.approverState': '{who}: {state}',
    'task.files': 'Files',
    'task.steps': 'Steps of {name}',
    'task.why': 'Why: {words}',
    'task.todo': 'What you can do: {words}',
    'task.retry': 'Retry the task',
    'task.retried': 'The task runs again.',
    'task.cancel': 'Cancel the task',
    'task.cancelled': 'The task was cancelled.',
    'task.resumeHint': 'The upload is not finished. Open Send and choose the files again to finish it.',
    'task.comment': 'Comment: {text}',
    'task.approvalStopped': 'Never asked: the task stopped before its files were through the checks.',
    'task.participant.pending': 'waiting',
    'task.participant.approved': 'approved',
    'task.participant.rejected': 'rejected',
    'task.participant.transferred': 'handed on',
    'task.approverGone': 'Nobody can approve this send now: {who} can no longer sign in. Ask your tenant administrator to hand the request to another approver, or cancel the task.',
    'task.approverDisabled': 'account disabled',
  },
  zh: {
    'task.title': '任务',
    'task.notFound': '在您的发送中找不到此任务。',
    'task.to': '收件人',
    'task.state': '状态',
    'task.approval': '审批',
    'task.level': '第 {n} 级',
    'task.approverState': '{who}：{state}',
    'task.files': '文件',
    'task.steps': '{name} 的处理步骤',
    'task.why': '原因：{words}',
    'task.todo': '您可以：{words}',
    'task.retry': '重试任务',
    'task.retried': '任务已重新运行。',
    'task.cancel': '取消任务',
    'task.cancelled': '任务已取消。',
    'task.resumeHint': '上传尚未完成。打开“发送”并重新选择文件即可完成。',
    'task.comment': '意见：{text}',
    'task.approvalStopped': '未提交审批：任务在文件通过检查前已停止。',
    'task.participant.pending': '等待中',
    'task.participant.approved': '已批准',
    'task.participant.rejected': '已驳回',
    'task.participant.transferred': '已转交',
    'task.approverGone': '目前无人可以审批此发送：{who} 已无法登录。请联系租户管理员将申请转交给其他审批员，或取消此任务。',
    'task.approverDisabled': '账号已停用',
  },
});

function participantState(s) {
  const key = `task.participant.${s}`;
  const text = t(key);
  return text === key ? String(s || '') : text;
}

async function approvalSection(row) {
  const stopped = ['E', 'C'].includes(row.status) && (!row.approvalStatus || row.approvalStatus === 'awaiting_files');
  const box = el('section', {}, el('h2', {}, t('task.approval')),
    el('p', {}, stopped ? t('task.approvalStopped') : approvalText(row.approvalStatus)));
  if (!row.approvalRequestId) return box;
  try {
    const d = await api('/api/v2/approvals/approval-requests/read-detail', { requestId: row.approvalRequestId });
    const name = (p) => p.actorDisplayText || p.actorUsername || p.actorRef;
    if (d.approverUnavailable) {
      const gone = (d.steps || []).filter((s) => s.status === 'pending' && s.actorActive === false).map(name);
      box.appendChild(el('p', { class: 'notice approver-gone', role: 'status' }, t('task.approverGone', { who: gone.join(', ') })));
    }
    const levels = el('ol', { class: 'levels' });
    (d.nodes || []).forEach((node, i) => {
      const who = (node.participants || []).map((p) => el('li', {},
        t('task.approverState', { who: personText(name(p)), state: participantState(p.status) }),
        p.actorActive === false ? el('span', { class: 'muted' }, ` · ${t('task.approverDisabled')}`) : null,
        p.comment ? el('span', { class: 'muted' }, ` · ${t('task.comment', { text: p.comment })}`) : null));
      levels.appendChild(el('li', {}, el('strong', {}, t('task.level', { n: i + 1 })), ' ',
        el('span', { class: 'muted' }, participantState(node.status)), el('ul', {}, who)));
    });
    box.appendChild(levels);
  } catch (err) {
    box.appendChild(errorNode(err));
  }
  return box;
}

async function render(root, ctx) {
  const taskId = ctx.params[0] || '';
  const status = el('div', { 'aria-live': 'polite' }, t('common.loading'));
  root.appendChild(status);
  let row;
  try {
    row = await readOutboundTask(taskId);
  } catch (err) {
    clear(status).appendChild(errorNode(err));
    return;
  }
  clear(status);
  if (!row) { status.appendChild(el('p', { class: 'error', role: 'alert' }, t('task.notFound'))); return; }
  const subject = row.subject || row.taskId;
  root.appendChild(el('div', { class: 'row' },
    el('h1', { class: 'grow' }, subject),
    el('button', { type: 'button', class: 'secondary', 'on:click': () => ctx.go('task', [taskId]) }, t('common.refresh'))));
  const facts = el('dl', { class: 'facts' },
    el('dt', {}, t('task.to')), el('dd', {}, recipientsText(row)),
    el('dt', {}, t('task.state')), el('dd', {}, statusBadge(row), ' ', el('small', { class: 'muted' }, row.taskId)));
  root.appendChild(el('section', { class: 'card' }, facts));
  const taskReason = row.status === 'E' ? blockedReason(row.errorCode || row.failureReason) : null;
  const actionStatus = el('div', { role: 'status', 'aria-live': 'polite' });
  const actions = el('div', { class: 'actions' });
  if (taskReason) {
    root.appendChild(el('div', { class: 'error', role: 'alert' },
      el('p', {}, t('task.why', { words: taskReason.words })), el('p', {}, t('task.todo', { words: taskReason.todo })),
      el('small', { class: 'error-code' }, t('common.errorCode', { code: taskReason.code }))));
  }
  if (row.status === 'E' && (!taskReason || taskReason.retry)) {
    actions.appendChild(el('button', {
      type: 'button',
      'on:click': async () => {
        clear(actionStatus);
        try {
          await api('/api/v2/transfers/outbound-transfers/retry', { taskId });
          actionStatus.appendChild(el('p', { class: 'notice' }, t('task.retried')));
        } catch (err) { actionStatus.appendChild(errorNode(err)); }
      },
    }, t('task.retry')));
  }
  if (!['F', 'C', 'E'].includes(row.status)) {
    actions.appendChild(el('button', {
      type: 'button', class: 'danger',
      'on:click': async () => {
        clear(actionStatus);
        try {
          await api('/api/v2/transfers/outbound-transfers/cancel', { taskId });
          actionStatus.appendChild(el('p', { class: 'notice' }, t('task.cancelled')));
        } catch (err) { actionStatus.appendChild(errorNode(err)); }
      },
    }, t('task.cancel')));
  }
  if (row.stage === 'U' && row.status !== 'C' && (row.fileList || []).some((f) => f.manifestState === 'building')) {
    root.appendChild(el('p', { class: 'notice' }, t('task.resumeHint')));
  }
  root.appendChild(actions);
  root.appendChild(actionStatus);
  root.appendChild(await approvalSection(row));

  root.appendChild(el('h2', {}, t('task.files')));
  const files = el('ul', { class: 'list' });
  for (const f of row.fileList || []) {
    const steps = (f.securityPipeline && f.securityPipeline.steps) || [];
    const reason = fileReason(f);
    files.appendChild(el('li', {},
      el('div', { class: 'row' },
        el('strong', { class: 'grow' }, f.name),
        el('span', { class: 'muted' }, formatBytes(Number(f.size) || 0)),
        el('span', { class: `badge ${f.status === 'E' ? 'bad' : (f.status === 'F' ? 'good' : '')}` }, fileStatusText(f))),
      el('ol', { class: 'steps', 'aria-label': t('task.steps', { name: f.name }) },
        steps.map((s) => el('li', { class: s.status }, `${stepName(s.key)}: ${stepStatus(s.status)}`))),
      reason ? el('div', { class: reason.retry || f.status !== 'E' ? 'notice' : 'error', role: f.status === 'E' ? 'alert' : null },
        el('p', {}, t('task.why', { words: reason.words })),
        el('p', {}, t('task.todo', { words: reason.todo })),
        el('small', { class: 'error-code' }, t('common.errorCode', { code: reason.code }))) : null));
  }
  root.appendChild(files);
  // A task still moving is shown as it goes.
  if (!['F', 'C', 'E'].includes(row.status) && ctx.isCurrent) {
    setTimeout(() => {
      if (ctx.isCurrent() && focusAtRest() && location.hash.startsWith('#/task/')) ctx.go('task', [taskId]);
    }, 4000);
  }
}

export default { id: 'task', nav: null, title: 'task.title', render };
