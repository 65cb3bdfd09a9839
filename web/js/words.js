// Words for the server's states and codes: the task and file letters, the pipeline steps, approval states and
// the reasons a file is blocked or waits. What a code means and what the person can do about it.

import { t, addTexts, hasText, lang } from './i18n.js';

addTexts({
  en: {
    'task.status.U': 'Uploading',
    'task.status.W': 'Waiting',
    'task.status.R': 'Delivering',
    'task.status.F': 'Delivered',
    'task.status.E': 'Failed',
    'task.status.C': 'Cancelled',
    'task.status.W.awaiting_files': 'Waiting for the files',
    'task.status.W.pending': 'Waiting for approval',
    'task.status.W.rejected': 'Rejected',
    'task.status.W.approved': 'Approved, delivering',
    'file.status.U': 'Uploading',
    'file.status.W': 'In the checks',
    'file.status.F': 'Ready',
    'file.status.E': 'Blocked',
    'file.status.C': 'Cancelled',
    'approval.awaiting_files': 'Not yet asked: the files are still being uploaded or checked',
    'approval.pending': 'Waiting for the approver',
    'approval.approved': 'Approved',
    'approval.rejected': 'Rejected',
    'approval.cancelled': 'Withdrawn',
    'step.transfer': 'Chunks received',
    'step.hash': 'Hash check',
    'step.virus': 'Virus scan',
    'step.crypto': 'Encryption',
    'step.integrity': 'Integrity',
    'step.ledger': 'Ledger',
    'step.status.waiting': 'waiting',
    'step.status.active': 'running',
    'step.status.done': 'done',
    'step.status.failed': 'failed',
    'step.status.skipped': 'skipped',
    'reason.virus_signature_detected': 'Blocked by the virus scan: the file carries a virus signature.',
    'reason.virus_scan_blocked': 'Blocked by the virus scan.',
    'reason.virus_blocked': 'Blocked by the virus scan.',
    'reason.virus_scan_service_unavailable': 'The virus scanner could not be reached, so the file was not scanned.',
    'reason.virus_scan_timeout': 'The virus scanner did not answer in time.',
    'reason.virus_scan_error': 'The virus scanner refused the file (its size or format).',
    'reason.waiting_for_virus_scanner': 'Waiting for the virus scanner; the server tries again by itself.',
    'reason.waiting_for_storage': 'Waiting for storage space on the server; it goes on by itself.',
    'reason.waiting_for_key_service': 'Waiting for the key service; the server tries again by itself.',
    'reason.waiting_for_worker': 'Waiting for a free worker on the server; it goes on by itself.',
    'reason.merkle_root_mismatch': 'The hash check failed: the file changed while it was being sent.',
    'reason.hash_mismatch': 'The hash check failed: the file changed while it was being sent.',
    'reason.content_sha256_mismatch': 'The hash check failed: the file changed while it was being sent.',
    'reason.virus_scan_pre_scan_content_unavailable': 'A chunk was acknowledged that the server never received.',
    'reason.peer_receive_failed': 'The receiving node could not take the files.',
    'reason.other': 'The server stopped the task ({code}).',
    'todo.virus': 'This file cannot be sent. Remove it and send the others in a new send.',
    'todo.retry': 'You can try again; the server redoes what failed.',
    'todo.scanner': 'Try again shortly, or ask the administrator to check the virus scanner.',
    'todo.resend': 'Send the file again in a new send.',
    'todo.wait': 'Nothing to do: it goes on by itself.',
    'party.onNode': '{name} (on node {node})',
    'party.givenBySender': 'name given by the sender, not confirmed by its node',
  },
  zh: {
    'party.onNode': '{name}（位于节点 {node}）',
    'party.givenBySender': '名称由发送人填写，未经对方节点确认',
    'task.status.U': '上传中',
    'task.status.W': '等待中',
    'task.status.R': '投递中',
    'task.status.F': '已送达',
    'task.status.E': '失败',
    'task.status.C': '已取消',
    'task.status.W.awaiting_files': '等待文件',
    'task.status.W.pending': '等待审批',
    'task.status.W.rejected': '已驳回',
    'task.status.W.approved': '已批准，投递中',
    'file.status.U': '上传中',
    'file.status.W': '检查中',
    'file.status.F': '就绪',
    'file.status.E': '已拦截',
    'file.status.C': '已取消',
    'approval.awaiting_files': '尚未提交审批：文件仍在上传或检查中',
    'approval.pending': '等待审批人审批',
    'approval.approved': '已批准',
    'approval.rejected': '已驳回',
    'approval.cancelled': '已撤回',
    'step.transfer': '分片接收',
    'step.hash': '哈希校验',
    'step.virus': '病毒查杀',
    'step.crypto': '加密',
    'step.integrity': '完整性',
    'step.ledger': '存证',
    'step.status.waiting': '等待',
    'step.status.active': '进行中',
    'step.status.done': '完成',
    'step.status.failed': '失败',
    'step.status.skipped': '跳过',
    'reason.virus_signature_detected': '已被病毒查杀拦截：文件含有病毒特征。',
    'reason.virus_scan_blocked': '已被病毒查杀拦截。',
    'reason.virus_blocked': '已被病毒查杀拦截。',
    'reason.virus_scan_service_unavailable': '无法连接病毒扫描服务，文件未被扫描。',
    'reason.virus_scan_timeout': '病毒扫描服务未及时响应。',
    'reason.virus_scan_error': '病毒扫描服务拒绝了该文件（大小或格式）。',
    'reason.waiting_for_virus_scanner': '正在等待病毒扫描服务，服务器会自动重试。',
    'reason.waiting_for_storage': '正在等待服务器存储空间，会自动继续。',
    'reason.waiting_for_key_service': '正在等待密钥服务，服务器会自动重试。',
    'reason.waiting_for_worker': '正在排队等待服务器处理，会自动继续。',
    'reason.merkle_root_mismatch': '哈希校验失败：发送过程中文件发生了变化。',
    'reason.hash_mismatch': '哈希校验失败：发送过程中文件发生了变化。',
    'reason.content_sha256_mismatch': '哈希校验失败：发送过程中文件发生了变化。',
    'reason.virus_scan_pre_scan_content_unavailable': '确认了服务器从未收到的分片。',
    'reason.peer_receive_failed': '接收节点无法接收这些文件。',
    'reason.other': '服务器停止了该任务（{code}）。',
    'todo.virus': '此文件不能发送。请去掉它，在新的发送中发送其他文件。',
    'todo.retry': '您可以重试，服务器会重做失败的部分。',
    'todo.scanner': '请稍后重试，或请管理员检查病毒扫描服务。',
    'todo.resend': '请在新的发送中重新发送该文件。',
    'todo.wait': '无需操作，会自动继续。',
  },
});

const VIRUS = new Set(['virus_signature_detected', 'virus_scan_blocked', 'virus_blocked']);
const SCANNER = new Set(['virus_scan_service_unavailable', 'virus_scan_timeout', 'virus_scan_error']);
const HASH = new Set(['merkle_root_mismatch', 'hash_mismatch', 'content_sha256_mismatch',
  'virus_scan_pre_scan_content_unavailable']);

// A person's name with the node it is on, where that is another node than `home` (the signed-in account's): the
// same user name can be taken on two nodes, and a file that leaves the node is another decision than one that
// stays.
export function partyText(name, node, home) {
  const who = personText(name);
  return node && home && node !== home ? t('party.onNode', { name: who, node }) : who;
}

// A person as the server names them: "Name（user）", with the full-width brackets of Chinese text. English text
// writes them as a space and ASCII brackets: "Name (user)".
export function personText(text) {
  const s = String(text || '');
  if (lang() === 'zh') return s;
  return s.replace(/\s*\uFF08\s*/g, ' (').replace(/\s*\uFF09/g, ')').trim();
}

// A recipient as every view shows it: its address (<user>@<node>) always, the display text beside it, and a mark
// when that text is the sender's own, which the recipient's node did not confirm.
export function recipientText(r) {
  const address = r.dstAddress || (r.username && r.dstNode ? `${r.username}@${r.dstNode}` : r.username || '');
  // The server's display text may already end in the user name ("Name（user）"): beside the address it is said once.
  const own = String(r.displayText || '').replace(/\s*[（(]\s*([^（）()]*?)\s*[)）]\s*$/,
    (whole, inner) => (inner && (inner === r.username || inner === address) ? '' : whole));
  const name = own && own !== address && own !== r.username ? personText(own) : '';
  const text = name && address ? `${name} <${address}>` : name || address;
  if (r.displayTextSource !== 'sender') return text;
  return lang() === 'zh' ? `${text}（${t('party.givenBySender')}）` : `${text} (${t('party.givenBySender')})`;
}

export function codeOf(text) {
  const s = String(text || '');
  const i = s.indexOf(':');
  return i >= 0 ? s.slice(0, i) : s;
}

export function taskStatusText(row) {
  if (row.status === 'W' && row.approvalStatus && hasText(`task.status.W.${row.approvalStatus}`)) {
    return t(`task.status.W.${row.approvalStatus}`);
  }
  return hasText(`task.status.${row.status}`) ? t(`task.status.${row.status}`) : String(row.status || '');
}

export function fileStatusText(f) {
  return hasText(`file.status.${f.status}`) ? t(`file.status.${f.status}`) : String(f.status || '');
}

export function approvalText(status) {
  return hasText(`approval.${status}`) ? t(`approval.${status}`) : String(status || '');
}

export function stepName(key) {
  return hasText(`step.${key}`) ? t(`step.${key}`) : key;
}

export function stepStatus(status) {
  return hasText(`step.status.${status}`) ? t(`step.status.${status}`) : String(status || '');
}

// The reason a file or task is blocked or waits, in words, with what the sender can do and whether the API's
// retry applies. null when nothing is wrong.
export function blockedReason(code) {
  const c = codeOf(code);
  if (!c) return null;
  let todo = 'todo.retry';
  let retry = true;
  if (VIRUS.has(c)) { todo = 'todo.virus'; retry = false; }
  else if (SCANNER.has(c)) todo = 'todo.scanner';
  else if (HASH.has(c)) { todo = 'todo.resend'; retry = false; }
  else if (c.startsWith('waiting_for_')) { todo = 'todo.wait'; retry = false; }
  const words = hasText(`reason.${c}`) ? t(`reason.${c}`) : t('reason.other', { code: c });
  return { code: c, words, todo: t(todo), retry };
}

// The first reason found on a file row: its failed step's reason, its error, its wait.
export function fileReason(f) {
  const steps = (f.securityPipeline && f.securityPipeline.steps) || [];
  const failed = steps.find((s) => s.status === 'failed' && s.reasonCode);
  if (failed) return blockedReason(failed.reasonCode);
  if (f.errorCode) return blockedReason(f.errorCode);
  if (f.status === 'E' && f.failureReason) return blockedReason(f.failureReason);
  if (f.waitReason) return blockedReason(f.waitReason);
  const waiting = steps.find((s) => s.status === 'waiting' && s.reasonCode && String(s.reasonCode).startsWith('waiting_for_'));
  if (waiting) return blockedReason(waiting.reasonCode);
  return null;
}
