// One send's upload: every chunk hashed with Web Crypto, PUT to the front (at most two in flight), acknowledged,
// the manifest leaves sent and the root committed. It survives a dropped network (it waits and goes on), an
// expired session (it waits for the next sign-in) and a reload (the task is remembered here, the person chooses
// the files again, and the task read says which chunks the server already holds).

import { api, session, clearSession, ApiError, errorFromAnswer } from './api.js';
import { sha256, hex, merkleRoot, chunkCount, chunkRange } from './merkle.js';

const MAX_IN_FLIGHT = 2;
const JOBS_KEY = 'zulvas.uploads';
const SPEED_WINDOW_MS = 5000;

// --- Interrupted uploads remembered across reloads (no token, no file content: ids, names and sizes) -----------

export function owner() {
  const s = session();
  return s ? `${s.corpId}/${s.userName}` : '';
}

function readJobs() {
  try {
    const all = JSON.parse(localStorage.getItem(JOBS_KEY) || '[]');
    return Array.isArray(all) ? all : [];
  } catch (_) {
    return [];
  }
}

function writeJobs(all) {
  try { localStorage.setItem(JOBS_KEY, JSON.stringify(all)); } catch (_) { /* not remembered across reloads */ }
}

export function rememberedJobs() {
  const me = owner();
  return readJobs().filter((j) => j.owner === me);
}

export function rememberJob(job) {
  const all = readJobs().filter((j) => !(j.owner === job.owner && j.taskId === job.taskId));
  all.push(job);
  writeJobs(all);
}

export function forgetJob(taskId) {
  const me = owner();
  writeJobs(readJobs().filter((j) => !(j.owner === me && j.taskId === taskId)));
}

// --- Task reads ------------------------------------------------------------------------------------------------

// The sender's row of one task: the search matches kw as a part of the task id, so the row is picked by its id.
export async function readOutboundTask(taskId) {
  const data = await api('/api/v2/transfers/outbound-transfers/search', { kw: taskId, pageRow: 50 });
  const rows = (data && data.rows) || [];
  return rows.find((r) => r.taskId === taskId) || null;
}

// Which chunk indexes of a file row still have to be sent. The server lists them in missingChunkIndexes; a row
// without the list (an older server) is taken as missing everything not committed, and a PUT of a chunk it holds
// answers chunk_already_verified, which skips it.
export function missingOf(row) {
  if (!row) return null;
  if (row.manifestState === 'committed' || row.manifestState === 'verified') return [];
  if (Array.isArray(row.missingChunkIndexes)) return row.missingChunkIndexes.map(Number);
  return null;
}

// --- Waiting ---------------------------------------------------------------------------------------------------

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      window.removeEventListener('online', done);
      if (signal) signal.removeEventListener('abort', done);
      resolve();
    }
    window.addEventListener('online', done);
    if (signal) signal.addEventListener('abort', done);
  });
}

// Waits until the owner of the upload is signed in again (another person signing in on this tab does not carry
// on someone else's upload).
function waitForSession(ownerKey, signal) {
  if (session() && owner() === ownerKey) return Promise.resolve();
  return new Promise((resolve) => {
    function check() {
      if ((session() && owner() === ownerKey) || (signal && signal.aborted)) done();
    }
    function done() {
      window.removeEventListener('session-restored', check);
      if (signal) signal.removeEventListener('abort', done);
      resolve();
    }
    window.addEventListener('session-restored', check);
    if (signal) signal.addEventListener('abort', done);
  });
}

class Cancelled extends Error {}

// --- The upload ------------------------------------------------------------------------------------------------

export class Upload extends EventTarget {
  // job: {taskId, corpId, subject, reservationId, manifestBatchLimit, files: [{fileId, name, size, chunkSize}]};
  // files: the File objects in the same order.
  constructor(job, files) {
    super();
    this.job = job;
    this.files = job.files.map((f, i) => ({
      ...f,
      blob: files[i],
      count: chunkCount(f.size, f.chunkSize),
      digests: [],
      doneBytes: 0,
      inflight: new Map(),
      committed: false,
    }));
    this.state = 'idle';
    this.error = null;
    this.waitReason = '';
    this.totalBytes = this.files.reduce((n, f) => n + f.size, 0);
    this.samples = [];
    this.sentThisRun = 0;
    this.controller = new AbortController();
    this.xhrs = new Set();
    this.putCount = 0;
  }

  emit() {
    this.dispatchEvent(new Event('change'));
  }

  setState(state, extra = {}) {
    this.state = state;
    this.waitReason = extra.waitReason || '';
    if ('error' in extra) this.error = extra.error;
    this.emit();
  }

  fileProgress(f) {
    let inflight = 0;
    for (const v of f.inflight.values()) inflight += v;
    return Math.min(f.size, f.doneBytes + inflight);
  }

  totalProgress() {
    return this.files.reduce((n, f) => n + this.fileProgress(f), 0);
  }

  // Bytes per second over the last few seconds of this run, and the seconds left at that pace.
  speed() {
    const now = performance.now();
    this.samples = this.samples.filter((s) => now - s.t <= SPEED_WINDOW_MS);
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const dt = (last.t - first.t) / 1000;
    return dt > 0.2 ? (last.bytes - first.bytes) / dt : 0;
  }

  secondsLeft() {
    const v = this.speed();
    return v > 0 ? (this.totalBytes - this.totalProgress()) / v : null;
  }

  noteBytes(delta) {
    this.sentThisRun += delta;
    this.samples.push({ t: performance.now(), bytes: this.sentThisRun });
  }

  cancelled() {
    return this.controller.signal.aborted;
  }

  async cancel() {
    this.controller.abort();
    for (const x of this.xhrs) x.abort();
    this.xhrs.clear();
    try {
      await api('/api/v2/transfers/outbound-transfers/cancel', { taskId: this.job.taskId });
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 409)) {
        this.setState('cancelled', { error: e });
        forgetJob(this.job.taskId);
        return;
      }
    }
    forgetJob(this.job.taskId);
    this.setState('cancelled', { error: null });
  }

  // Repeats an operation through the waits a person should not have to handle: no network, a server that is
  // briefly away, a rate limit, a session that expired (until the next sign-in).
  async patient(op) {
    let attempt = 0;
    for (;;) {
      if (this.cancelled()) throw new Cancelled();
      // Another chunk of this run failed: the run is over, and what this one still does must not say otherwise.
      if (this.state === 'failed') throw new Cancelled();
      if (!session() || owner() !== this.job.owner) {
        this.setState('waiting', { waitReason: 'session' });
        await waitForSession(this.job.owner, this.controller.signal);
        continue;
      }
      try {
        const result = await op();
        if (this.state === 'waiting') this.setState('running');
        return result;
      } catch (e) {
        if (e instanceof Cancelled || this.cancelled()) throw new Cancelled();
        if (!(e instanceof ApiError)) throw e;
        if (e.status === 401) {
          this.setState('waiting', { waitReason: 'session' });
          await waitForSession(this.job.owner, this.controller.signal);
          continue;
        }
        if (e.status === 0 || e.status === 429 || e.status === 502 || e.status === 503 || e.status === 504
            || (e.retryable && e.status >= 500)) {
          attempt += 1;
          const retryAfter = e.body && (Number(e.body.retryAfterMs) || Number(e.body.retryAfterSeconds) * 1000);
          const pause = retryAfter > 0 ? retryAfter : Math.min(15000, 1000 * 2 ** Math.min(attempt, 4));
          this.setState('waiting', { waitReason: e.status === 0 ? 'network' : (e.status === 429 ? 'rate' : 'server') });
          await sleep(pause, this.controller.signal);
          continue;
        }
        throw e;
      }
    }
  }

  putChunk(f, index, blob) {
    const s = session();
    const idx = String(index).padStart(6, '0');
    const url = `/file-channel/v1/task-upload/${encodeURIComponent(this.job.corpId)}/${encodeURIComponent(this.job.taskId)}`
      + `/${encodeURIComponent(f.fileId)}/chunk/${idx}`;
    return new Promise((resolve, reject) => {
      if (!s) { reject(new ApiError({ status: 401, code: 'session_expired', body: {} })); return; }
      const xhr = new XMLHttpRequest();
      this.xhrs.add(xhr);
      xhr.open('PUT', url);
      xhr.setRequestHeader('Authorization', `Bearer ${s.token}`);
      xhr.setRequestHeader('Accept', 'application/json');
      if (this.job.reservationId) xhr.setRequestHeader('X-Vyr-Storage-Reservation', this.job.reservationId);
      let reported = 0;
      xhr.upload.onprogress = (ev) => {
        const delta = ev.loaded - reported;
        reported = ev.loaded;
        f.inflight.set(index, Math.min(ev.loaded, blob.size));
        this.noteBytes(delta);
        this.emit();
      };
      const finish = () => {
        this.xhrs.delete(xhr);
        f.inflight.delete(index);
      };
      xhr.onload = () => {
        finish();
        if (xhr.status === 201 || xhr.status === 204 || xhr.status === 200) { resolve('stored'); return; }
        let body = null;
        try { body = JSON.parse(xhr.responseText); } catch (_) { body = null; }
        const headers = { get: (n) => xhr.getResponseHeader(n) };
        const err = errorFromAnswer(xhr.status, body, headers);
        if (err.code === 'chunk_already_verified') { resolve('held'); return; }
        if (xhr.status === 401 && session()) {
          clearSession();
          window.dispatchEvent(new CustomEvent('session-expired'));
        }
        reject(err);
      };
      xhr.onerror = () => { finish(); reject(new ApiError({ status: 0, code: 'network', retryable: true, body: {} })); };
      xhr.onabort = () => { finish(); reject(new Cancelled()); };
      this.putCount += 1;
      xhr.send(blob);
    });
  }

  async acknowledge(f, index, length, digestHex) {
    try {
      await api('/api/v2/transfers/outbound-transfers/acknowledge', {
        taskId: this.job.taskId, fileId: f.fileId, chunkIdx: index, chunkLength: length, chunkSha256: digestHex,
      });
    } catch (e) {
      if (e instanceof ApiError && e.code === 'chunk_already_verified') return;
      throw e;
    }
  }

  async sendLeaves(f, indexes) {
    const limit = Math.max(1, Math.min(128, this.job.manifestBatchLimit || 128));
    for (let from = 0; from < indexes.length; from += limit) {
      const chunks = indexes.slice(from, from + limit).map((i) => {
        const { start, end } = chunkRange(i, f.size, f.chunkSize);
        return { chunkIdx: i, chunkLength: end - start, chunkSha256: hex(f.digests[i]) };
      });
      await this.patient(() => api('/api/v2/transfers/outbound-transfers/chunk-manifest/batch',
        { taskId: this.job.taskId, fileId: f.fileId, chunks }));
    }
  }

  // One chunk: hash it; when the server lacks it, declare its leaf, PUT it and acknowledge it.
  async doChunk(f, index, mustSend) {
    const { start, end } = chunkRange(index, f.size, f.chunkSize);
    const blob = f.blob.slice(start, end);
    const digest = await sha256(await blob.arrayBuffer());
    f.digests[index] = digest;
    if (mustSend) {
      await this.sendLeaves(f, [index]);
      const put = await this.patient(() => this.putChunk(f, index, blob));
      if (put === 'stored') await this.patient(() => this.acknowledge(f, index, end - start, hex(digest)));
    }
    f.doneBytes += end - start;
    this.emit();
  }

  async commit(f) {
    const all = [...Array(f.count).keys()];
    await this.sendLeaves(f, all);
    const root = await merkleRoot(f.size, f.chunkSize, f.digests);
    await this.patient(() => api('/api/v2/transfers/outbound-transfers/chunk-manifest/commit',
      { taskId: this.job.taskId, fileId: f.fileId, manifestLeafCount: f.count, merkleRoot: root }));
    f.committed = true;
    this.emit();
  }

  async run() {
    if (this.state === 'running' || this.state === 'waiting') return;
    // A run after a failure starts again from what the server holds.
    for (const f of this.files) {
      f.doneBytes = 0;
      f.digests = [];
      f.inflight.clear();
      f.committed = false;
    }
    this.setState('running', { error: null });
    try {
      const row = await this.patient(() => readOutboundTask(this.job.taskId));
      if (!row) throw new ApiError({ status: 404, code: 'not_found', body: {} });
      if (row.status === 'C') throw new ApiError({ status: 409, code: 'task_cancelled', body: {} });
      const rows = new Map((row.fileList || []).map((r) => [r.fileId || r.id, r]));
      const work = [];
      for (const f of this.files) {
        const missing = missingOf(rows.get(f.fileId));
        if (missing && missing.length === 0 && rows.get(f.fileId)
            && ['committed', 'verified'].includes(rows.get(f.fileId).manifestState)) {
          f.doneBytes = f.size;
          f.committed = true;
          continue;
        }
        const need = missing ? new Set(missing) : null;
        for (let i = 0; i < f.count; i += 1) work.push({ f, i, send: need ? need.has(i) : true });
      }
      this.emit();
      // At most two chunks in flight; the files in order, so the first file finishes first.
      let next = 0;
      const pending = new Map(this.files.map((f) => [f, f.committed ? 0 : f.count]));
      let broken = false;
      const worker = async () => {
        while (next < work.length && !broken) {
          if (this.cancelled()) throw new Cancelled();
          const item = work[next];
          next += 1;
          try {
            await this.doChunk(item.f, item.i, item.send);
            const left = pending.get(item.f) - 1;
            pending.set(item.f, left);
            if (left === 0) await this.commit(item.f);
          } catch (e) {
            broken = true;
            throw e;
          }
        }
      };
      await Promise.all(Array.from({ length: MAX_IN_FLIGHT }, worker));
      for (const f of this.files) if (!f.committed && f.count === 0) await this.commit(f);
      forgetJob(this.job.taskId);
      this.setState('done', { error: null });
    } catch (e) {
      if (e instanceof Cancelled || this.cancelled()) {
        if (this.state !== 'cancelled') this.setState('cancelled', { error: null });
        return;
      }
      for (const x of this.xhrs) x.abort();
      this.setState('failed', { error: e });
    }
  }
}
