// The tenant's storage quota in words: a refusal of the quota says how much the send needs, how much is free, what
// holds the rest (stored files, the reservations of sends still in flight) and who can raise it; when only sends in
// flight stand in the way (the refusal is retryable), that the room comes back and when to try again. The server's
// refusal carries those figures (quotaBytes, storedBytes, reservedBytes, reservationCount, quotaRaisedBy beside
// requiredBytes and availableBytes); without them the general words of the code are shown.

import { el, formatBytes } from './dom.js';
import { t, addTexts } from './i18n.js';
import { ApiError } from './api.js';

addTexts({
  en: {
    'quota.refused': 'This send needs {need} of storage, but only {free} of your organisation’s quota of {quota} is free.',
    'quota.heldNoSends': 'Stored files hold {stored}; no send is in flight.',
    'quota.heldOneSend': 'Stored files hold {stored}, and 1 send still in flight holds {reserved} until it is finished or cancelled.',
    'quota.heldSends': 'Stored files hold {stored}, and {count} sends still in flight hold {reserved} until they are finished or cancelled.',
    'quota.sizeNote': 'While a send is in flight it holds about three times the size of its files.',
    'quota.raiseTenantAdmin': 'An administrator of your organisation can raise the quota (Administration, Storage quota), or delete files that are no longer needed.',
    'quota.raisePlatformAdmin': 'Only the platform administrator can raise the quota; ask them, or delete files that are no longer needed.',
    'quota.retryIn': 'Sends in flight hold this room only until they are finished: try again in {seconds} seconds.',
    'quota.retrySoon': 'Sends in flight hold this room only until they are finished: try again shortly.',
  },
  zh: {
    'quota.refused': '本次发送需要 {need} 存储空间，但本组织的存储配额 {quota} 中只剩 {free} 可用。',
    'quota.heldNoSends': '已存储的文件占用 {stored}；当前没有进行中的发送。',
    'quota.heldOneSend': '已存储的文件占用 {stored}，1 个进行中的发送预留了 {reserved}，完成或取消后释放。',
    'quota.heldSends': '已存储的文件占用 {stored}，{count} 个进行中的发送预留了 {reserved}，完成或取消后释放。',
    'quota.sizeNote': '发送进行期间，约占用其文件大小三倍的空间。',
    'quota.raiseTenantAdmin': '本组织的管理员可以提高配额（管理 → 存储配额），也可以删除不再需要的文件。',
    'quota.raisePlatformAdmin': '只有平台管理员可以提高配额；请联系平台管理员，或删除不再需要的文件。',
    'quota.retryIn': '进行中的发送只在完成前占用这部分空间：请在 {seconds} 秒后重试。',
    'quota.retrySoon': '进行中的发送只在完成前占用这部分空间：请稍后重试。',
  },
});

function figure(body, key) {
  const v = Number(body[key]);
  return Number.isFinite(v) && v >= 0 ? v : null;
}

// The sentences of a refusal of the tenant's quota that carries its figures; null for any other error.
export function quotaRefusalTexts(err) {
  if (!(err instanceof ApiError) || err.code !== 'tenant_quota_exceeded') return null;
  const body = err.body || {};
  const quota = figure(body, 'quotaBytes');
  const need = figure(body, 'requiredBytes');
  const free = figure(body, 'availableBytes');
  if (!quota || need === null || free === null) return null;
  const stored = figure(body, 'storedBytes') || 0;
  const reserved = figure(body, 'reservedBytes') || 0;
  const count = figure(body, 'reservationCount') || 0;
  const vars = {
    need: formatBytes(need), free: formatBytes(free), quota: formatBytes(quota),
    stored: formatBytes(stored), reserved: formatBytes(reserved), count,
  };
  let held = 'quota.heldSends';
  if (count === 0) held = 'quota.heldNoSends';
  else if (count === 1) held = 'quota.heldOneSend';
  // Retryable: the stored files leave room for the send, so there is nothing to delete or raise, only to wait.
  if (body.retryable === true) {
    const seconds = figure(body, 'retryAfterSeconds');
    return [
      t('quota.refused', vars),
      t(held, vars),
      seconds ? t('quota.retryIn', { seconds }) : t('quota.retrySoon'),
    ];
  }
  return [
    t('quota.refused', vars),
    t(held, vars),
    t('quota.sizeNote'),
    t(body.quotaRaisedBy === 'platform_admin' ? 'quota.raisePlatformAdmin' : 'quota.raiseTenantAdmin'),
  ];
}

// The refusal as an alert with its code in small print, in the client's language only (the server's own message is
// Chinese whatever the client speaks); null when the error is not such a refusal.
export function quotaRefusalNode(err) {
  const texts = quotaRefusalTexts(err);
  if (!texts) return null;
  return el('div', { class: 'error quota-refusal', role: 'alert' },
    ...texts.map((text) => el('p', { class: 'error-words' }, text)),
    el('small', { class: 'error-code' }, t('common.errorCode', { code: err.code })));
}
