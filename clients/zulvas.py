#!/usr/bin/env python3
"""zulvas: the command-line client of a zulvas server, for scripts and people at a terminal.

Every call goes through the front proxy, the way docs/api.md describes it. Python 3 standard library only.
"""
import argparse
import getpass
import hashlib
import http.client
import json
import os
import re
import shlex
import ssl
import sys
import time
import urllib.parse

OUT = "/api/v2/transfers/outbound-transfers/"
IN = "/api/v2/transfers/inbound-transfers/"
APPROVALS = "/api/v2/approvals/approval-requests/"

# Exit codes: a script tells what to do next from these alone.
EXIT_OK = 0
EXIT_FAILED = 1       # a local problem: a file that cannot be read or written, downloaded bytes that differ
EXIT_USAGE = 2        # the command line is wrong
EXIT_REFUSED = 3      # the server refused the request; the same request will be refused again
EXIT_NO_SESSION = 4   # not signed in, or the session ended: run `zulvas login`
EXIT_CERTIFICATE = 5  # the TLS certificate was refused (the server's, or ours by the server): retrying will not help
EXIT_TEMPFAIL = 75    # the server cannot be reached, is busy or not ready yet: the same command may work later
EXIT_INTERRUPTED = 130

EXIT_TEXT = """exit codes:
  0   success
  1   local failure (a file that cannot be read or written, downloaded bytes that differ from the server's hash)
  2   usage error
  3   refused by the server (the error code is printed; retrying the same request will not help)
  4   not signed in, the session ended, or ZULVAS_URL names another origin: run `zulvas login`
  5   certificate failure: the server's TLS certificate could not be verified (or the server refused ours)
  75  temporary failure (server unreachable, busy, or a wait that ran out): the same command may work later
  130 interrupted"""


class Failure(Exception):
    def __init__(self, exit_code, code, message=""):
        super().__init__(code)
        self.exit_code, self.code, self.message = exit_code, code, message


# ---------------------------------------------------------------------------------------------------------------
# Output: human lines on stdout, a progress bar on a terminal's stderr; with --json one JSON object on stdout.

class Output:
    def __init__(self, as_json, verbose):
        self.as_json = as_json
        self.verbose = verbose
        self.tty = sys.stderr.isatty() and not as_json

    def say(self, text):
        if not self.as_json:
            print(text, flush=True)

    def note(self, text):
        """A line for -v: one per chunk or retry, on stderr."""
        if self.verbose:
            print(text, file=sys.stderr, flush=True)

    def result(self, obj, text):
        if self.as_json:
            print(json.dumps(obj, sort_keys=True), flush=True)
        elif text:
            print(text, flush=True)


class Progress:
    """A one-line bar on a terminal's stderr; nothing when stderr is not a terminal or with --json."""

    def __init__(self, out, label, total, done=0):
        """done: what the server already holds (a resumed send), shown from the first draw on."""
        self.on = out.tty and total > 0
        self.label, self.total, self.done = label, total, done
        self.before = done
        self.started = time.monotonic()
        self.shown = 0.0
        if self.on and done:
            self.draw(self.started)

    def add(self, n):
        self.done += n
        if not self.on:
            return
        now = time.monotonic()
        if now - self.shown < 0.1 and self.done < self.total:
            return
        self.draw(now)

    def draw(self, now):
        self.shown = now
        frac = min(self.done / self.total, 1.0)
        width = 30
        # The rate counts only the bytes of this run.
        rate = (self.done - self.before) / max(now - self.started, 1e-3)
        bar = "#" * int(frac * width) + "-" * (width - int(frac * width))
        sys.stderr.write("\r%-24.24s [%s] %5.1f%% %8s/s" % (self.label, bar, frac * 100, human_size(rate)))
        sys.stderr.flush()

    def finish(self):
        if self.on:
            self.add(0)
            sys.stderr.write("\n")
            sys.stderr.flush()


def human_size(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (n, unit)
        n /= 1024.0
    return "%.1f GiB" % n


# ---------------------------------------------------------------------------------------------------------------
# Words for the server's state letters and codes. The letters themselves stay in --json, for scripts.

TASK_STATUS = {"U": "uploading", "W": "waiting", "R": "in the checks", "F": "delivered", "E": "failed",
               "C": "cancelled"}
TASK_WAITING = {"awaiting_files": "waiting for its files to be uploaded and checked",
                "pending": "waiting for approval", "rejected": "rejected by the approver",
                "approved": "approved, being delivered"}
FILE_STATUS = {"U": "uploading", "W": "waiting for its chunks", "R": "in the checks", "F": "ready",
               "E": "blocked", "C": "cancelled"}
STAGE = {"U": "on this node", "X": "node-to-node transfer", "O": "delivery to object storage",
         "E": "encrypted at rest"}
APPROVAL = {"awaiting_files": "not asked yet (the files are still being uploaded or checked)",
            "pending": "waiting for the approver", "approved": "approved", "rejected": "rejected",
            "canceled": "withdrawn", "cancelled": "withdrawn"}
REQUEST_TYPE = {"task.send": "send of files", "file.outbound_policy": "share with an extract code",
                "file.extract": "share of library files"}


def word(table, letter):
    """The words for a letter or code; an unknown one is shown as it is, never hidden."""
    return table.get(letter or "", letter or "unknown")


def task_words(row):
    status = row.get("status", "")
    if status == "W" and row.get("stage") == "X":
        return "waiting for the transfer to the other node"
    if status == "W" and row.get("stage") == "O":
        return "waiting for the delivery to object storage"
    if status == "W" and row.get("approvalStatus") in TASK_WAITING:
        return TASK_WAITING[row["approvalStatus"]]
    if status == "R" and row.get("stage") == "X":
        return "being received by the other node"
    return word(TASK_STATUS, status)


# ---------------------------------------------------------------------------------------------------------------
# The session file: the front's address, the corp and user, the token. 0600, replaced atomically.

def session_path():
    path = os.environ.get("ZULVAS_SESSION")
    if path:
        return path
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "zulvas", "session.json")


def load_session(required=True):
    path = session_path()
    try:
        with open(path) as f:
            session = json.load(f)
    except FileNotFoundError:
        if required:
            raise Failure(EXIT_NO_SESSION, "not_signed_in", "no session in %s: run `zulvas login`" % path)
        return {}
    except (OSError, ValueError) as e:
        raise Failure(EXIT_FAILED, "session_unreadable", "%s: %s" % (path, e))
    if required and not session.get("token"):
        raise Failure(EXIT_NO_SESSION, "not_signed_in", "run `zulvas login`")
    return session


def save_session(session):
    path = session_path()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        json.dump(session, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------------------------
# HTTP to the front proxy, one connection kept open.

def origin(url):
    """(scheme, host, port) of an address, the default port filled in; None when it is no http(s) address."""
    try:
        u = urllib.parse.urlsplit((url or "").strip())
        port = u.port
    except ValueError:
        return None
    scheme = (u.scheme or "").lower()
    if scheme not in ("http", "https") or not u.hostname:
        return None
    return scheme, u.hostname.lower(), port or (443 if scheme == "https" else 80)


def origin_text(o):
    scheme, host, port = o
    if ":" in host:
        host = "[%s]" % host
    return "%s://%s%s" % (scheme, host, "" if port == (443 if scheme == "https" else 80) else ":%d" % port)


class Front:
    def __init__(self, url, token=""):
        o = origin(url)
        if o is None:
            raise Failure(EXIT_USAGE, "bad_url", "give the front's address as http(s)://host[:port]")
        self.origin = o
        self.scheme, self.host, self.port = o
        self.url = origin_text(o)
        self.token = token
        self.conn = None

    def connect(self):
        if self.scheme == "https":
            # The system's trusted certificates (SSL_CERT_FILE or SSL_CERT_DIR name others), with the host name checked.
            return http.client.HTTPSConnection(self.host, self.port, timeout=300,
                                               context=ssl.create_default_context())
        return http.client.HTTPConnection(self.host, self.port, timeout=300)

    def request(self, method, path, body=b"", headers=None, sink=None):
        """Answers (status, headers, body); with sink, a 200 or 206 body goes to sink piece by piece."""
        h = {"Content-Length": str(len(body))}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = self.connect()
            try:
                self.conn.request(method, path, body=body, headers=h)
                r = self.conn.getresponse()
                if sink is not None and r.status in (200, 206):
                    while True:
                        piece = r.read(1 << 20)
                        if not piece:
                            break
                        sink(piece)
                    data = b""
                else:
                    data = r.read()
                if (r.getheader("Connection") or "").lower() == "close":
                    self.close()
                return r.status, {k.lower(): v for k, v in r.getheaders()}, data
            except ConnectionRefusedError:
                self.close()
                raise Failure(EXIT_TEMPFAIL, "connection_refused",
                              "nothing answers at %s: is the server running?" % self.url)
            except ssl.SSLCertVerificationError as e:
                self.close()
                raise Failure(EXIT_CERTIFICATE, "certificate_not_trusted",
                              "the certificate of %s could not be verified (%s): check the address, or give the "
                              "certificate of the authority that signed it in SSL_CERT_FILE"
                              % (self.url, e.verify_message or e.reason or e))
            except ssl.SSLError as e:
                self.close()
                if "CERTIFICATE" in str(e).upper():
                    raise Failure(EXIT_CERTIFICATE, "certificate_refused",
                                  "%s refused the connection over its certificate check: %s" % (self.url, e))
                raise Failure(EXIT_TEMPFAIL, "tls_error", "%s: %s" % (self.url, e))
            except (ConnectionError, http.client.HTTPException, OSError) as e:
                self.close()
                # A kept-alive connection the proxy closed meanwhile is opened once more; a download that broke
                # half-way is not, since its sink already has part of the body.
                if attempt == 1 or sink is not None:
                    raise Failure(EXIT_TEMPFAIL, "network_error", "%s: %s" % (self.url, e))
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def api(self, route, body=None, method="POST"):
        """A JSON call; answers data. A refusal raises Failure with the exit code its status calls for."""
        raw_body = b"" if method == "GET" else json.dumps(body or {}).encode()
        headers = {} if method == "GET" else {"Content-Type": "application/json"}
        status, headers_in, raw = self.request(method, route, raw_body, headers)
        try:
            reply = json.loads(raw or b"{}")
        except ValueError:
            reply = {"err": "not_json:" + raw[:200].decode(errors="replace")}
        if not 200 <= status < 300:  # a share that waits for its approval answers 202
            raise refusal(status, headers_in, reply)
        return reply.get("data", {}) if isinstance(reply, dict) else {}


def quota_refusal_words(reply):
    """The words of a refusal of the tenant's storage quota that carries its figures; "" for anything else."""
    if not isinstance(reply, dict) or str(reply.get("code") or reply.get("err") or "").split(":")[0] != \
            "tenant_quota_exceeded":
        return ""
    def figure(key):
        v = reply.get(key)
        return v if isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0 else None
    quota, need, free = figure("quotaBytes"), figure("requiredBytes"), figure("availableBytes")
    if not quota or need is None or free is None:
        return ""
    stored, reserved, count = figure("storedBytes") or 0, figure("reservedBytes") or 0, int(figure("reservationCount") or 0)
    words = ["this send needs %s of storage, but only %s of your organisation's quota of %s is free."
             % (human_size(need), human_size(free), human_size(quota))]
    if count == 0:
        words.append("Stored files hold %s; no send is in flight." % human_size(stored))
    else:
        words.append("Stored files hold %s, and %s still in flight %s %s until %s finished or cancelled."
                     % (human_size(stored), "1 send" if count == 1 else "%d sends" % count,
                        "holds" if count == 1 else "hold", human_size(reserved),
                        "it is" if count == 1 else "they are"))
    if reply.get("retryable") is True:
        # Only sends in flight stand in the way: nothing to delete or raise, the room comes back by itself.
        seconds = figure("retryAfterSeconds")
        words.append("Sends in flight hold this room only until they are finished: try again %s."
                     % ("in %d seconds" % seconds if seconds else "shortly"))
        return " ".join(words)
    words.append("While a send is in flight it holds about three times the size of its files.")
    if reply.get("quotaRaisedBy") == "platform_admin":
        words.append("Only the platform administrator can raise the quota; ask them, or delete files that are no "
                     "longer needed.")
    else:
        words.append("An administrator of your organisation can raise the quota (the web client's Administration, "
                     "Storage quota), or delete files that are no longer needed.")
    return " ".join(words)


def refusal(status, headers, reply):
    err = ""
    message = ""
    retryable = False
    if isinstance(reply, dict):
        err = str(reply.get("err") or reply.get("code") or "")
        message = quota_refusal_words(reply) or str(reply.get("message") or "")
        retryable = reply.get("retryable") is True
    err = err or headers.get("x-vyr-error", "") or "http_%d" % status
    retryable = retryable or headers.get("x-vyr-retryable") == "true"
    if status in (495, 496):
        return Failure(EXIT_CERTIFICATE, err if err != "http_%d" % status else "client_certificate_refused",
                       message or "the server asks for a client certificate and refused ours (HTTP %d)" % status)
    if status == 401:
        return Failure(EXIT_NO_SESSION, err, message or "the session ended or the sign-in was refused: "
                       "run `zulvas login`")
    if retryable or status in (429, 502, 503, 504):
        return Failure(EXIT_TEMPFAIL, err, message or "HTTP %d: try again later" % status)
    return Failure(EXIT_REFUSED, err, message or "HTTP %d" % status)


def session_front(session):
    """The front of the session's origin, with its token. The token goes only to the origin that issued it: a
    ZULVAS_URL naming another one (another host or port, or plain http for https) is refused before anything is
    sent, since whoever answers there could use the token."""
    issued = origin(session.get("url", ""))
    if issued is None:
        raise Failure(EXIT_NO_SESSION, "not_signed_in", "the session names no address: run `zulvas login --url URL`")
    wanted = os.environ.get("ZULVAS_URL", "").strip()
    if wanted and origin(wanted) != issued:
        raise Failure(EXIT_NO_SESSION, "session_origin_mismatch",
                      "ZULVAS_URL names %s, but the session was signed in at %s and its token is sent only there: "
                      "sign in at that address with `zulvas login --url %s`, or unset ZULVAS_URL"
                      % (wanted, origin_text(issued), wanted))
    return Front(origin_text(issued), session["token"])


def front_from_session():
    session = load_session()
    return session_front(session), session


# ---------------------------------------------------------------------------------------------------------------
# The chunk-merkle-v1 manifest (docs/api.md section 5).

def u64(v):
    return v.to_bytes(8, "big")


def merkle_root(size, chunk_size, digests):
    n = len(digests)
    if n == 0:
        tree = hashlib.sha256(b"\x03VYR-UPLOAD-MERKLE-V1-EMPTY").digest()
    else:
        level = []
        for i, d in enumerate(digests):
            length = chunk_size if i + 1 < n else size - chunk_size * (n - 1)
            level.append(hashlib.sha256(b"\x00" + u64(i) + u64(length) + d).digest())
        while len(level) > 1:
            level = [hashlib.sha256(b"\x01" + level[j] + (level[j + 1] if j + 1 < len(level) else level[j])).digest()
                     for j in range(0, len(level), 2)]
        tree = level[0]
    return hashlib.sha256(b"\x02VYR-UPLOAD-MERKLE-V1" + u64(size) + u64(chunk_size) + u64(n) + tree).hexdigest()


def chunk_lengths(size, chunk_size, count):
    return [chunk_size if i + 1 < count else size - chunk_size * (count - 1) for i in range(count)]


def read_chunk(path, index, chunk_size, length):
    with open(path, "rb") as f:
        f.seek(index * chunk_size)
        data = f.read(length)
    if len(data) != length:
        raise Failure(EXIT_FAILED, "file_changed", "%s is shorter than when it was hashed" % path)
    return data


def chunk_digests(path, chunk_size, count, size):
    digests = []
    with open(path, "rb") as f:
        for length in chunk_lengths(size, chunk_size, count):
            h = hashlib.sha256()
            left = length
            while left:
                piece = f.read(min(left, 1 << 20))
                if not piece:
                    raise Failure(EXIT_FAILED, "file_changed", "%s is shorter than its size" % path)
                h.update(piece)
                left -= len(piece)
            digests.append(h.digest())
    return digests


# ---------------------------------------------------------------------------------------------------------------
# Commands.

def cmd_login(args, out):
    url = args.url or os.environ.get("ZULVAS_URL") or load_session(required=False).get("url", "")
    if not url:
        raise Failure(EXIT_USAGE, "no_url", "give the front's address with --url (or ZULVAS_URL)")
    front = Front(url)
    user = args.user or input("User name: ")
    if args.password_stdin:
        password = sys.stdin.readline().rstrip("\n")
    else:
        password = getpass.getpass("Password for %s: " % user)
    body = {"username": user, "passwd": password}
    if args.corp:
        body["corpId"] = args.corp
    data = front.api("/api/public/v2/identity-session/sessions/login", body)
    if data.get("state") == "mfaRequired":
        prompt = "SMS code sent to %s: " % data.get("maskedMobile", "your mobile")
        if args.password_stdin:
            code = sys.stdin.readline().strip()
        else:
            sys.stderr.write(prompt)
            sys.stderr.flush()
            code = sys.stdin.readline().strip()
        data = front.api("/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge",
                         {"challengeId": data.get("challengeId", ""), "code": code})
    if data.get("state") == "passwordChangeRequired":
        raise Failure(EXIT_REFUSED, "password_change_required",
                      "the password must be changed first (docs/api.md, sign-in)")
    token = data.get("token")
    if not token:
        raise Failure(EXIT_REFUSED, "no_token", "the sign-in did not give a session")
    session = {"url": front.url, "token": token, "username": data.get("username", user),
               "corpId": data.get("corpId", args.corp or ""), "nodeId": data.get("nodeId", "")}
    save_session(session)
    out.result({"ok": True, "url": session["url"], "username": session["username"], "corpId": session["corpId"],
                "session": session_path()},
               "signed in as %s (corp %s) at %s" % (session["username"], session["corpId"], session["url"]))
    return EXIT_OK


def cmd_logout(args, out):
    session = load_session(required=False)
    path = session_path()
    warning = ""
    if session.get("token"):
        try:
            # To the origin that issued the token, whatever ZULVAS_URL says.
            Front(session.get("url", ""), session["token"]).api("/api/v2/identity-session/sessions/logout", {})
        except Failure as f:
            # The local session goes whatever the server says: a token that no longer works is no loss.
            warning = f.code
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    out.result({"ok": True, "serverLogout": warning or "done"},
               "signed out" + (" (the server answered %s)" % warning if warning else ""))
    return EXIT_OK


def find_task(front, task_id):
    """The task's row as the sender sees it, else as a recipient; with its side."""
    for side, route in (("outbound", OUT), ("inbound", IN)):
        try:
            data = front.api(route + "search", {"kw": task_id})
        except Failure as f:
            if f.exit_code == EXIT_REFUSED and side == "outbound":
                continue  # a user without the send permission still reads its inbox
            raise
        for row in data.get("rows", []):
            if row.get("taskId") == task_id:
                return side, row
    raise Failure(EXIT_REFUSED, "task_not_found", "no task %s is visible to this user" % task_id)


def recipients_of(args):
    out = []
    for item in args.to or []:
        out += [p.strip() for p in item.split(",") if p.strip()]
    return out


def upload_file(front, out, task_id, corp, file_row, path, batch_limit, reservation, resume):
    """Sends what the server does not hold of one file, then commits its manifest. Answers the chunks PUT."""
    file_id = file_row["fileId"]
    size = int(file_row["size"])
    chunk_size = int(file_row["chunkSize"])
    count = int(file_row["chunkCnt"])
    if resume and file_row.get("manifestState") in ("committed", "verified") and \
            not file_row.get("missingChunkIndexes"):
        return 0
    digests = chunk_digests(path, chunk_size, count, size)
    lengths = chunk_lengths(size, chunk_size, count)
    root = merkle_root(size, chunk_size, digests)
    if resume:
        missing = file_row.get("missingChunkIndexes")
        if not isinstance(missing, list):
            raise Failure(EXIT_REFUSED, "resume_unsupported", "the server does not list the missing chunks")
        missing = [int(i) for i in missing]
    else:
        missing = list(range(count))
    # Every leaf is declared, also on a resume: a leaf declared again with the same values changes nothing.
    leaves = [{"chunkIdx": i, "chunkLength": lengths[i], "chunkSha256": digests[i].hex()} for i in range(count)]
    for start in range(0, count, batch_limit):
        front.api(OUT + "chunk-manifest/batch",
                  {"taskId": task_id, "fileId": file_id, "chunks": leaves[start:start + batch_limit]})
    progress = Progress(out, file_row.get("name", file_id), size, size - sum(lengths[i] for i in missing))
    sent = 0
    for n, i in enumerate(missing):
        route = "/file-channel/v1/task-upload/%s/%s/%s/chunk/%06d" % (corp, task_id, file_id, i)
        headers = {"Content-Type": "application/octet-stream", "Accept": "application/json"}
        if reservation:
            headers["X-Vyr-Storage-Reservation"] = reservation
        status, h, raw = front.request("PUT", route, read_chunk(path, i, chunk_size, lengths[i]), headers)
        sent += 1
        held = False
        if status == 409 and (h.get("x-vyr-error", "").startswith("chunk_already_verified") or
                              b"chunk_already_verified" in raw):
            held = True  # acknowledged already (by the run that was interrupted)
        elif status not in (200, 201, 204):
            try:
                reply = json.loads(raw or b"{}")
            except ValueError:
                reply = {}
            raise refusal(status, h, reply)
        if not held:
            front.api(OUT + "acknowledge", {"taskId": task_id, "fileId": file_id, "chunkIdx": i,
                                            "chunkLength": lengths[i], "chunkSha256": digests[i].hex()})
        progress.add(lengths[i])
        out.note("sent chunk %d of %s (%d/%d)" % (i, file_id, n + 1, len(missing)))
    progress.finish()
    front.api(OUT + "chunk-manifest/commit",
              {"taskId": task_id, "fileId": file_id, "manifestLeafCount": count, "merkleRoot": root})
    return sent


def unknown_recipients(front, names):
    """Which of the local recipients the directory does not know; a name with @node is left to its node."""
    unknown = []
    for name in names:
        if "@" in name:
            continue
        try:
            rows = front.api("/api/v2/contacts-groups/directory-contacts/search", {"kw": name, "pageRow": 50})
        except Failure:
            return []
        if not any(name in (r.get("username"), r.get("userId")) for r in rows.get("rows", [])):
            unknown.append(name)
    return unknown


def recipient_refusal(front, failure, to):
    """A refusal of the create that names the recipient it is about."""
    code = failure.code.split(":")[0]
    if code not in ("dst_user_not_found", "recipient_not_found", "user_not_found"):
        return failure
    named = [to[0]] if len(to) == 1 else unknown_recipients(front, to)
    if named:
        text = "no user %s on this node: check the spelling, or give USER@node for a user of another node" % (
            " or ".join(named)) if len(named) <= 2 else "no users %s on this node" % ", ".join(named)
    else:
        text = "one of the recipients %s is not known: check each name (USER, or USER@node)" % ", ".join(to)
    return Failure(failure.exit_code, failure.code, text)


def cmd_send(args, out):
    state = {"task": None}
    try:
        return send_files(args, out, state)
    except KeyboardInterrupt:
        if out.tty:
            sys.stderr.write("\n")
        if not state["task"]:
            raise Failure(EXIT_INTERRUPTED, "interrupted", "stopped before the server named the send's task: nothing to resume")
        command = " ".join(["zulvas", "send", "--resume", state["task"]] + [shlex.quote(p) for p in args.files])
        raise Failure(EXIT_INTERRUPTED, "interrupted",
                      "the send of task %s stopped; what the server holds is kept. Finish it with:\n  %s"
                      % (state["task"], command))


def send_files(args, out, state):
    front, session = front_from_session()
    corp = session.get("corpId", "")
    paths = args.files
    for p in paths:
        if not os.path.isfile(p):
            raise Failure(EXIT_FAILED, "no_such_file", p)
    caps = front.api(OUT + "upload-capabilities", method="GET")
    batch_limit = int(caps.get("manifestBatchLimit") or 128) or 128
    by_name = {}
    for p in paths:
        name = os.path.basename(p)
        if name in by_name:
            raise Failure(EXIT_USAGE, "duplicate_name", "two files are named %s" % name)
        by_name[name] = p
    reservation = ""
    if args.resume:
        task_id = args.resume
        state["task"] = task_id
        side, row = find_task(front, task_id)
        if side != "outbound":
            raise Failure(EXIT_REFUSED, "not_sender", "task %s was not sent by this user" % task_id)
        if row.get("status") in ("E", "C"):
            raise Failure(EXIT_REFUSED, "task_closed:" + row.get("status"),
                          "the task %s%s: it cannot be resumed, send the files again in a new send"
                          % (word(TASK_STATUS, row.get("status")),
                             (" (%s)" % row["errorCode"]) if row.get("errorCode") else ""))
        reservation = row.get("storageReservationId", "")
        rows = row.get("fileList", [])
        pairs = []
        for name, p in by_name.items():
            match = [r for r in rows if r.get("name") == name and int(r.get("size", -1)) == os.path.getsize(p)]
            if not match:
                raise Failure(EXIT_USAGE, "file_not_in_task", "%s (with its size) is not a file of task %s"
                              % (name, task_id))
            pairs.append((match[0], p))
        if len(pairs) != len(rows):
            named = {r.get("name") for r, _ in pairs}
            left = [r.get("name") for r in rows if r.get("name") not in named and r.get("missingChunkIndexes")]
            if left:
                raise Failure(EXIT_USAGE, "files_missing", "give the task's other files too: " + ", ".join(left))
    else:
        to = recipients_of(args)
        if not to:
            raise Failure(EXIT_USAGE, "no_recipient", "name a recipient with --to USER[@node]")
        entries = [{"name": n, "size": os.path.getsize(p), "hashScheme": "chunk-merkle-v1"} for n, p in by_name.items()]
        body = {"recipients": to, "dst": to[0], "subject": args.subject or ", ".join(by_name),
                "fileList": {"fileCnt": len(entries), "totalSize": sum(e["size"] for e in entries),
                             "fileList": entries}}
        if args.approver:
            body["approverUsernames"] = args.approver
        try:
            data = front.api(OUT + "create", body)
        except Failure as f:
            raise recipient_refusal(front, f, to)
        task_id = data["taskId"]
        state["task"] = task_id
        reservation = (data.get("storageReservation") or {}).get("reservationId", "")
        # Said at once so that an interrupted send can be resumed with nothing but this id (on stderr with --json,
        # whose stdout is the one object).
        if out.as_json:
            print("task %s" % task_id, file=sys.stderr, flush=True)
        else:
            out.say("task %s" % task_id)
        created = data.get("files", [])
        files = {f.get("name"): f for f in created}
        if len(created) != len(by_name):
            raise Failure(EXIT_REFUSED, "unexpected_reply", "the create answered %d file(s) for %d"
                          % (len(created), len(by_name)))
        pairs = []
        for k, (n, p) in enumerate(by_name.items()):
            f = dict(files.get(n) or created[k])  # the create's rows follow the request's order
            f.setdefault("size", os.path.getsize(p))
            f.setdefault("name", n)
            pairs.append((f, p))
    result_files = []
    for file_row, p in pairs:
        sent = upload_file(front, out, task_id, corp, file_row, p, batch_limit, reservation, bool(args.resume))
        result_files.append({"fileId": file_row["fileId"], "name": file_row.get("name"),
                             "size": int(file_row["size"]), "chunkCnt": int(file_row["chunkCnt"]),
                             "chunkSize": int(file_row["chunkSize"]),
                             "chunksSent": sent})
    _, row = find_task(front, task_id)
    out.result({"taskId": task_id, "status": row.get("status", ""), "stage": row.get("stage", ""),
                "approvalStatus": row.get("approvalStatus", ""), "statusText": task_words(row),
                "files": result_files},
               "sent task %s: %d file(s), %d chunk(s) uploaded; the task is %s" % (
                   task_id, len(result_files), sum(f["chunksSent"] for f in result_files), task_words(row)))
    return EXIT_OK


def cmd_status(args, out):
    front, _ = front_from_session()
    side, row = find_task(front, args.task)
    files = [{"fileId": f.get("fileId"), "name": f.get("name"), "size": f.get("size"), "status": f.get("status"),
              "stage": f.get("stage"), "sha256": f.get("sha256", ""),
              "missingChunkIndexes": f.get("missingChunkIndexes", []),
              "waitReason": f.get("waitReason", ""), "statusText": word(FILE_STATUS, f.get("status"))}
             for f in row.get("fileList", [])]
    obj = {"taskId": args.task, "side": side, "status": row.get("status", ""), "stage": row.get("stage", ""),
           "approvalStatus": row.get("approvalStatus", ""), "errorCode": row.get("errorCode", ""),
           "statusText": task_words(row), "files": files}
    if row.get("storageReservationId"):
        obj["storageReservationId"] = row["storageReservationId"]
    lines = ["task %s (%s): %s%s%s" % (
        args.task, "sent by you" if side == "outbound" else "sent to you", obj["statusText"],
        ("; approval: " + word(APPROVAL, obj["approvalStatus"])) if obj["approvalStatus"] else "",
        ("; error: " + obj["errorCode"]) if obj["errorCode"] else "")]
    for f in files:
        missing = len(f["missingChunkIndexes"] or [])
        extra = []
        if f["status"] == "F" and f["stage"] == "E":
            extra.append(word(STAGE, "E"))
        if missing:
            extra.append("%d chunk(s) missing" % missing)
        if f["waitReason"]:
            extra.append(f["waitReason"])
        lines.append("  %s %s: %s%s" % (f["fileId"], f["name"], f["statusText"],
                                         (" (%s)" % ", ".join(extra)) if extra else ""))
    out.result(obj, "\n".join(lines))
    return EXIT_OK


NOT_APPROVER = ("your account does not hold the approver role (auditor), so no request waits for your decision: "
                "the approver named in the request decides it (a tenant administrator gives the role)")


def approval_search(front, body):
    try:
        return front.api(APPROVALS + "search", dict(body, pageRow=500)).get("rows", [])
    except Failure as f:
        if f.code == "permission_denied":
            raise Failure(EXIT_REFUSED, f.code, NOT_APPROVER)
        raise


def can_decide(req):
    actions = req.get("actions") if isinstance(req.get("actions"), list) else []
    return req.get("status") == "pending" and ("approve" in actions or "reject" in actions)


def request_id_of(req):
    return str(req.get("requestId") or req.get("id") or "")


def request_files(req):
    payload = req.get("payload") or {}
    for files in (req.get("originalFiles"), payload.get("files"), payload.get("sharedFiles"),
                  (req.get("outboundPolicy") or {}).get("rows")):
        if isinstance(files, list) and files:
            return [{"fileId": f.get("fileId") or f.get("id", ""), "name": f.get("name") or f.get("fileName") or
                     f.get("fileId") or f.get("id", ""), "size": f.get("size")} for f in files]
    ids = payload.get("fileIds") if isinstance(payload.get("fileIds"), list) else []
    names = payload.get("fileNames") if isinstance(payload.get("fileNames"), list) else []
    return [{"fileId": i, "name": names[k] if k < len(names) else i, "size": None} for k, i in enumerate(ids)]


def request_subject(req):
    payload = req.get("payload") or {}
    if req.get("approvalType") == "file.outbound_policy":
        name = payload.get("fileName") or next((f["name"] for f in request_files(req)
                                                 if f["name"] != f["fileId"]), "") or payload.get("fileId", "")
        task = payload.get("taskSubject") or payload.get("subject") or payload.get("taskId", "")
        return "file %s of task %s" % (name, task)
    if payload.get("subject"):
        return str(payload["subject"])
    return ", ".join(f["name"] for f in request_files(req)) or word(REQUEST_TYPE, req.get("approvalType"))


def request_recipients(req):
    """Each recipient's address with the display text beside it: the address is what the server resolved."""
    payload = req.get("payload") or {}
    people = payload.get("recipients") if isinstance(payload.get("recipients"), list) else []
    texts = []
    for r in people:
        address = r.get("dstAddress") or r.get("username") or r.get("dstUser") or ""
        shown = r.get("displayText") or ""
        texts.append("%s (%s)" % (address, shown) if shown and address else address or shown)
    if not texts and (payload.get("dstAddress") or payload.get("dst")):
        texts.append(str(payload.get("dstAddress") or payload.get("dst")))
    return texts


def waiting_for(req):
    """Who the pending level of a request waits for."""
    who = [s.get("actorDisplayText") or s.get("actorUsername") or s.get("actorRef") or ""
           for s in (req.get("steps") or []) if s.get("status") == "pending"]
    return ", ".join(w for w in who if w) or "another approver"


def request_view(req):
    payload = req.get("payload") or {}
    return {"requestId": request_id_of(req), "approvalType": req.get("approvalType", ""),
            "typeText": word(REQUEST_TYPE, req.get("approvalType")), "status": req.get("status", ""),
            "statusText": word(APPROVAL, req.get("status")), "targetId": req.get("targetId", ""),
            "taskId": payload.get("taskId", ""), "policyId": payload.get("policyId", ""),
            "subject": request_subject(req),
            "requester": req.get("requesterDisplayText") or req.get("requesterUsername", ""),
            "recipients": request_recipients(req), "files": request_files(req),
            "createdAt": req.get("createdAt"), "canDecide": can_decide(req)}


def when(t):
    try:
        return time.strftime("%Y-%m-%d %H:%M", time.localtime(int(t)))
    except (TypeError, ValueError):
        return ""


def cmd_approvals(args, out):
    front, _ = front_from_session()
    rows = approval_search(front, {} if args.all else {"status": "pending"})
    # A request of several levels stays pending after this approver's level: it waits for the next one, not us.
    views = [request_view(r) for r in rows if args.all or can_decide(r)]
    lines = []
    for v in views:
        lines.append("%s  %s: %s" % (v["requestId"], v["typeText"], v["subject"]))
        lines.append("    from %s, %s; %s" % (v["requester"], when(v["createdAt"]), v["statusText"]))
        if v["recipients"]:
            lines.append("    to " + ", ".join(v["recipients"]))
        if v["files"]:
            lines.append("    files: " + ", ".join(
                f["name"] + (" (%s)" % human_size(int(f["size"])) if f.get("size") is not None else "")
                for f in v["files"]))
        if v["canDecide"]:
            lines.append("    decide: zulvas approve %s [--comment TEXT], or zulvas reject %s"
                         % (v["requestId"], v["requestId"]))
    if not views:
        lines.append("nothing waits for your decision" if not args.all else "no requests")
    out.result({"requests": views}, "\n".join(lines))
    return EXIT_OK


def find_request(front, ident):
    """The pending request this user decides, named by its own id, its task's or its share's."""
    rows = approval_search(front, {"kw": ident, "status": "pending"})
    exact = [r for r in rows if request_id_of(r) == ident] or [r for r in rows if r.get("targetId") == ident]
    mine = [r for r in exact if can_decide(r)]
    if mine:
        return mine[0]
    if exact:
        raise Failure(EXIT_REFUSED, "not_your_decision", "request %s waits for %s, not for you"
                      % (request_id_of(exact[0]), waiting_for(exact[0])))
    shares = [r for r in rows if can_decide(r) and (r.get("payload") or {}).get("taskId") == ident]
    if shares:
        raise Failure(EXIT_USAGE, "name_the_request", "task %s has no send waiting for you, but share request(s) "
                      "of its files do: %s. Give the request id (see `zulvas approvals`)"
                      % (ident, ", ".join(request_id_of(r) for r in shares)))
    decided = [r for r in approval_search(front, {"kw": ident})
               if ident in (request_id_of(r), r.get("targetId"))]
    if decided:
        raise Failure(EXIT_REFUSED, "no_pending_request", "request %s is %s already: nothing waits for a decision"
                      % (request_id_of(decided[0]), word(APPROVAL, decided[0].get("status"))))
    raise Failure(EXIT_REFUSED, "no_pending_request",
                  "no request %s waits for your decision (give a request, task or share id; "
                  "`zulvas approvals` lists them)" % ident)


def decide(args, out, action):
    front, _ = front_from_session()
    req = find_request(front, args.request)
    request_id = request_id_of(req)
    body = {"requestId": request_id}
    if args.comment:
        body["comment"] = args.comment
    try:
        reply = front.api(APPROVALS + action, body)
    except Failure as f:
        if f.code.split(":")[0] in ("approval_action_not_allowed", "permission_denied"):
            raise Failure(f.exit_code, f.code, "request %s waits for %s, not for you%s"
                          % (request_id, waiting_for(req), (" (%s)" % f.message) if f.message else ""))
        raise
    status = reply.get("status", "")
    view = request_view(req)
    done = "approved" if action == "approve" else "rejected"
    what = "%s: %s" % (view["typeText"], view["subject"])
    if status == "pending":
        text = "%s your level of request %s (%s); it now waits for %s" % (done, request_id, what, waiting_for(reply))
    else:
        text = "%s request %s (%s): it is %s" % (done, request_id, what, word(APPROVAL, status))
    out.result({"requestId": request_id, "approvalType": view["approvalType"], "taskId": view["taskId"],
                "policyId": view["policyId"], "targetId": view["targetId"], "status": status,
                "statusText": word(APPROVAL, status)}, text)
    return EXIT_OK


def cmd_approve(args, out):
    return decide(args, out, "approve")


def cmd_reject(args, out):
    return decide(args, out, "reject")


def safe_name(name, file_id):
    base = os.path.basename((name or "").replace("\\", "/")).strip()
    base = re.sub(r"[\x00-\x1f]", "_", base)
    if base in ("", ".", ".."):
        base = file_id
    return base


def closed_task(row):
    """A refusal for a task that can no longer be downloaded (failed, cancelled or rejected), else None."""
    if row.get("status") in ("E", "C") or row.get("approvalStatus") == "rejected":
        reason = row.get("errorCode") or row.get("approvalStatus") or row.get("status")
        if row.get("approvalStatus") == "rejected":
            what = "was rejected by its approver"
        elif row.get("status") == "C":
            what = "was cancelled"
        else:
            what = "failed" + (" (%s)" % row["errorCode"] if row.get("errorCode") else "")
        return Failure(EXIT_REFUSED, "task_closed:%s" % reason,
                       "task %s %s: its files will not become downloadable" % (row.get("taskId"), what))
    return None


def download_file(front, out, corp, task_id, f, folder, deadline, force):
    file_id = f.get("fileId")
    target = os.path.join(folder, safe_name(f.get("name"), file_id))
    if os.path.exists(target) and not force:
        raise Failure(EXIT_FAILED, "file_exists", "%s exists: remove it or give --force" % target)
    part = target + ".part"
    route = "/file-channel/v1/task-download/%s/%s/%s" % (corp, task_id, file_id)
    while True:
        digest = hashlib.sha256()
        progress = Progress(out, f.get("name") or file_id, int(f.get("size") or 0))
        try:
            with open(part, "wb") as sink_file:
                def sink(piece):
                    sink_file.write(piece)
                    digest.update(piece)
                    progress.add(len(piece))
                status, h, raw = front.request("GET", route, b"", {"Accept": "application/json"}, sink)
                if status == 200:
                    sink_file.flush()
                    os.fsync(sink_file.fileno())
        except BaseException:
            # A download cut short leaves nothing that looks like a file.
            if os.path.exists(part):
                os.remove(part)
            raise
        if status == 200:
            progress.finish()
            break
        os.remove(part)
        try:
            reply = json.loads(raw or b"{}")
        except ValueError:
            reply = {}
        failure = refusal(status, h, reply)
        if failure.exit_code != EXIT_TEMPFAIL:
            raise failure
        # A "not yet" of a task that was rejected or failed meanwhile would never turn into the file.
        closed = closed_task(find_task(front, task_id)[1])
        if closed:
            raise closed
        if time.monotonic() > deadline:
            raise Failure(EXIT_TEMPFAIL, failure.code, "still not ready after the wait: " + (failure.message or ""))
        out.note("waiting for %s: %s" % (file_id, failure.code))
        wait = 1.0
        try:
            wait = float(h.get("retry-after") or 1.0)
        except ValueError:
            pass
        time.sleep(min(max(wait, 0.5), 10))
    got = digest.hexdigest()
    expected = (f.get("sha256") or "").lower()
    if re.fullmatch(r"[0-9a-f]{64}", expected) and got != expected:
        os.remove(part)
        raise Failure(EXIT_FAILED, "sha256_mismatch", "%s: received %s, the server's hash is %s"
                      % (file_id, got, expected))
    os.replace(part, target)
    return {"fileId": file_id, "name": f.get("name"), "path": target, "sha256": got,
            "size": os.path.getsize(target), "checked": bool(re.fullmatch(r"[0-9a-f]{64}", expected))}


def cmd_receive(args, out):
    front, session = front_from_session()
    corp = session.get("corpId", "")
    os.makedirs(args.out, exist_ok=True)
    deadline = time.monotonic() + args.timeout
    # A task not approved yet, or whose plain copy is being prepared, is waited for until the deadline.
    while True:
        _, row = find_task(front, args.task)
        closed = closed_task(row)
        if closed:
            raise closed
        files = row.get("fileList", [])
        if files:
            break
        if time.monotonic() > deadline:
            raise Failure(EXIT_TEMPFAIL, "timeout", "the task lists no files yet")
        time.sleep(1)
    wanted = set(args.file or [])
    done = []
    for f in files:
        if wanted and f.get("fileId") not in wanted and f.get("name") not in wanted:
            continue
        done.append(download_file(front, out, corp, args.task, f, args.out, deadline, args.force))
    out.result({"taskId": args.task, "files": done},
               "\n".join("%s  %s" % (d["sha256"], d["path"]) for d in done))
    return EXIT_OK


CODE_MIN, CODE_MAX = 4, 16
CODE_RULE = "an extract code is %d to %d characters, each a letter (A to Z, a to z) or a digit" % (CODE_MIN, CODE_MAX)


def code_problem(code):
    """What is wrong with an extract code, in words; "" when it passes the server's rule."""
    if not CODE_MIN <= len(code) <= CODE_MAX:
        return "the code has %d character(s): %s" % (len(code), CODE_RULE)
    if not re.fullmatch(r"[A-Za-z0-9]+", code):
        return "the code holds other characters than letters and digits: " + CODE_RULE
    return ""


def read_code(args):
    """The extract code from stdin's first line (--code-stdin) or asked at the terminal without echo: never from
    the command line, where every user of the machine reads it in the process list."""
    if args.code is not None:
        raise Failure(EXIT_USAGE, "code_on_command_line",
                      "an extract code on the command line shows in the process list: give it on stdin with "
                      "--code-stdin, or leave --code out to be asked for it")
    if args.code_stdin:
        code = sys.stdin.readline().rstrip("\r\n")
    elif sys.stdin.isatty():
        code = getpass.getpass("Extract code (%d to %d letters or digits): " % (CODE_MIN, CODE_MAX))
        problem = code_problem(code)
        if problem:
            raise Failure(EXIT_USAGE, "bad_extract_code", problem)
        if getpass.getpass("The same code again: ") != code:
            raise Failure(EXIT_USAGE, "codes_differ", "the two codes differ: nothing was shared")
    else:
        raise Failure(EXIT_USAGE, "no_extract_code", "give the extract code on stdin with --code-stdin")
    problem = code_problem(code)
    if problem:
        raise Failure(EXIT_USAGE, "bad_extract_code", problem)
    return code


SHARE_WORDS = {
    "permission_denied": "your account may not share this file",
    "bad_policy_validity": "the server refuses that validity: give --days as a positive number of days",
    "approval_exists": "a share of this file waits for its approval already: see `zulvas approvals` as its approver",
    "policy_rate_limited": "too many shares were changed in a short time: try again in a while",
    "file_content_unavailable": "the file's content is not available on the server any more, so it cannot be shared",
}


def share_refusal(failure):
    code = failure.code.split(":")[0]
    detail = (" (%s)" % failure.message) if failure.message and not failure.message.startswith("HTTP ") else ""
    if "extract_code" in code:
        # The only extract code of a share being made is the one given: a refusal that names it is about its form.
        return Failure(failure.exit_code, failure.code, "the server refused the code: %s%s" % (CODE_RULE, detail))
    if code in SHARE_WORDS:
        return Failure(failure.exit_code, failure.code, SHARE_WORDS[code] + detail)
    return failure


def cmd_share(args, out):
    code = read_code(args)
    front, _ = front_from_session()
    side, row = find_task(front, args.task)
    match = [f for f in row.get("fileList", []) if args.file in (f.get("fileId"), f.get("name"))]
    if not match:
        raise Failure(EXIT_USAGE, "file_not_in_task", "%s is neither a file id nor a file name of %s"
                      % (args.file, args.task))
    file_id = match[0]["fileId"]
    body = {"taskId": args.task, "fileId": file_id, "extractCode": code}
    if args.limit is not None:
        body["extractCountLimit"] = args.limit
    if args.days is not None:
        now = int(time.time())
        body["validFrom"] = now
        body["validUntil"] = now + int(args.days * 86400)
    if args.approver:
        body["approverUsernames"] = args.approver
    try:
        data = front.api("/api/v2/policies/file-access-policies/set", body)
    except Failure as f:
        raise share_refusal(f)
    policy = data.get("policyId", "")
    # The share's public page on the front this session signed in at: the link and the code are what the
    # outsider needs, and they are best passed on by two different ways.
    link = "%s/#/extract/task/%s" % (front.url, urllib.parse.quote(policy, safe=""))
    approval = data.get("approvalStatus", "")
    obj = {"taskId": args.task, "fileId": file_id, "fileName": match[0].get("name", ""), "policyId": policy,
           "approvalRequestId": data.get("approvalRequestId", ""), "approvalStatus": approval,
           "approvalText": word(APPROVAL, approval) if approval else "", "link": link, "extractCode": code}
    lines = ["shared %s of task %s" % (match[0].get("name") or file_id, args.task),
             "  link: %s" % link,
             "  code: %s" % code]
    if approval and approval != "approved":
        lines.append("The link works once the share is approved (request %s, %s). Give the link and the code to "
                     "the recipient, best by two different ways." % (obj["approvalRequestId"], obj["approvalText"]))
    else:
        lines.append("Give the link and the code to the recipient, best by two different ways.")
    out.result(obj, "\n".join(lines))
    return EXIT_OK


# ---------------------------------------------------------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print("zulvas: %s" % message, file=sys.stderr)
        sys.exit(EXIT_USAGE)


def build_parser():
    def options(default):
        o = argparse.ArgumentParser(add_help=False)
        o.add_argument("--json", action="store_true", default=default,
                       help="print one JSON object and nothing else on stdout")
        o.add_argument("-v", "--verbose", action="store_true", default=default,
                       help="a line on stderr for every chunk and wait")
        return o
    # Given before or after the command: the command's own copy must not reset what was given before it.
    common = options(argparse.SUPPRESS)
    p = Parser(prog="zulvas", parents=[options(False)], formatter_class=argparse.RawDescriptionHelpFormatter,
               description="Send, approve, receive and share files through a zulvas server.",
               epilog="The session is kept in $ZULVAS_SESSION or ~/.config/zulvas/session.json (mode 0600); "
                      "its token is sent only to the origin that issued it (ZULVAS_URL gives login its address and may "
                      "name no other origin for the other commands).\n\n" + EXIT_TEXT)
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    s = sub.add_parser("login", parents=[common], help="sign in and keep the session")
    s.add_argument("--url", help="the front's address, e.g. http://127.0.0.1:18080")
    s.add_argument("--corp", help="the corp id (may be left out on a single-tenant node)")
    s.add_argument("--user", help="the user name")
    s.add_argument("--password-stdin", action="store_true",
                   help="read the password (and then an SMS code, when asked) from stdin lines")
    s.set_defaults(run=cmd_login)
    s = sub.add_parser("logout", parents=[common], help="end the session and remove its file")
    s.set_defaults(run=cmd_logout)
    s = sub.add_parser("send", parents=[common], help="send files; --resume finishes an interrupted send")
    s.add_argument("files", nargs="+", metavar="FILE")
    s.add_argument("--to", action="append", metavar="USER[@node]", help="a recipient (repeat, or comma-separated)")
    s.add_argument("--approver", action="append", metavar="USER", help="the approver the policy asks for")
    s.add_argument("--subject")
    s.add_argument("--resume", metavar="TASK", help="upload what task TASK still misses of FILE…")
    s.set_defaults(run=cmd_send)
    s = sub.add_parser("status", parents=[common], help="a task's state and its files")
    s.add_argument("task", metavar="TASK")
    s.set_defaults(run=cmd_status)
    s = sub.add_parser("approvals", parents=[common], help="list the requests that wait for my decision")
    s.add_argument("--all", action="store_true", help="every request I take part in, decided ones too")
    s.set_defaults(run=cmd_approvals)
    for name, run, what in (("approve", cmd_approve, "approve"), ("reject", cmd_reject, "reject")):
        s = sub.add_parser(name, parents=[common], help="%s a request that waits for me: a send or a share" % what)
        s.add_argument("request", metavar="REQUEST",
                       help="the request id (see `zulvas approvals`), or the id of its task or share")
        s.add_argument("--comment")
        s.set_defaults(run=run)
    s = sub.add_parser("receive", parents=[common], help="download a task's files (waits until they are ready)")
    s.add_argument("task", metavar="TASK")
    s.add_argument("--out", default=".", metavar="DIR")
    s.add_argument("--file", action="append", metavar="FILE", help="only this file id or name (repeatable)")
    s.add_argument("--timeout", type=float, default=600.0, help="seconds to wait for the files (default 600)")
    s.add_argument("--force", action="store_true", help="replace files that exist in DIR")
    s.set_defaults(run=cmd_receive)
    s = sub.add_parser("share", parents=[common], help="share a task file with an extract code")
    s.add_argument("task", metavar="TASK")
    s.add_argument("file", metavar="FILE", help="the file id or name")
    s.add_argument("--code-stdin", action="store_true",
                   help="read the extract code (%d to %d letters or digits) from stdin's first line; without it the code "
                        "is asked for at the terminal" % (CODE_MIN, CODE_MAX))
    s.add_argument("--code", help=argparse.SUPPRESS)  # refused with a message: the process list would show it
    s.add_argument("--approver", action="append", metavar="USER", help="the auditor who approves the share")
    s.add_argument("--limit", type=int, help="downloads allowed (0: no limit)")
    s.add_argument("--days", type=float, help="days the share is valid (default: the server's, a week)")
    s.set_defaults(run=cmd_share)
    return p


def main(argv):
    parser = build_parser()
    args = parser.parse_args(argv)
    if not getattr(args, "run", None):
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    out = Output(args.json, args.verbose)
    try:
        return args.run(args, out)
    except Failure as f:
        if args.json:
            print(json.dumps({"ok": False, "exitCode": f.exit_code, "err": f.code, "message": f.message},
                             sort_keys=True), flush=True)
        print("zulvas: %s%s" % (f.code, (": " + f.message) if f.message else ""), file=sys.stderr)
        return f.exit_code
    except OSError as e:
        print("zulvas: %s" % e, file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
