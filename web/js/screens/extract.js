// The public extract page: whoever holds a share's link types its extract code here and downloads the files, with
// no account. The server names the files only once the code was accepted; after a few wrong codes from one address
// it asks for a small sum with every code, and it says how long an address or a share closed to codes must wait. The link is #/extract/<task|library>/<policyId>; the download itself is a navigation to the byte
// route the server names, so the browser streams it and the byte route's own refusal page shows when it refuses.

import { el, clear, field, formatBytes, formatTime } from '../dom.js';
import { t, tn, addTexts } from '../i18n.js';
import { api, errorNode, ApiError } from '../api.js';
import { openPreview } from '../preview.js';

addTexts({
  en: {
    'extract.title': 'Download a shared file',
    'extract.intro': 'Someone shared files with you. Type the extract code they gave you to download them.',
    'extract.code': 'Extract code',
    'extract.open': 'Open',
    'extract.files': 'Shared files',
    'extract.download': 'Download {name}',
    'extract.preview': 'Preview {name}',
    'extract.preparing': 'Preparing {name} for download…',
    'extract.started': 'The download of {name} has started.',
    'extract.validUntil': 'Available until {when}.',
    'extract.remaining': '{n} downloads left',
    'extract.remaining.one': '{n} download left',
    'extract.exhausted': 'No downloads left',
    'extract.badLink': 'This link is not complete. Ask the person who shared it for the whole link.',
    'extract.pendingApproval': 'This share is still waiting for approval. Try again later.',
    'extract.rejected': 'This share was not approved.',
    'extract.revoked': 'This share has been withdrawn by the person who made it.',
    'extract.expired': 'This share has expired.',
    'extract.gaveUp': 'The file is still being prepared. Try again in a minute.',
    'extract.refused.extract_code_required': 'The extract code is wrong.',
    'extract.refused.policy_not_found': 'This share does not exist (or no longer exists).',
    'extract.refused.extract_count_exhausted': 'This file has been downloaded as many times as the share allows.',
    'extract.refused.extract_code_locked': 'Too many wrong codes. Wait a while and try again.',
    'extract.refused.policy_revoked': 'This share has been withdrawn by the person who made it.',
    'extract.refused.policy_expired': 'This share has expired.',
    'extract.refused.policy_approval_pending': 'This share is still waiting for approval. Try again later.',
    'extract.refused.captcha_required': 'After several wrong codes, answer the sum below together with the code.',
    'extract.refused.captcha_invalid': 'The answer to the sum was wrong. Answer the new one.',
    'extract.refused.captcha_expired': 'The sum has expired. Answer the new one.',
    'extract.refused.captcha_consumed': 'That sum was already used. Answer the new one.',
    'extract.locked': 'Too many wrong codes were typed for this share, so it takes no code for now. Try again in about {minutes} min.',
    'extract.wait': 'Too many wrong codes from your network. Try again in {seconds} s.',
    'extract.captcha': 'Sum',
    'extract.captchaHint': 'Type the answer to: {prompt}',
    'extract.captchaNew': 'Another sum',
  },
  zh: {
    'extract.title': '下载分享的文件',
    'extract.intro': '有人与您分享了文件。请输入对方提供的提取码后下载。',
    'extract.code': '提取码',
    'extract.open': '打开',
    'extract.files': '分享的文件',
    'extract.download': '下载 {name}',
    'extract.preview': '预览 {name}',
    'extract.preparing': '正在准备下载 {name}…',
    'extract.started': '{name} 已开始下载。',
    'extract.validUntil': '有效期至 {when}。',
    'extract.remaining': '剩余 {n} 次下载',
    'extract.remaining.one': '剩余 {n} 次下载',
    'extract.exhausted': '下载次数已用完',
    'extract.badLink': '此链接不完整，请向分享人索取完整链接。',
    'extract.pendingApproval': '此分享仍在等待审批，请稍后再试。',
    'extract.rejected': '此分享未获批准。',
    'extract.revoked': '分享人已撤销此分享。',
    'extract.expired': '此分享已过期。',
    'extract.gaveUp': '文件仍在准备中，请一分钟后再试。',
    'extract.refused.extract_code_required': '提取码错误。',
    'extract.refused.policy_not_found': '此分享不存在（或已不存在）。',
    'extract.refused.extract_count_exhausted': '此文件的下载次数已达到分享允许的上限。',
    'extract.refused.extract_code_locked': '错误次数过多，请稍后再试。',
    'extract.refused.policy_revoked': '分享人已撤销此分享。',
    'extract.refused.policy_expired': '此分享已过期。',
    'extract.refused.policy_approval_pending': '此分享仍在等待审批，请稍后再试。',
    'extract.refused.captcha_required': '提取码已错误多次，请同时输入提取码并回答下面的算式。',
    'extract.refused.captcha_invalid': '算式答案错误，请回答新的算式。',
    'extract.refused.captcha_expired': '算式已过期，请回答新的算式。',
    'extract.refused.captcha_consumed': '该算式已使用，请回答新的算式。',
    'extract.locked': '此分享的提取码错误次数过多，暂不接受提取码。请约 {minutes} 分钟后再试。',
    'extract.wait': '您所在网络的提取码错误次数过多，请 {seconds} 秒后再试。',
    'extract.captcha': '算式',
    'extract.captchaHint': '请输入答案：{prompt}',
    'extract.captchaNew': '换一个算式',
  },
});

const RETRY_MS = 1500;
// Refusals that mean the server is still preparing the plain copy: the same request succeeds a little later.
const NOT_READY = new Set(['decrypt_pending', 'file_not_ready', 'prepared_artifact_missing', 'file_content_unavailable',
  'download_preparation_storage_insufficient', 'plain_copy_preparing']);

// The page's own words for the refusals a share's reader meets; the client-wide words (errorNode) for the rest.
// They are this page's keys, not err.<code>: another screen may word the same code for its own reader.
const CAPTCHA_CODES = new Set(['captcha_required', 'captcha_invalid', 'captcha_expired', 'captcha_consumed']);
const REFUSALS = new Set(['extract_code_required', 'policy_not_found', 'extract_count_exhausted', 'extract_code_locked', 'policy_revoked', 'policy_expired', 'policy_approval_pending', ...CAPTCHA_CODES]);

// The wait a refusal names, in milliseconds (0 when it names none).
function waitOf(err) {
  const ms = err && err.body ? Number(err.body.retryAfterMs) : 0;
  return Number.isFinite(ms) && ms > 0 ? ms : 0;
}

// The words of a refusal on this page: the share's lock and an address's wait say how long.
function refusalWords(err) {
  const wait = waitOf(err);
  if (err.code === 'extract_code_locked' && wait) return t('extract.locked', { minutes: Math.max(1, Math.ceil(wait / 60000)) });
  if (err.code === 'rate_limited' && wait) return t('extract.wait', { seconds: Math.max(1, Math.ceil(wait / 1000)) });
  return REFUSALS.has(err.code) ? t(`extract.refused.${err.code}`) : '';
}

function refusalNode(err) {
  const words = err instanceof ApiError ? refusalWords(err) : '';
  if (!words) return errorNode(err);
  return el('div', { class: 'error', role: 'alert' },
    el('span', { class: 'error-words' }, words),
    el('small', { class: 'error-code' }, t('common.errorCode', { code: err.code })));
}

export function worthRetrying(err) {
  return err instanceof ApiError && (err.retryable || NOT_READY.has(err.code));
}
const RETRY_LIMIT = 80;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Why a share cannot be used now, or '' when it can.
export function shareBlockText(share, nowSeconds) {
  if (!share) return t('extract.refused.policy_not_found');
  if (share.revoked || share.revokedAt) return t('extract.revoked');
  if (share.approvalStatus === 'rejected') return t('extract.rejected');
  if (share.approvalStatus && share.approvalStatus !== 'approved') return t('extract.pendingApproval');
  if (share.validUntil && Number(share.validUntil) < nowSeconds) return t('extract.expired');
  return '';
}

// Asks the server for the byte route of one file, waiting while it prepares a plain copy.
async function downloadUrl(kind, policyId, fileId, grantId, onWait) {
  const path = kind === 'library' ? '/api/public/v2/file-access/library-extract/download'
    : '/api/public/v2/file-access/task-extract/download';
  for (let attempt = 0; ; attempt += 1) {
    try {
      const data = await api(path, { policyId, fileId, grantId });
      if (data && data.downloadUrl) return data.downloadUrl;
      throw new ApiError({ status: 200, code: 'download_url_missing', message: '', retryable: false, body: data });
    } catch (e) {
      if (!worthRetrying(e) || attempt >= RETRY_LIMIT) throw e;
      onWait();
      await sleep(RETRY_MS);
    }
  }
}

export default {
  id: 'extract',
  nav: null,
  title: 'extract.title',
  public: true,
  async render(root, ctx) {
    const params = ctx.params || [];
    const kind = params[0] === 'library' ? 'library' : 'task';
    const policyId = params[1] || (params[0] && params[0] !== 'task' && params[0] !== 'library' ? params[0] : '');
    const box = el('section', { class: 'screen extract' }, el('h1', {}, t('extract.title')));
    root.appendChild(box);
    if (!policyId) {
      box.appendChild(el('p', { class: 'error', role: 'alert' }, t('extract.badLink')));
      return;
    }
    let grantId = ctx.query ? ctx.query.get('grantId') || '' : '';
    // Before its code was accepted a share tells only what asking for the code needs; its files come with a grant.
    const openShare = () => api('/api/public/v2/extract-links/extract-access/public-extract-open',
      grantId ? { policyId, grantId } : { policyId });
    let share;
    try {
      share = await openShare();
    } catch (e) {
      box.appendChild(refusalNode(e));
      return;
    }
    if (!ctx.isCurrent()) return;
    const blocked = shareBlockText(share, Date.now() / 1000);
    if (blocked) {
      box.appendChild(el('p', { class: 'notice', role: 'alert' }, blocked));
      return;
    }
    box.appendChild(el('p', {}, t('extract.intro')));
    if (share.validUntil) box.appendChild(el('p', { class: 'small' }, t('extract.validUntil', { when: formatTime(share.validUntil) })));
    const filesBox = el('div', { class: 'extract-files' });
    const status = el('div', { class: 'extract-status', role: 'status', 'aria-live': 'polite' });
    const previewArea = el('div', { class: 'preview-area' });

    const showFiles = () => {
      clear(filesBox);
      filesBox.appendChild(el('h2', {}, t('extract.files')));
      const ul = el('ul', { class: 'files' });
      for (const f of share.files || []) {
        const name = f.name || f.fileId;
        const left = f.downloadCountLimit ? (f.countExhausted ? t('extract.exhausted') : tn('extract.remaining', f.downloadCountRemaining)) : '';
        const download = el('button', {
          type: 'button',
          'on:click': async (e) => {
            const button = e.currentTarget;
            button.disabled = true;
            clear(status);
            try {
              const url = await downloadUrl(kind, policyId, f.fileId, grantId, () => {
                clear(status).appendChild(el('span', {}, t('extract.preparing', { name })));
              });
              clear(status).appendChild(el('span', {}, t('extract.started', { name })));
              window.location.assign(url);
            } catch (err) {
              clear(status).appendChild(worthRetrying(err) ? el('p', { class: 'notice' }, t('extract.gaveUp')) : refusalNode(err));
            } finally {
              button.disabled = false;
            }
          },
        }, t('extract.download', { name }));
        const preview = el('button', {
          type: 'button', class: 'secondary',
          'on:click': () => openPreview(previewArea, { public: true, sourceType: kind, policyId, fileId: f.fileId, grantId, fileName: name }),
        }, t('extract.preview', { name }));
        ul.appendChild(el('li', {},
          el('span', { class: 'file-name' }, name), ' ',
          f.size !== undefined ? el('span', { class: 'small' }, formatBytes(Number(f.size))) : null, ' ',
          left ? el('span', { class: 'small' }, left) : null, ' ',
          download, ' ', preview));
      }
      filesBox.appendChild(ul);
    };

    if (share.extractCodeRequired === false || share.granted) {
      showFiles();
    } else {
      grantId = '';
      const code = el('input', { type: 'text', autocomplete: 'off', inputmode: 'text', required: true });
      const formError = el('div');
      // After a few wrong codes from the reader's address the server wants a solved sum with every code.
      const captchaBox = el('div', { class: 'extract-captcha' });
      let captcha = null;
      let captchaInput = null;
      const loadCaptcha = async () => {
        clear(captchaBox);
        captcha = null;
        captchaInput = null;
        try {
          captcha = await api('/api/public/v2/extract-links/extract-access/public-extract-captcha', { policyId });
        } catch (err) {
          captchaBox.appendChild(refusalNode(err));
          return;
        }
        captchaInput = el('input', { type: 'text', name: 'captcha', inputmode: 'numeric', autocomplete: 'off', required: true });
        captchaBox.appendChild(field(t('extract.captcha'), captchaInput, t('extract.captchaHint', { prompt: captcha.prompt })));
        captchaBox.appendChild(el('button', { type: 'button', class: 'link', 'on:click': loadCaptcha }, t('extract.captchaNew')));
      };
      const submit = el('button', { type: 'submit' }, t('extract.open'));
      const form = el('form', {
        class: 'extract-code',
        'on:submit': async (e) => {
          e.preventDefault();
          clear(formError);
          const body = { policyId, code: code.value.trim() };
          const usedCaptcha = Boolean(captcha && captchaInput);
          if (usedCaptcha) {
            body.captchaId = captcha.challengeId;
            body.captchaAnswer = captchaInput.value.trim();
          }
          submit.disabled = true;
          try {
            const grant = await api('/api/public/v2/extract-links/extract-access/public-extract-verify-code', body);
            grantId = grant.grantId;
            share = await openShare();
            form.remove();
            showFiles();
          } catch (err) {
            formError.appendChild(refusalNode(err));
            // A sum is answered once, right or wrong: the next attempt needs a new one.
            if (err instanceof ApiError && (CAPTCHA_CODES.has(err.code) || (usedCaptcha && err.code === 'extract_code_required'))) {
              await loadCaptcha();
            }
            if (captchaInput && err instanceof ApiError && CAPTCHA_CODES.has(err.code)) captchaInput.focus();
            else code.focus();
          } finally {
            submit.disabled = false;
          }
        },
      }, field(t('extract.code'), code), captchaBox, submit, formError);
      box.appendChild(form);
      code.focus();
    }
    box.appendChild(filesBox);
    box.appendChild(status);
    box.appendChild(previewArea);
  },
};
