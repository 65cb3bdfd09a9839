#!/usr/bin/env python3
"""The local stack with two servers on one database behind one nginx upstream (scripts/run-server.sh --servers 2).

  servers_test.py --build DIR --case send      a send created and uploaded through one server (nginx's upstream
      held to it) and one through the other, finalized by whichever takes it, each downloaded through both servers
      byte-identical, with exactly one finalize event pair (file.finalize_started, file.finalized) and one stored
      record (the final or cipher file) per file.
  servers_test.py --build DIR --case rolling   64 connections of mixed reads, chunk PUTs and downloads while
      scripts/rolling-restart.sh restarts both servers, again and again for ZULVAS_ROLLING_SECONDS (default 30;
      the long run gives 120). No request fails (no client error, no 5xx in nginx's access log), every restart ends
      with new instances, and every file uploaded meanwhile reaches the end of the pipeline (none lost or stuck).

Exit 0 when every check holds, 1 otherwise, 77 when nginx, clamd or sqlite3 is missing. The state folder is kept
and named after a failure.
"""
import argparse
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "py"))
from stacktest import Checks  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = "/api/v2/transfers/outbound-transfers/"


def load_client():
    loader = importlib.machinery.SourceFileLoader("zulvas_client", os.path.join(ROOT, "clients", "zulvas.py"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def free_ports(count):
    """Ports below the ephemeral range, each free together with the one above it (the second server's)."""
    picked = []
    while len(picked) < count:
        p = random.randrange(20000, 32000)
        if any(abs(p - q) < 2 for q in picked):
            continue
        ok = True
        for q in (p, p + 1):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", q))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            picked.append(p)
    return picked


class Stack:
    """scripts/run-server.sh --servers 2 on a private state folder."""

    def __init__(self, build, work):
        self.build, self.var = build, os.path.join(work, "var")
        self.front_port, self.server_port = free_ports(2)
        self.console = os.path.join(work, "stack.out")
        self.proc = None

    def start(self):
        env = dict(os.environ, ZULVAS_VAR_DIR=self.var, ZULVAS_SIGNATURES="local")
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen(
                [os.path.join(ROOT, "scripts", "run-server.sh"), "--build", self.build, "--no-install", "--no-build",
                 "--front-port", str(self.front_port), "--port", str(self.server_port), "--servers", "2"],
                stdout=out, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the stack stopped while starting:\n" + self.tail())
            with open(self.console, errors="replace") as f:
                if any(line.startswith("zulvas is ready at ") for line in f):
                    return
            time.sleep(0.2)
        raise RuntimeError("the stack did not become ready:\n" + self.tail())

    def tail(self, lines=40):
        with open(self.console, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def servers(self):
        with open(os.path.join(self.var, "servers.json")) as f:
            return json.load(f)

    def db(self):
        with open(os.path.join(self.var, "zulvas.json")) as f:
            path = json.load(f)["dbPath"]
        conn = sqlite3.connect(path, timeout=30)
        return conn

    def url(self):
        return "http://127.0.0.1:%d" % self.front_port

    def try_send(self, size_mib):
        env = dict(os.environ, ZULVAS_VAR_DIR=self.var, SIZE_MIB=str(size_mib), TRY_SEND_TIMEOUT="600")
        p = subprocess.run([os.path.join(ROOT, "scripts", "try-send.sh")], capture_output=True, text=True, env=env)
        return p.returncode, p.stdout + p.stderr

    def access_log_size(self):
        return os.path.getsize(os.path.join(self.var, "log", "nginx-access.log"))

    def access_log_since(self, offset):
        with open(os.path.join(self.var, "log", "nginx-access.log"), "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace").splitlines()


def front_only(stack, only=None):
    """Keeps nginx's upstream to server `only` (every server when None) by marking the others down in the site the
    stack rendered, reloads nginx and waits until its workers of the configuration before have ended."""
    site = os.path.join(stack.var, "nginx", "site.conf")
    with open(site) as f:
        text = f.read()
    for s in stack.servers():
        member = "server 127.0.0.1:%d" % s["port"]
        text = text.replace(member + " down;", member + ";")
        if only is not None and s["index"] != only:
            text = text.replace(member + ";", member + " down;")
    with open(site, "w") as f:
        f.write(text)
    with open(os.path.join(stack.var, "nginx", "nginx.pid")) as f:
        master = int(f.read().strip())
    old = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout.split()
    os.kill(master, 1)  # SIGHUP: reload
    deadline = time.monotonic() + 120
    while any(os.path.exists("/proc/%s" % pid) for pid in old):
        if time.monotonic() > deadline:
            raise RuntimeError("nginx's earlier workers did not end")
        time.sleep(0.1)


class Client:
    """The command-line client (clients/zulvas) as each user, its sessions in a scratch folder."""

    def __init__(self, stack, work):
        self.stack, self.work = stack, work
        with open(os.path.join(stack.var, "try-send-users.json")) as f:
            self.passwords = json.load(f)

    def run(self, user, *args, stdin=None):
        env = dict(os.environ, ZULVAS_SESSION=os.path.join(self.work, "session-%s.json" % user))
        env.pop("ZULVAS_URL", None)
        p = subprocess.run([sys.executable, os.path.join(ROOT, "clients", "zulvas"), "--json"] + list(args),
                           input=stdin, capture_output=True, text=True, env=env)
        lines = p.stdout.strip().splitlines()
        try:
            reply = json.loads(lines[-1]) if lines else {}
        except ValueError:
            reply = {}
        return p.returncode, reply, p.stderr

    def login(self, user):
        code, reply, err = self.run(user, "login", "--url", self.stack.url(), "--user", user, "--password-stdin",
                                    stdin=self.passwords[user] + "\n")
        if code != 0:
            raise RuntimeError("sign-in of %s: %s %s" % (user, reply, err[-500:]))


def case_send(stack, checks, work):
    code, out = stack.try_send(2)
    if not checks.expect(code == 0, "a first send through both servers (it makes the users)" +
                         ("" if code == 0 else ":\n" + out[-2000:])):
        return
    client = Client(stack, work)
    for user in ("sender", "recipient", "approver"):
        client.login(user)
    pids = {s["pid"]: s["index"] for s in stack.servers()}
    sent = []
    for origin in (0, 1):
        # Created and uploaded through one server only.
        front_only(stack, origin)
        path = os.path.join(work, "two-servers-%d.bin" % origin)
        data = os.urandom(3 * 1024 * 1024 + 12345)
        with open(path, "wb") as f:
            f.write(data)
        code, reply, err = client.run("sender", "send", path, "--to", "recipient", "--approver", "approver",
                                      "--subject", "two servers %d" % origin)
        if not checks.expect(code == 0, "send through server %d%s" % (
                origin, "" if code == 0 else ": %s %s" % (reply, err[-500:]))):
            return
        sent.append((origin, reply["taskId"], hashlib.sha256(data).hexdigest(), len(data)))
    # The pipeline and the approval on either server.
    front_only(stack, None)
    for origin, task_id, _, _ in sent:
        deadline = time.monotonic() + 600
        while True:
            code, reply, err = client.run("approver", "approve", task_id)
            if code == 0 or time.monotonic() > deadline:
                break
            time.sleep(1)
        checks.expect(code == 0, "the send of server %d is approved%s" % (
            origin, "" if code == 0 else ": %s %s" % (reply, err[-300:])))
    for origin, task_id, sha, size in sent:
        for through in (0, 1):
            front_only(stack, through)
            folder = os.path.join(work, "in-%d-%d" % (origin, through))
            code, reply, err = client.run("recipient", "receive", task_id, "--out", folder, "--timeout", "600")
            got = (reply.get("files") or [{}])[0]
            same = code == 0 and got.get("sha256") == sha and int(got.get("size", -1)) == size
            checks.expect(same, "the file sent through server %d comes back byte-identical through server %d%s"
                          % (origin, through, "" if same else ": %s %s" % (got or reply, err[-300:])))
    front_only(stack, None)

    conn = stack.db()
    try:
        for origin, task_id, _, _ in sent:
            row = conn.execute(
                "SELECT tf.file_id, tf.finalize_process_id, "
                "(SELECT COUNT(*) FROM task_event e WHERE e.file_pk=tf.id AND e.event_type='file.finalize_started'), "
                "(SELECT COUNT(*) FROM task_event e WHERE e.file_pk=tf.id AND e.event_type='file.finalized'), "
                "(SELECT COUNT(*) FROM content_artifact a WHERE a.file_pk=tf.id AND "
                "a.artifact_type IN ('final','cipher') AND a.state<>'deleted') "
                "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.task_id=?", (task_id,)).fetchone()
            file_id, finalizer, started, finalized, records = row
            checks.expect((started, finalized, records) == (1, 1, 1),
                          "file %s sent through server %d, finalized by server %s: one finalize event pair and one "
                          "stored record, got %d started, %d finalized, %d records"
                          % (file_id, origin, pids.get(finalizer, "?"), started, finalized, records))
    finally:
        conn.close()


class Load:
    """The rolling restart's clients: one connection each, readers, uploaders and downloaders."""

    def __init__(self, client, url, corp, tokens, download, work):
        self.client, self.url, self.corp, self.tokens, self.download = client, url, corp, tokens, download
        self.work = work
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.failures = []
        self.counts = {"read": 0, "put": 0, "download": 0, "reconnect": 0}
        self.tasks = []

    def fail(self, text):
        with self.lock:
            if len(self.failures) < 50:
                self.failures.append(text)

    def count(self, kind):
        with self.lock:
            self.counts[kind] += 1

    def front(self, token):
        front = self.client.Front(self.url, token)
        # A connection nginx closed while idle (its workers of an earlier configuration end theirs) is opened again
        # once, before any answer came: what any HTTP client does with a request that the server never read.
        original = front.request

        def request(method, path, body=b"", headers=None, sink=None):
            reused = front.conn is not None and front.conn.sock is not None
            try:
                return original(method, path, body, headers, sink)
            except self.client.Failure as f:
                if f.code.startswith("network_error") and reused and sink is not None:
                    self.count("reconnect")
                    return original(method, path, body, headers, sink)
                raise
        front.request = request
        return front

    def reader(self):
        front = self.front(self.tokens["sender"])
        while not self.stop.is_set():
            try:
                front.api("/api/v2/identity-session/sessions/read-current-user")
                status, _, _ = front.request("GET", "/health")
                if status != 200:
                    self.fail("GET /health answered %d" % status)
                self.count("read")
            except self.client.Failure as f:
                self.fail("read: %s %s" % (f.code, f.message))
            time.sleep(0.05)

    def uploader(self, index):
        front = self.front(self.tokens["sender"])
        out = self.client.Output(True, False)
        caps = front.api(OUT + "upload-capabilities", method="GET")
        batch = int(caps.get("manifestBatchLimit") or 128)
        path = os.path.join(self.work, "up-%d.bin" % index)
        n = 0
        while not self.stop.is_set():
            with open(path, "wb") as f:
                f.write(os.urandom(96 * 1024))
            name = "rolling-%d-%d.bin" % (index, n)
            n += 1
            try:
                data = front.api(OUT + "create", {
                    "recipients": ["recipient"], "dst": "recipient", "subject": name,
                    "approverUsernames": ["approver"],
                    "fileList": {"fileCnt": 1, "totalSize": os.path.getsize(path),
                                 "fileList": [{"name": name, "size": os.path.getsize(path),
                                               "hashScheme": "chunk-merkle-v1"}]}})
                row = dict(data["files"][0])
                row.setdefault("size", os.path.getsize(path))
                reservation = (data.get("storageReservation") or {}).get("reservationId", "")
                self.client.upload_file(front, out, data["taskId"], self.corp, row, path, batch, reservation, False)
                with self.lock:
                    self.tasks.append(data["taskId"])
                self.count("put")
            except self.client.Failure as f:
                self.fail("upload: %s %s" % (f.code, f.message))
            # Uploads are a third of the load, not all of the pipeline's work afterwards.
            self.stop.wait(1.0)

    def downloader(self):
        front = self.front(self.tokens["recipient"])
        task_id, file_id, sha = self.download
        route = "/file-channel/v1/task-download/%s/%s/%s" % (self.corp, task_id, file_id)
        while not self.stop.is_set():
            digest = hashlib.sha256()
            try:
                status, _, raw = front.request("GET", route, b"", {"Accept": "application/json"}, digest.update)
                if status != 200:
                    self.fail("download answered %d: %s" % (status, raw[:200]))
                elif digest.hexdigest() != sha:
                    self.fail("download came back with sha256 %s, not %s" % (digest.hexdigest(), sha))
                else:
                    self.count("download")
            except self.client.Failure as f:
                self.fail("download: %s %s" % (f.code, f.message))
            time.sleep(0.05)


def case_rolling(stack, checks, work):
    seconds = int(os.environ.get("ZULVAS_ROLLING_SECONDS", "30"))
    code, out = stack.try_send(4)
    if not checks.expect(code == 0, "a first send (the users and the file the downloads fetch)" +
                         ("" if code == 0 else ":\n" + out[-2000:])):
        return
    sha = out.strip().splitlines()[-1].split()[-1]
    conn = stack.db()
    task_id, file_id = conn.execute("SELECT t.task_id, tf.file_id FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                                    "ORDER BY t.id DESC LIMIT 1").fetchone()
    conn.close()
    client = load_client()
    with open(os.path.join(stack.var, "try-send-users.json")) as f:
        passwords = json.load(f)
    with open(os.path.join(stack.var, "zulvas.json")) as f:
        config = json.load(f)
    corp = config.get("tenant", {}).get("corpId") or config.get("bootstrap", {}).get("corpId", "")
    tokens = {}
    for name in ("sender", "recipient"):
        data = client.Front(stack.url()).api("/api/public/v2/identity-session/sessions/login",
                                             {"username": name, "passwd": passwords[name]})
        tokens[name] = data["token"]

    load = Load(client, stack.url(), corp, tokens, (task_id, file_id, sha), work)
    threads = []
    for i in range(64):
        target = (load.reader, lambda i=i: load.uploader(i), load.downloader)[i % 3]
        threads.append(threading.Thread(target=target, daemon=True))
    log_offset = stack.access_log_size()
    started = time.time()
    for t in threads:
        t.start()
    before = {s["index"]: s["instanceId"] for s in stack.servers()}
    restarts = 0
    restart_ok = True
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline or restarts == 0:
        p = subprocess.run([os.path.join(ROOT, "scripts", "rolling-restart.sh"), "--var", stack.var,
                            "--timeout", "900"], capture_output=True, text=True)
        restarts += 1
        if not checks.expect(p.returncode == 0, "rolling restart %d ends" % restarts +
                             ("" if p.returncode == 0 else ":\n" + p.stdout + p.stderr)):
            restart_ok = False
            break
    load.stop.set()
    for t in threads:
        t.join(600)
    elapsed = time.time() - started
    after = {s["index"]: s["instanceId"] for s in stack.servers()}
    if restart_ok:
        checks.expect(all(before[i] != after[i] and after[i] for i in before),
                      "every server runs as a new instance: %s -> %s" % (before, after))
    print("load for %.0f s over %d rolling restart(s): %s; load average %s" % (
        elapsed, restarts, load.counts, " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
    checks.expect(not load.failures, "no client request failed: %s" % load.failures[:10])
    checks.expect(all(load.counts[k] > 0 for k in ("read", "put", "download")),
                  "reads, chunk PUTs and downloads all ran: %s" % load.counts)
    failed = [line for line in stack.access_log_since(log_offset)
              if len(line.split('"')) > 2 and line.split('"')[2].split()[:1] and
              line.split('"')[2].split()[0].startswith("5")]
    checks.expect(not failed, "no request answered 5xx by the front: %d, e.g. %s" % (len(failed), failed[:5]))

    # Every file uploaded under the load ends its pipeline: waiting for its approval (or finished), not lost or
    # stuck on the way.
    conn = stack.db()
    placeholders = ",".join("?" * len(load.tasks))

    def states():
        return conn.execute("SELECT t.task_id, t.status, COALESCE(t.approval_status,''), tf.status "
                            "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.task_id IN (%s)" % placeholders,
                            load.tasks).fetchall()
    wait_until = time.monotonic() + 900
    rows = states()
    while time.monotonic() < wait_until:
        rows = states()
        if len(rows) == len(load.tasks) and all(r[3] in ("ready", "R", "F", "finished") or r[2] == "pending"
                                                for r in rows):
            break
        time.sleep(2)
    conn.close()
    pending = [r for r in rows if not (r[3] in ("ready", "R", "F", "finished") or r[2] == "pending")]
    checks.expect(len(rows) == len(load.tasks) and not pending,
                  "all %d files uploaded under the restarts reached the end of the pipeline; not there: %s"
                  % (len(load.tasks), pending[:10]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--case", choices=("send", "rolling"), required=True)
    args = parser.parse_args()
    for tool in ("nginx", "clamd", "sigtool", "sqlite3", "jq", "curl"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed (scripts/install-deps.sh --run installs it)" % tool)
            return 77
    if not os.access(os.path.join(args.build, "zulvas-drogon"), os.X_OK):
        print("FAIL: no server binary in %s" % args.build)
        return 1
    work = tempfile.mkdtemp(prefix="zsrv-")
    checks = Checks()
    stack = Stack(os.path.abspath(args.build), work)
    try:
        stack.start()
        checks.expect(len(stack.servers()) == 2 and all(s["instanceId"] for s in stack.servers()),
                      "servers.json names two servers with their instances: %s" % stack.servers())
        if args.case == "send":
            case_send(stack, checks, work)
        else:
            case_rolling(stack, checks, work)
    except Exception as e:  # a broken step is a failure with its state kept
        checks.expect(False, "%s: %s" % (type(e).__name__, e))
    finally:
        stack.stop()
    if checks.failures:
        print("state kept in %s; the stack's console:\n%s" % (work, stack.tail()))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
