// Calls to the zulvas API on the page's own origin. The session token lives in memory and in sessionStorage (so a
// reload of the tab keeps it, a new tab or a closed browser does not) and nowhere else.

import { el } from './dom.js';
import { t, hasText } from './i18n.js';

const STORE_KEY = 'zulvas.session';
let current = null;

try {
  const kept = sessionStorage.getItem(STORE_KEY);
  if (kept) current = JSON.parse(kept);
} catch (_) { current = null; }

export class ApiError extends Error {
  constructor({ status, code, message, retryable, body }) {
    super(message || code || `HTTP ${status}`);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.retryable = Boolean(retryable);
    this.body = body;
  }
}

export function session() {
  return current;
}

export function setSession(data) {
  if (!data || !data.token) { clearSession(); return null; }
  current = {
    token: data.token,
    corpId: data.corpId || '',
    userName: data.username || data.userName || '',
    displayName: data.name || data.displayName || data.username || '',
    role: data.role || '',
    roles: data.roles || [],
    permissions: data.permissions || [],
    nodeId: data.nodeId || '',
  };
  try { sessionStorage.setItem(STORE_KEY, JSON.stringify(current)); } catch (_) { /* memory only then */ }
  window.dispatchEvent(new CustomEvent('session-restored'));
  return current;
}

export function clearSession() {
  current = null;
  try { sessionStorage.removeItem(STORE_KEY); } catch (_) { /* nothing kept */ }
  clearDownloadCookie();
}

// Downloads go by single-use tickets in the URL. Earlier versions of this client kept the session token in a
// download cookie; sign-out still removes one that may be left.
const DOWNLOAD_COOKIE = 'vyr_download_token';
const DOWNLOAD_PATH = '/file-channel/v1/task-download/';

export function clearDownloadCookie() {
  document.cookie = `${DOWNLOAD_COOKIE}=; Path=${DOWNLOAD_PATH}; Max-Age=0; SameSite=Strict`;
}

export function hasPermission(key) {
  return Boolean(current && Array.isArray(current.permissions) && current.permissions.includes(key));
}

// Turns a refusal answer into an ApiError. The envelope is {"err":"code[:detail]", ...} from the server and
// {"err","code","message","retryable"} from the front.
export function errorFromAnswer(status, body, headers) {
  const err = body && typeof body.err === 'string' ? body.err : '';
  const colon = err.indexOf(':');
  let code = (body && typeof body.code === 'string' && body.code) || (colon >= 0 ? err.slice(0, colon) : err);
  const headerCode = headers && headers.get ? headers.get('X-Vyr-Error') : null;
  if (!code && headerCode) code = headerCode.split(':')[0];
  if (!code) code = `http_${status}`;
  const detail = colon >= 0 ? err.slice(colon + 1) : '';
  const message = (body && typeof body.message === 'string' && body.message) || detail || '';
  let retryable = body && typeof body.retryable === 'boolean' ? body.retryable : undefined;
  if (retryable === undefined && headers && headers.get) retryable = headers.get('X-Vyr-Retryable') === 'true';
  if (retryable === undefined) retryable = status === 429 || status >= 502;
  return new ApiError({ status, code, message, retryable, body: body || {} });
}

function expire() {
  if (!current) return;
  clearSession();
  window.dispatchEvent(new CustomEvent('session-expired'));
}

export function authHeaders() {
  return current ? { Authorization: `Bearer ${current.token}` } : {};
}

// api('/api/v2/…', {…}) → the answer's data member. Routes take POST with a JSON object, a few GET only
// ({method: 'GET'}).
export async function api(path, body = {}, options = {}) {
  const get = options.method === 'GET';
  const headers = { Accept: 'application/json', ...authHeaders() };
  if (!get) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(path, {
      method: get ? 'GET' : 'POST', headers, body: get ? undefined : JSON.stringify(body || {}),
      signal: options.signal, credentials: 'same-origin', cache: 'no-store',
    });
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    throw new ApiError({ status: 0, code: 'network', message: String(e && e.message || e), retryable: true, body: {} });
  }
  let parsed = null;
  const text = await res.text();
  if (text) {
    try { parsed = JSON.parse(text); } catch (_) { parsed = null; }
  }
  if (res.ok && parsed && 'data' in parsed) return parsed.data;
  if (res.ok && parsed && !('err' in parsed)) return parsed;
  const error = errorFromAnswer(res.status, parsed, res.headers);
  if (res.status === 401 && headers.Authorization) expire();
  throw error;
}

// Words a person can act on. The client's own text for a code where it has one, else the server's message (shown
// as it comes, Chinese or not), else a general sentence.
export function errorText(err) {
  if (!err) return '';
  if (!(err instanceof ApiError)) return String(err.message || err);
  if (err.code === 'network') return t('err.network');
  const key = `err.${err.code}`;
  if (hasText(key)) return t(key);
  if (err.status === 401) return t('err.sessionExpired');
  if (err.message) return err.message;
  if (err.status === 502 || err.status === 503) return t('err.server_unavailable');
  if (err.status === 504) return t('err.server_timeout');
  return t('err.generic');
}

// The same words as an element, with the code in small print under them.
export function errorNode(err) {
  const code = err instanceof ApiError ? err.code : '';
  // The server's own words beside ours, unless they are only the code again (the code follows in small print).
  const detail = err instanceof ApiError && err.message && err.message !== err.code && hasText(`err.${err.code}`)
    ? err.message : '';
  return el('div', { class: 'error', role: 'alert' },
    el('span', { class: 'error-words' }, errorText(err)),
    detail ? el('span', { class: 'error-detail' }, ` ${detail}`) : null,
    code ? el('small', { class: 'error-code' }, t('common.errorCode', { code })) : null);
}
