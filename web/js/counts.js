// How many things wait for the signed-in person, for the badges of the navigation and the page title: the
// approval requests waiting for this account's decision, and the received sends ready to download that the Inbox
// has not shown yet in this browser. Both come from the list routes the screens read.
//
// The counts are read again at each change of screen and every half minute, but only while the person uses the
// page: a tab left alone makes no requests, so it does not keep the session from idling out.

import { t, addTexts } from './i18n.js';
import { api, session, ApiError } from './api.js';

addTexts({
  en: {
    'counts.waiting': '{n} waiting',
    'counts.new': '{n} new',
  },
  zh: {
    'counts.waiting': '{n} 项待处理',
    'counts.new': '{n} 项新到',
  },
});

const EVERY_MS = 30000;
const PAGE_ROW = 50;
const SEEN_LIMIT = 500;

const state = { approvals: 0, inbox: 0, approvalsMore: false, inboxMore: false, owner: '' };
let notApprover = false;
let busy = null;
let listener = () => {};

function owner() {
  const s = session();
  return s ? `${s.corpId}/${s.userName}` : '';
}

function seenKey() {
  return `zulvas.inboxSeen.${owner()}`;
}

function seenIds() {
  try {
    const kept = JSON.parse(localStorage.getItem(seenKey()) || '[]');
    return new Set(Array.isArray(kept) ? kept : []);
  } catch (_) {
    return new Set();
  }
}

function keepSeen(ids) {
  try { localStorage.setItem(seenKey(), JSON.stringify(ids.slice(-SEEN_LIMIT))); } catch (_) { /* counted again then */ }
}

// A request waits for this account when it is pending and the server offers this account a decision on it; a
// request of several levels whose level this account has decided waits for someone else.
function waitsForMe(req) {
  const actions = Array.isArray(req.actions) ? req.actions : [];
  return req.status === 'pending' && (actions.includes('approve') || actions.includes('reject'));
}

function readyTasks(page) {
  return ((page && page.rows) || []).filter((row) => row.status === 'F').map((row) => row.taskId);
}

async function readApprovals() {
  if (notApprover) return;
  try {
    const page = await api('/api/v2/approvals/approval-requests/search', { status: 'pending', pageRow: PAGE_ROW });
    state.approvals = ((page && page.rows) || []).filter(waitsForMe).length;
    state.approvalsMore = Boolean(page && page.pageCnt > 1);
  } catch (e) {
    // An account without the Approver role is refused the list: it has nothing to decide.
    if (e instanceof ApiError && e.status === 403) notApprover = true;
    state.approvals = 0;
    state.approvalsMore = false;
  }
}

async function readInbox(markSeen) {
  try {
    const page = await api('/api/v2/transfers/inbound-transfers/search', { pageRow: PAGE_ROW });
    const ready = readyTasks(page);
    const seen = seenIds();
    if (markSeen) {
      for (const id of ready) seen.delete(id);
      keepSeen([...seen, ...ready]);
      state.inbox = 0;
    } else {
      state.inbox = ready.filter((id) => !seen.has(id)).length;
    }
    state.inboxMore = !markSeen && Boolean(page && page.pageCnt > 1) && state.inbox === ready.length;
  } catch (_) {
    // The badge keeps its last count; the Inbox itself says what went wrong.
  }
}

// Reads both counts now. With markInboxSeen the received sends ready now count as shown (the Inbox is on screen).
export function refreshCounts({ markInboxSeen = false } = {}) {
  if (!session()) return Promise.resolve(state);
  if (state.owner !== owner()) {
    Object.assign(state, { approvals: 0, inbox: 0, approvalsMore: false, inboxMore: false, owner: owner() });
    notApprover = false;
  }
  if (busy && !markInboxSeen) return busy;
  const run = Promise.all([readApprovals(), readInbox(markInboxSeen)]).then(() => {
    if (busy === run) busy = null;
    if (session()) listener(counts());
    return state;
  });
  busy = run;
  return run;
}

// The counts as last read: {approvals, inbox, total} and, per menu, the text to show ("3", "50+").
export function counts() {
  const shown = (n, more) => (n > 0 ? `${n}${more ? '+' : ''}` : '');
  return {
    approvals: state.approvals,
    inbox: state.inbox,
    total: state.approvals + state.inbox,
    text: { approvals: shown(state.approvals, state.approvalsMore), inbox: shown(state.inbox, state.inboxMore) },
    words: {
      approvals: t('counts.waiting', { n: shown(state.approvals, state.approvalsMore) }),
      inbox: t('counts.new', { n: shown(state.inbox, state.inboxMore) }),
    },
  };
}

// Starts the periodic reading; onChange gets counts() after each reading. A reading is due every EVERY_MS, and
// made only when the page is seen and was used since the last one; a person coming back to an idle page or to
// the tab gets one at once.
export function watchCounts(onChange) {
  listener = onChange;
  let usedSince = true;
  let stale = false;
  const use = () => {
    usedSince = true;
    if (stale && document.visibilityState === 'visible') {
      stale = false;
      refreshCounts();
    }
  };
  for (const type of ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart']) {
    window.addEventListener(type, use, { passive: true, capture: true });
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshCounts();
  });
  setInterval(() => {
    if (!session()) return;
    if (document.visibilityState === 'visible' && usedSince) {
      usedSince = false;
      refreshCounts();
    } else {
      stale = true;
    }
  }, EVERY_MS);
}

// Forgets the counts (after a sign-out).
export function resetCounts() {
  Object.assign(state, { approvals: 0, inbox: 0, approvalsMore: false, inboxMore: false, owner: '' });
  notApprover = false;
}
