#!/usr/bin/env bash
# Sends one file from one user to another through the running local stack (scripts/run-server.sh) and checks that
# it comes back byte-identical: the road of the API walkthrough (docs/api.md), all of it through the front proxy.
#   1. finds the stack's address ($ZULVAS_VAR_DIR/front.url) and the bootstrap administrator's password
#      ($ZULVAS_VAR_DIR/zulvas.json) under the state folder (default var/ in the checkout);
#   2. signs in as the administrator and creates the users "sender", "recipient" and "approver" (the approver with
#      the auditor role) when they are missing; their passwords are kept in $ZULVAS_VAR_DIR/try-send-users.json
#      (0600);
#   3. signs the three in with the command-line client (clients/zulvas, sessions kept in a scratch folder under the
#      state folder) and, as the sender, sends a generated file of SIZE_MIB MiB (default 64) to the recipient with
#      the approver named: a chunk-merkle-v1 manifest, chunk PUTs through nginx, acknowledgements, commit;
#   4. waits for the security pipeline (hash check, antivirus scan, encryption), approves as the approver, waits
#      until the task is finished;
#   5. receives the file as the recipient (the client waits while the server prepares a plain copy of the encrypted
#      file) and compares SHA-256; the scratch folder is removed.
# Prints "OK <sha256>" and exits 0; on any failure prints the step, the code and what to do, and exits 1.
# Environment: ZULVAS_VAR_DIR, SIZE_MIB, ZULVAS_URL (instead of front.url), ZULVAS_ADMIN_PASSWORD (when the
# password is no longer in the configuration), TRY_SEND_TIMEOUT (seconds each wait may take, default 300).
# Needs python3 (standard library only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TRY_SEND_VAR_DIR=${ZULVAS_VAR_DIR:-$root/var}
export TRY_SEND_CLIENT=$root/clients/zulvas
exec python3 - "$@" <<'PY'
import hashlib
import http.client
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

VAR = os.path.abspath(os.environ["TRY_SEND_VAR_DIR"])
CLIENT = os.environ["TRY_SEND_CLIENT"]
SIZE_MIB = os.environ.get("SIZE_MIB", "64")
TIMEOUT = float(os.environ.get("TRY_SEND_TIMEOUT", "300"))
OUT = "/api/v2/transfers/outbound-transfers/"
USERS = ("sender", "recipient", "approver")


class Failure(Exception):
    def __init__(self, step, code, advice):
        super().__init__(code)
        self.step, self.code, self.advice = step, code, advice


def say(text):
    print("[try-send] " + text, flush=True)


class Front:
    """HTTP to the front proxy; one connection kept open."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        if u.scheme != "http" or not u.hostname:
            raise Failure("find the stack", "bad_url:" + url, "give ZULVAS_URL as http://127.0.0.1:<front port>")
        self.host, self.port = u.hostname, u.port or 80
        self.conn = None

    def request(self, method, path, body=b"", headers=None, token=None, sink=None):
        """Answers (status, headers, body); with sink, a 200 body goes to sink piece by piece instead."""
        h = {"Content-Length": str(len(body))}
        if token:
            h["Authorization"] = "Bearer " + token
        h.update(headers or {})
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
            try:
                self.conn.request(method, path, body=body, headers=h)
                r = self.conn.getresponse()
                if sink is not None and r.status == 200:
                    data = b""
                    while True:
                        piece = r.read(1 << 20)
                        if not piece:
                            break
                        sink(piece)
                else:
                    data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, {k.lower(): v for k, v in r.getheaders()}, data
            except (ConnectionError, http.client.HTTPException, OSError) as e:
                self.close()
                # A kept-alive connection the proxy closed meanwhile is opened once more.
                if attempt == 1 or isinstance(e, ConnectionRefusedError):
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def api(front, step, path, body, token=None, ok=(200,), method="POST"):
    """POST a JSON body (or GET without one); answers (status, parsed body). Any status outside ok fails the step
    with the server's code."""
    try:
        if method == "GET":
            status, _, raw = front.request("GET", path, b"", {}, token)
        else:
            status, _, raw = front.request("POST", path, json.dumps(body).encode(),
                                           {"Content-Type": "application/json"}, token)
    except ConnectionRefusedError:
        raise Failure(step, "connection_refused", "the stack is not running: start scripts/run-server.sh "
                      "(same ZULVAS_VAR_DIR) and wait for 'zulvas is ready'")
    except OSError as e:
        raise Failure(step, "network_error:" + str(e), "check that scripts/run-server.sh is still running")
    try:
        reply = json.loads(raw or b"{}")
    except ValueError:
        reply = {"err": "not_json:" + raw[:200].decode(errors="replace")}
    if status not in ok:
        raise Failure(step, "%d %s" % (status, reply.get("err", raw[:300].decode(errors="replace"))),
                      advice_for(reply.get("err", "")))
    return status, reply


def advice_for(err):
    code = (err or "").split(":", 1)[0]
    table = {
        "invalid_credentials": "the password in the state folder does not sign in; set ZULVAS_ADMIN_PASSWORD, or remove "
                               "try-send-users.json so the script resets the demo users' passwords",
        "unauthorized": "sign in again (the session ended)",
        "account_quota_exceeded": "the sender's storage quota is too small for SIZE_MIB: use a smaller SIZE_MIB or "
                                  "raise the quota (docs/api.md)",
        "tenant_quota_exceeded": "the tenant's storage quota is too small for SIZE_MIB: use a smaller SIZE_MIB or "
                                 "raise it with files/storage-policy/update (docs/api.md)",
        "storage_reservation_insufficient": "the data folder's volume has too little free space for SIZE_MIB",
        "source_storage_space_insufficient": "the data folder's volume is (nearly) full: free space, use a smaller "
                                             "SIZE_MIB or lower storage.dataStopLineBytes",
        "storage_metadata_unavailable": "the database's volume is full (volumeRole \"database\"), or a chunk named no "
                                        "storage reservation: free space next to zulvas.db",
        "approval_invalid_approver": "the approver needs the auditor role (organization-access/users/set)",
        "missing_approver": "name the approver in approverUsernames",
        "virus_scan_service_unavailable": "clamd does not answer: check log/clamd.log in the state folder",
        "virus_scan_error": "clamd could not scan the file: check log/clamd.log and log/server.out",
        "connection_refused": "the stack is not running: start scripts/run-server.sh (same ZULVAS_VAR_DIR) and wait "
                              "for 'zulvas is ready'",
    }
    return table.get(code, "see log/server.out and log/zulvas-drogon.log in %s" % VAR)


KNOWN_ADVICE = {"invalid_credentials", "unauthorized", "account_quota_exceeded", "tenant_quota_exceeded",
                "storage_reservation_insufficient", "source_storage_space_insufficient",
                "storage_metadata_unavailable", "approval_invalid_approver", "missing_approver",
                "virus_scan_service_unavailable", "virus_scan_error", "connection_refused"}


def read_json(path):
    with open(path) as f:
        return json.load(f)


def find_stack():
    step = "find the stack"
    url = os.environ.get("ZULVAS_URL", "").strip()
    if not url:
        try:
            with open(os.path.join(VAR, "front.url")) as f:
                url = f.read().strip()
        except OSError:
            raise Failure(step, "no_front_url", "no stack is running on %s: start scripts/run-server.sh (with the same "
                          "ZULVAS_VAR_DIR) and wait for 'zulvas is ready', or set ZULVAS_URL" % VAR)
    try:
        config = read_json(os.path.join(VAR, "zulvas.json"))
    except (OSError, ValueError) as e:
        raise Failure(step, "no_configuration:" + str(e), "point ZULVAS_VAR_DIR at the state folder of run-server.sh")
    password = os.environ.get("ZULVAS_ADMIN_PASSWORD") or config.get("bootstrap", {}).get("password", "")
    if not password:
        raise Failure(step, "no_admin_password", "the bootstrap password is no longer in zulvas.json: set "
                      "ZULVAS_ADMIN_PASSWORD to the administrator's password")
    admin = config.get("bootstrap", {}).get("username", "admin")
    corp = config.get("tenant", {}).get("corpId") or config.get("bootstrap", {}).get("corpId", "")
    return url, admin, password, corp


def login(front, step, username, password):
    _, reply = api(front, step, "/api/public/v2/identity-session/sessions/login",
                   {"username": username, "passwd": password})
    data = reply.get("data", {})
    if data.get("state") == "passwordChangeRequired":
        return None
    token = data.get("token")
    if not token:
        raise Failure(step, "no_token:" + json.dumps(data)[:200], "the sign-in asked for more than a password "
                      "(second factor?); sign in as %s by hand" % username)
    return token


def users_file():
    return os.path.join(VAR, "try-send-users.json")


def load_passwords():
    try:
        return read_json(users_file())
    except (OSError, ValueError):
        return {}


def save_passwords(passwords):
    path = users_file()
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(passwords, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def new_password():
    return "Ts-9" + secrets.token_urlsafe(15)


def ensure_users(front, admin_token):
    """Creates the three demo users when missing; a user whose password this script does not know gets a new one
    (the administrator's reset, then the required change). Answers {name: token}."""
    step = "create the users"
    passwords = load_passwords()
    tokens = {}
    for name in USERS:
        status, reply = api(front, step, "/api/v2/organization-access/users/search", {"kw": name}, admin_token)
        rows = reply.get("data", {}).get("rows", [])
        exists = any(r.get("username") == name for r in rows)
        if not exists:
            passwords[name] = new_password()
            save_passwords(passwords)
            api(front, step, "/api/v2/organization-access/users/create",
                {"id": name, "passwd": passwords[name], "displayName": name.capitalize()}, admin_token)
            say("created user %s" % name)
        if name == "approver":
            # Approvers of send tasks hold the auditor role.
            api(front, step, "/api/v2/organization-access/users/set",
                {"username": name, "roles": ["user", "auditor"]}, admin_token)
        token = None
        if name in passwords:
            try:
                token = login(front, "sign in as " + name, name, passwords[name])
            except Failure as f:
                if not f.code.startswith("401"):
                    raise
        if token is None:
            # Unknown or refused password: reset it, then make the change the reset requires.
            temporary = new_password()
            api(front, step, "/api/v2/organization-access/users/update", {"id": name, "passwd": temporary},
                admin_token)
            passwords[name] = new_password()
            save_passwords(passwords)
            api(front, step, "/api/public/v2/identity-session/password-flows/complete-required-password-change",
                {"userId": name, "passwd": temporary, "newPasswd": passwords[name],
                 "confirmPasswd": passwords[name]})
            token = login(front, "sign in as " + name, name, passwords[name])
            if token is None:
                raise Failure("sign in as " + name, "password_change_required",
                              "complete the password change of %s by hand" % name)
            say("reset the password of %s" % name)
        tokens[name] = token
    return tokens


def wait_until(step, what, probe, advice, interval=0.5):
    deadline = time.monotonic() + TIMEOUT
    last = None
    while True:
        done, last = probe()
        if done:
            return last
        if time.monotonic() > deadline:
            raise Failure(step, "timeout:%s (last seen: %s)" % (what, last), advice)
        time.sleep(interval)


def task_view(front, token, task_id):
    _, reply = api(front, "watch the pipeline", OUT + "search", {"kw": task_id}, token)
    for row in reply.get("data", {}).get("rows", []):
        if row.get("taskId") == task_id:
            return row
    return {}


def client(work, step, user, *args, stdin=None):
    """Runs the command-line client as user (its session in the scratch folder) with --json; answers its object.
    A failure becomes the step's failure with the client's code."""
    env = dict(os.environ, ZULVAS_SESSION=os.path.join(work, "session-%s.json" % user))
    env.pop("ZULVAS_URL", None)
    p = subprocess.run([sys.executable, CLIENT, "--json"] + list(args), input=stdin, capture_output=True, text=True,
                       env=env)
    lines = p.stdout.strip().splitlines()
    try:
        reply = json.loads(lines[-1]) if lines else {}
    except ValueError:
        reply = {}
    if p.returncode != 0:
        code = reply.get("err") or "exit_%d:%s" % (p.returncode, p.stderr.strip()[-300:])
        advice = advice_for(code)
        if reply.get("message") and code.split(":", 1)[0] not in KNOWN_ADVICE:
            advice = reply["message"] + "; " + advice
        raise Failure(step, code, advice)
    return reply


def send_with_client(front, url, corp, tokens, work, size):
    passwords = load_passwords()
    for name in USERS:
        login = ["login", "--url", url, "--user", name, "--password-stdin"] + (["--corp", corp] if corp else [])
        client(work, "sign in as %s with the client" % name, name, *login, stdin=passwords[name] + "\n")

    # The file: random bytes, hashed while written.
    name = "try-send-%d.bin" % int(time.time())
    path = os.path.join(work, name)
    whole = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            piece = os.urandom(min(left, 1 << 20))
            f.write(piece)
            whole.update(piece)
            left -= len(piece)
    expected = whole.hexdigest()

    started = time.monotonic()
    sent = client(work, "send the file", "sender", "send", path, "--to", "recipient", "--approver", "approver",
                  "--subject", "try-send " + name)
    seconds = max(time.monotonic() - started, 1e-3)
    task_id = sent["taskId"]
    f = sent["files"][0]
    say("task %s, file %s: %g MiB in %d chunk(s) of %g MiB" % (task_id, f["fileId"], size / (1 << 20),
                                                                  int(f["chunkCnt"]), int(f["chunkSize"]) / (1 << 20)))
    say("uploaded %g MiB in %.1f s (%.0f MiB/s)" % (size / (1 << 20), seconds, size / seconds / (1 << 20)))

    # The pipeline: merge, hash check, scan, encryption; then the approval request opens.
    def approval_open():
        _, reply = api(front, "find the approval request", "/api/v2/approvals/approval-requests/search",
                       {"kw": task_id, "status": "pending"}, tokens["approver"])
        rows = reply.get("data", {}).get("rows", [])
        view = task_view(front, tokens["sender"], task_id)
        if view.get("status") == "E":
            raise Failure("watch the pipeline", "task_failed:%s" % view.get("errorCode", view.get("error_code", "")),
                          advice_for(view.get("errorCode", "")))
        for r in rows:
            if r.get("targetId") == task_id and r.get("requestId"):
                return True, r["requestId"]
        if view.get("status") == "F":
            return True, None  # finished without an approval: no policy asks for one
        return False, "task %s" % view.get("status")

    request_id = wait_until("wait for the approval request", "approval request", approval_open,
                            "the task's files did not finish the pipeline; see log/server.out in the state folder")
    if request_id:
        say("pipeline done; approving %s as approver" % request_id)
        client(work, "approve", "approver", "approve", task_id)
    else:
        say("pipeline done; the task needed no approval")

    def finished():
        view = task_view(front, tokens["sender"], task_id)
        if view.get("status") == "E":
            raise Failure("wait for the task", "task_failed:%s" % view.get("errorCode", ""),
                          advice_for(view.get("errorCode", "")))
        return view.get("status") == "F", view.get("status")

    wait_until("wait for the task", "task finished", finished, "see log/server.out in the state folder")

    # The client waits while the server prepares a plain copy of the encrypted file, and checks its SHA-256.
    received = client(work, "download as the recipient", "recipient", "receive", task_id, "--out",
                      os.path.join(work, "in"), "--timeout", str(TIMEOUT))["files"][0]
    for name in USERS:
        try:
            client(work, "sign out", name, "logout")
        except Failure:
            pass  # the sessions' files go with the scratch folder either way
    if int(received["size"]) != size or received["sha256"] != expected:
        raise Failure("compare", "sha256_mismatch:%d bytes %s, sent %d bytes %s" % (int(received["size"]),
                      received["sha256"], size, expected),
                      "the downloaded bytes differ from the sent ones: keep the state folder and report it")
    return received["sha256"]


def main():
    try:
        size = int(float(SIZE_MIB) * 1024 * 1024)
    except ValueError:
        raise Failure("start", "bad_size:" + SIZE_MIB, "SIZE_MIB is a number of MiB, e.g. SIZE_MIB=64")
    if size < 1:
        raise Failure("start", "bad_size:" + SIZE_MIB, "SIZE_MIB must be above 0")
    url, admin, admin_password, corp = find_stack()
    front = Front(url)
    say("stack at %s, state in %s" % (url, VAR))

    admin_token = login(front, "sign in as the administrator", admin, admin_password)
    if admin_token is None:
        raise Failure("sign in as the administrator", "password_change_required",
                      "the administrator must change its password first (docs/api.md, sign-in)")
    tokens = ensure_users(front, admin_token)

    # Its own scratch folder: several try-sends may run at once on one state folder.
    work = tempfile.mkdtemp(prefix="try-send-", dir=VAR)
    try:
        got = send_with_client(front, url, corp, tokens, work, size)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("OK " + got)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as f:
        print("FAILED at step: %s\n  code: %s\n  what to do: %s" % (f.step, f.code, f.advice), file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
PY
