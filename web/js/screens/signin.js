// Sign in: corp, user name and password; then, when the account policy asks, the captcha, the SMS code, or a new
// password before the first session.

import { el, clear, field } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, setSession, errorNode, ApiError } from '../api.js';

addTexts({
  en: {
    'signin.title': 'Sign in',
    'signin.corp': 'Corp',
    'signin.user': 'User name',
    'signin.password': 'Password',
    'signin.submit': 'Sign in',
    'signin.captcha': 'Captcha',
    'signin.captchaHint': 'Type the answer to: {prompt}',
    'signin.captchaNew': 'Another captcha',
    'signin.smsTitle': 'Second factor',
    'signin.smsSent': 'A code was sent by SMS to {mobile}.',
    'signin.smsCode': 'SMS code',
    'signin.smsVerify': 'Verify',
    'signin.smsResend': 'Send a new code',
    'signin.smsResent': 'A new code was sent.',
    'signin.changeTitle': 'Choose a new password',
    'signin.changeWhy': 'Your password must be changed before you can continue.',
    'signin.newPassword': 'New password',
    'signin.confirmPassword': 'Confirm new password',
    'signin.changeSubmit': 'Change password and sign in',
    'signin.changed': 'Your password was changed.',
    'err.captcha_required': 'Please answer the captcha.',
    'err.captcha_invalid': 'The captcha answer is wrong. Try the new one.',
    'err.captcha_expired': 'The captcha has expired. Try the new one.',
    'err.captcha_consumed': 'That captcha was already used. Try the new one.',
    'err.invalid_challenge_code': 'The SMS code is wrong.',
    'err.challenge_expired': 'The SMS code has expired. Ask for a new one.',
    'err.challenge_consumed': 'That SMS code was already used. Ask for a new one.',
    'err.sms_mobile_missing': 'Your account has no mobile number for the SMS code. Ask an administrator.',
    'err.password_confirm_mismatch': 'The two new passwords differ.',
    'err.password_unchanged': 'The new password must differ from the old one.',
    'err.user_disabled': 'This account is disabled. Ask an administrator.',
    'err.account_locked': 'This account is locked after too many failed attempts. Try again later.',
    'err.missing_corp_id': 'Type the corp.',
    'err.corp_not_found': 'There is no such corp on this server. Check the corp you typed.',
  },
  zh: {
    'signin.title': '登录',
    'signin.corp': '企业',
    'signin.user': '用户名',
    'signin.password': '密码',
    'signin.submit': '登录',
    'signin.captcha': '验证码',
    'signin.captchaHint': '请输入答案：{prompt}',
    'signin.captchaNew': '换一个验证码',
    'signin.smsTitle': '二次验证',
    'signin.smsSent': '验证码已通过短信发送至 {mobile}。',
    'signin.smsCode': '短信验证码',
    'signin.smsVerify': '验证',
    'signin.smsResend': '重新发送验证码',
    'signin.smsResent': '新的验证码已发送。',
    'signin.changeTitle': '设置新密码',
    'signin.changeWhy': '继续之前必须修改您的密码。',
    'signin.newPassword': '新密码',
    'signin.confirmPassword': '确认新密码',
    'signin.changeSubmit': '修改密码并登录',
    'signin.changed': '您的密码已修改。',
    'err.captcha_required': '请回答验证码。',
    'err.captcha_invalid': '验证码答案错误，请回答新的验证码。',
    'err.captcha_expired': '验证码已过期，请回答新的验证码。',
    'err.captcha_consumed': '该验证码已使用，请回答新的验证码。',
    'err.invalid_challenge_code': '短信验证码错误。',
    'err.challenge_expired': '短信验证码已过期，请重新获取。',
    'err.challenge_consumed': '该短信验证码已使用，请重新获取。',
    'err.sms_mobile_missing': '您的账号没有用于接收短信验证码的手机号，请联系管理员。',
    'err.password_confirm_mismatch': '两次输入的新密码不一致。',
    'err.password_unchanged': '新密码不能与旧密码相同。',
    'err.user_disabled': '该账号已停用，请联系管理员。',
    'err.account_locked': '登录失败次数过多，账号已锁定，请稍后再试。',
    'err.missing_corp_id': '请输入企业。',
    'err.corp_not_found': '此服务器上没有该企业，请检查输入的企业。',
  },
});

const CORP_KEY = 'zulvas.lastCorp';
const CAPTCHA_CODES = new Set(['captcha_required', 'captcha_invalid', 'captcha_expired', 'captcha_consumed']);

function lastCorp() {
  try { return localStorage.getItem(CORP_KEY) || ''; } catch (_) { return ''; }
}

function finish(data, corpId, ctx) {
  try { localStorage.setItem(CORP_KEY, corpId); } catch (_) { /* not remembered */ }
  setSession({ ...data, corpId: data.corpId || corpId });
  ctx.signedIn();
}

function render(root, ctx) {
  const box = el('section', { class: 'card narrow' });
  root.appendChild(box);
  const state = { captcha: null };
  showPassword(box, ctx, state, ctx.message ? el('p', { class: 'notice', role: 'status' }, ctx.message) : null);
}

function showPassword(box, ctx, state, notice) {
  clear(box);
  const corp = el('input', { type: 'text', name: 'corp', autocomplete: 'organization', value: lastCorp(), required: true });
  const user = el('input', { type: 'text', name: 'username', autocomplete: 'username', required: true });
  const pass = el('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const captchaBox = el('div', {});
  const status = el('div', { class: 'status', 'aria-live': 'polite' });
  const submit = el('button', { type: 'submit' }, t('signin.submit'));
  let captchaInput = null;

  async function loadCaptcha() {
    clear(captchaBox);
    try {
      state.captcha = await api('/api/public/v2/identity-session/auth-challenges/create-captcha-challenge',
        { corpId: corp.value.trim() });
    } catch (e) {
      captchaBox.appendChild(errorNode(e));
      return;
    }
    captchaInput = el('input', { type: 'text', name: 'captcha', inputmode: 'numeric', autocomplete: 'off', required: true });
    captchaBox.appendChild(field(t('signin.captcha'), captchaInput, t('signin.captchaHint', { prompt: state.captcha.prompt })));
    captchaBox.appendChild(el('button', { type: 'button', class: 'link', 'on:click': loadCaptcha }, t('signin.captchaNew')));
  }

  const form = el('form', {
    class: 'form', novalidate: true,
    'on:submit': async (e) => {
      e.preventDefault();
      clear(status);
      const corpId = corp.value.trim();
      const body = { corpId, username: user.value.trim(), passwd: pass.value };
      if (state.captcha && captchaInput) {
        body.captchaId = state.captcha.challengeId;
        body.captchaAnswer = captchaInput.value.trim();
      }
      submit.disabled = true;
      try {
        const data = await api('/api/public/v2/identity-session/sessions/login', body);
        if (data && data.token) { finish(data, corpId, ctx); return; }
        if (data && data.state === 'mfaRequired') { showSms(box, ctx, state, data, corpId); return; }
        if (data && data.state === 'passwordChangeRequired') {
          showChange(box, ctx, state, { corpId, username: body.username, oldPasswd: body.passwd, reason: data.reason });
          return;
        }
        status.appendChild(errorNode(new ApiError({ status: 200, code: 'unexpected_answer', body: data })));
      } catch (err) {
        status.appendChild(errorNode(err));
        if (err instanceof ApiError && CAPTCHA_CODES.has(err.code)) await loadCaptcha();
        else if (state.captcha) await loadCaptcha();
        pass.select();
      } finally {
        submit.disabled = false;
      }
    },
  },
  el('h1', {}, t('signin.title')),
  notice,
  field(t('signin.corp'), corp),
  field(t('signin.user'), user),
  field(t('signin.password'), pass),
  captchaBox,
  el('div', { class: 'actions' }, submit),
  status);
  box.appendChild(form);
  (corp.value ? user : corp).focus();
}

function showSms(box, ctx, state, challenge, corpId) {
  clear(box);
  const code = el('input', { type: 'text', name: 'smscode', inputmode: 'numeric', autocomplete: 'one-time-code', required: true });
  const status = el('div', { class: 'status', 'aria-live': 'polite' });
  const submit = el('button', { type: 'submit' }, t('signin.smsVerify'));
  let current = challenge;
  const resend = el('button', {
    type: 'button', class: 'secondary',
    'on:click': async () => {
      clear(status);
      try {
        const next = await api('/api/public/v2/identity-session/auth-challenges/create-mfa-challenge',
          { challengeId: current.challengeId });
        if (next && next.challengeId) current = { ...current, ...next };
        status.appendChild(el('p', { class: 'notice' }, t('signin.smsResent')));
      } catch (err) {
        status.appendChild(errorNode(err));
      }
    },
  }, t('signin.smsResend'));
  box.appendChild(el('form', {
    class: 'form', novalidate: true,
    'on:submit': async (e) => {
      e.preventDefault();
      clear(status);
      submit.disabled = true;
      try {
        const data = await api('/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge',
          { challengeId: current.challengeId, code: code.value.trim() });
        if (data && data.token) finish(data, corpId, ctx);
      } catch (err) {
        status.appendChild(errorNode(err));
        code.select();
      } finally {
        submit.disabled = false;
      }
    },
  },
  el('h1', {}, t('signin.smsTitle')),
  el('p', {}, t('signin.smsSent', { mobile: challenge.maskedMobile || '' })),
  field(t('signin.smsCode'), code),
  el('div', { class: 'actions' }, submit, resend),
  status));
  code.focus();
}

function showChange(box, ctx, state, who) {
  clear(box);
  const next = el('input', { type: 'password', name: 'newpassword', autocomplete: 'new-password', required: true });
  const confirm = el('input', { type: 'password', name: 'confirmpassword', autocomplete: 'new-password', required: true });
  const status = el('div', { class: 'status', 'aria-live': 'polite' });
  const submit = el('button', { type: 'submit' }, t('signin.changeSubmit'));
  box.appendChild(el('form', {
    class: 'form', novalidate: true,
    'on:submit': async (e) => {
      e.preventDefault();
      clear(status);
      submit.disabled = true;
      try {
        await api('/api/public/v2/identity-session/password-flows/complete-required-password-change', {
          corpId: who.corpId, username: who.username, oldPasswd: who.oldPasswd,
          newPasswd: next.value, confirmPasswd: confirm.value,
        });
        const data = await api('/api/public/v2/identity-session/sessions/login',
          { corpId: who.corpId, username: who.username, passwd: next.value });
        if (data && data.token) { finish(data, who.corpId, ctx); return; }
        if (data && data.state === 'mfaRequired') { showSms(box, ctx, state, data, who.corpId); return; }
        showPassword(box, ctx, state, el('p', { class: 'notice', role: 'status' }, t('signin.changed')));
      } catch (err) {
        if (err instanceof ApiError && CAPTCHA_CODES.has(err.code)) {
          showPassword(box, ctx, state, el('p', { class: 'notice', role: 'status' }, t('signin.changed')));
          return;
        }
        status.appendChild(errorNode(err));
      } finally {
        submit.disabled = false;
      }
    },
  },
  el('h1', {}, t('signin.changeTitle')),
  el('p', {}, t('signin.changeWhy')),
  typeof who.reason === 'string' && who.reason ? el('p', { class: 'hint' }, who.reason) : null,
  field(t('signin.newPassword'), next),
  field(t('signin.confirmPassword'), confirm),
  el('div', { class: 'actions' }, submit),
  status));
  next.focus();
}

export default { id: 'signin', nav: null, public: true, title: 'signin.title', render };
