#!/usr/bin/env python3
"""Crash recovery of the upload road: the real zulvas-drogon behind a real nginx front proxy, with a private clamd,
is killed with SIGKILL at random moments while files are created, uploaded through nginx and acknowledged (which
makes them ready for finalize: merge, hash, scan), restarted on the same state each time, and at the end checked:

  (a) it started after every kill;
  (b) PRAGMA integrity_check and foreign_key_check are clean;
  (c) every file whose last acknowledgement was answered ends "F" with its original bytes;
  (d) no task whose files were all acknowledged stays in an intermediate state after two minutes;
  (e) no file under the data root keeps growing once the server is idle.

Run by hand:  python3 tests/crash/crash_test.py --build build --kills 100
Under ctest (label "crash", skipped unless ZULVAS_CRASH_TEST=1):  ZULVAS_CRASH_TEST=1 ctest -L crash
Needs nginx, clamd and sigtool (the clamav packages), as the integration tests do. Python standard library only.
"""
import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import random
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

CHUNK_SIZE = 65536
CORP = "corp-crash"
NODE = "node-crash"
SKIP = 77


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Clamd:
    """A private clamd with one body signature, packed as an unsigned daily.cud so that VERSION reports a
    signature version and date (a verdict without them is not taken for clean)."""

    def __init__(self, root):
        self.root = root
        self.socket_path = os.path.join(root, "clamd.sock")
        self.process = None

    def start(self):
        sig = os.path.join(self.root, "sig")
        db = os.path.join(self.root, "db")
        os.makedirs(sig)
        os.makedirs(db)
        os.makedirs(os.path.join(self.root, "tmp"))
        with open(os.path.join(sig, "daily.ndb"), "w") as f:
            f.write("Eicar-Test-Signature:0:*:" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE".hex() + "\n")
        with open(os.path.join(sig, "COPYING"), "w") as f:
            f.write("test signatures\n")
        built = subprocess.run(["sigtool", "--unsigned", "--build=daily.cud", "--cvd-version=4242", "--datadir=."],
                               cwd=sig, input=b"tests\n", capture_output=True, timeout=120)
        if built.returncode != 0:
            raise RuntimeError("sigtool failed: " + built.stderr.decode(errors="replace"))
        shutil.copy(os.path.join(sig, "daily.cud"), os.path.join(db, "daily.cud"))
        conf = os.path.join(self.root, "clamd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["Foreground yes", "DatabaseDirectory " + db, "LocalSocket " + self.socket_path,
                               "LocalSocketMode 660", "FixStaleSocket yes", "StreamMaxLength 2M", "MaxThreads 4",
                               "SelfCheck 0", "TemporaryDirectory " + os.path.join(self.root, "tmp"),
                               "PidFile " + os.path.join(self.root, "clamd.pid"),
                               "LogFile " + os.path.join(self.root, "clamd.log")]) + "\n")
        self.process = subprocess.Popen(["clamd", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self.pings, 60, 0.1):
            raise RuntimeError("clamd never answered PING")

    def pings(self):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(1)
                s.connect(self.socket_path)
                s.sendall(b"zPING\0")
                return s.recv(16).startswith(b"PONG")
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def front_site(listen_port, server_port, data_root):
    """The front proxy of the deployment, deploy/nginx/zulvas.conf.template rendered by scripts/render-nginx-site.sh
    for plain HTTP on loopback: the auth sub-request, chunk uploads stored by nginx at the granted path with their
    completion event and marker, the internal routes closed and the API passed through."""
    server = f"127.0.0.1:{server_port}"
    values = {"LISTEN": f"127.0.0.1:{listen_port}", "SERVER": server, "EVENT_SERVER": server,
              "DATA_ROOT": data_root, "ACCESS_LOG": "logs/access.log"}
    with open(os.path.join(SOURCE_DIR, "deploy", "nginx", "zulvas.conf.template"), "rb") as template:
        rendered = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "render-nginx-site.sh")] +
                                  [f"{k}={v}" for k, v in values.items()] + ["+PLAIN"],
                                  stdin=template, capture_output=True)
    if rendered.returncode != 0:
        raise RuntimeError("the front proxy site did not render: " + rendered.stderr.decode(errors="replace"))
    return rendered.stdout.decode()


class Nginx:
    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.process = None

    def start(self, server_port, data_root):
        for d in ("logs", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        user = ""
        if os.geteuid() == 0:
            import grp
            import pwd
            user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};\n"
        p = self.root
        conf = ("daemon off;\nmaster_process on;\nworker_processes 2;\n" + user +
                f"pid {p}/nginx.pid;\nerror_log {p}/logs/error.log info;\nevents {{ worker_connections 256; }}\n"
                f"http {{\n    access_log {p}/logs/access.log;\n    client_body_temp_path {p}/tmp/body 1 2;\n"
                f"    proxy_temp_path {p}/tmp/proxy;\n    fastcgi_temp_path {p}/tmp/fastcgi;\n"
                f"    uwsgi_temp_path {p}/tmp/uwsgi;\n    scgi_temp_path {p}/tmp/scgi;\n"
                "    default_type application/octet-stream;\n    sendfile on;\n" +
                front_site(self.port, server_port, data_root) + "}\n")
        with open(os.path.join(p, "nginx.conf"), "w") as f:
            f.write(conf)
        args = ["nginx", "-p", p + "/", "-c", os.path.join(p, "nginx.conf")]
        check = subprocess.run([args[0], "-t"] + args[1:], capture_output=True)
        if check.returncode != 0:
            raise RuntimeError("nginx -t failed: " + check.stderr.decode(errors="replace"))
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: port_answers(self.port), 15):
            raise RuntimeError("nginx did not listen")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Server:
    def __init__(self, binary, config_path, port, log_path):
        self.binary = binary
        self.config_path = config_path
        self.port = port
        self.log_path = log_path
        self.process = None

    def start(self):
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen([self.binary, "-c", self.config_path, "--host", "127.0.0.1", "--port",
                                         str(self.port)], stdout=log, stderr=log)
        log.close()
        return wait_until(lambda: self.process.poll() is None and port_answers(self.port), 60)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Road:
    """Creates tasks of one file each and uploads them through nginx, over and over, while the server runs. A file
    counts as committed once the acknowledgement of its last chunk was answered 200."""

    def __init__(self, front_port, token, rng):
        self.front_port = front_port
        self.token = token
        self.rng = rng
        self.committed = []  # (taskId, fileId, sha256 hex)
        self.refusals = {}  # "step:status" -> count, for the report
        self.last_refusal = ""
        self.lock = threading.Lock()
        self.running = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def request(self, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.front_port, timeout=30)
        try:
            h = {"Authorization": "Bearer " + self.token, "Content-Length": str(len(body))}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def api(self, path, obj):
        status, body = self.request("POST", "/api/v2/transfers/outbound-transfers/" + path,
                                    json.dumps(obj).encode(), {"Content-Type": "application/json"})
        try:
            return status, json.loads(body or b"{}")
        except ValueError:
            return status, {}

    def refused(self, step, status, body=b""):
        key = f"{step}:{status}"
        with self.lock:
            self.refusals[key] = self.refusals.get(key, 0) + 1
            if status != 502:
                self.last_refusal = f"{key} {body[:300]!r}"

    def one_file(self):
        size = self.rng.randint(1, 3 * CHUNK_SIZE)
        content = bytes(self.rng.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1)
        content = content[:size]
        status, reply = self.api("create", {"recipients": ["bob"], "subject": "crash", "dst": "bob",
                                            "fileList": {"fileCnt": 1, "totalSize": size, "fileList": [
                                                {"name": "crash.bin", "size": size,
                                                 "hashScheme": "whole-sha256-v0",
                                                 "sha256": hashlib.sha256(content).hexdigest()}]}})
        if status != 200:
            self.refused("create", status, json.dumps(reply).encode())
            return
        data = reply.get("data", {})
        task_id = data.get("taskId")
        file_id = data.get("files", [{}])[0].get("fileId")
        chunks = [content[i:i + CHUNK_SIZE] for i in range(0, size, CHUNK_SIZE)]
        for i, chunk in enumerate(chunks):
            status, body = self.request("PUT",
                                        f"/file-channel/v1/task-upload/{CORP}/{task_id}/{file_id}/chunk/{i:06d}",
                                        chunk)
            if status not in (200, 201, 204):
                self.refused("upload", status, body)
                return
            # The whole-file scheme checks the bytes at finalize against the declared hash, not per chunk.
            status, reply = self.api("acknowledge", {"taskId": task_id, "fileId": file_id, "chunkIdx": i})
            if status != 200:
                self.refused("acknowledge", status, json.dumps(reply).encode())
                return
        with self.lock:
            self.committed.append((task_id, file_id, hashlib.sha256(content).hexdigest()))

    def loop(self):
        while not self.done.is_set():
            if not self.running.wait(0.2):
                continue
            try:
                self.one_file()
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)


def seed(db_path, pepper):
    now = int(time.time())
    token = base64.urlsafe_b64encode(secrets.token_bytes(48)).rstrip(b"=").decode()
    with sqlite3.connect(db_path) as db:
        tenant = db.execute("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                            "VALUES(?,?,0,?,?)", (CORP, CORP, now, now)).lastrowid
        users = {}
        for name in ("alice", "bob"):
            users[name] = db.execute("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                     "updated_at) VALUES(?,?,?,'user',0,?,?)",
                                     (CORP, tenant, name, now, now)).lastrowid
        # Sends to a user go through an approval; the road needs a workflow to name its approvers.
        db.execute("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, scenario_key, "
                   "levels_json, updated_at) VALUES(?,?,'default','enterprise','default',"
                   "'[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)", (CORP, tenant))
        db.execute("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, token_hash, "
                   "created_at, last_seen_at, expires_at, revoked_at, credential_version) "
                   "VALUES(?,?,?,?,'local',?,?,?,?,NULL,1)",
                   (base64.urlsafe_b64encode(secrets.token_bytes(16)).rstrip(b"=").decode(), users["alice"], tenant,
                    CORP, hmac.new(pepper.encode(), token.encode(), hashlib.sha256).digest(), now, now,
                    now + 86400))
    return tenant, token


def ready_with_bytes(db_path, data_root, task_id, file_id, sha):
    """The file's bytes as the server holds them: the hash it computed over the merged file and the one its
    encryption record keeps equal the uploaded content's, and the encrypted file is there. (The cipher itself is
    not decrypted here: that needs the node's master key and SM4, which the standard library lacks.)"""
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
        row = db.execute("SELECT COALESCE(tf.sha256_server,''), COALESCE(c.plain_sha256,''), "
                         "COALESCE(c.cipher_rel_path,'') FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                         "LEFT JOIN task_file_crypto c ON c.file_pk=tf.id WHERE t.task_id=? AND tf.file_id=?",
                         (task_id, file_id)).fetchone()
    if not row:
        return False
    server_sha, plain_sha, cipher = row
    return server_sha == sha and plain_sha == sha and bool(cipher) and \
        os.path.isfile(os.path.join(data_root, cipher))


def sizes_under(root, skip):
    out = {}
    for d, _, files in os.walk(root):
        for name in files:
            path = os.path.join(d, name)
            if any(path.startswith(s) for s in skip):
                continue
            try:
                out[path] = os.path.getsize(path)
            except OSError:
                pass
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder holding zulvas-drogon")
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--max-run", type=float, default=4.0, help="longest run between kills, in seconds")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--from-ctest", action="store_true", help="skip (77) unless ZULVAS_CRASH_TEST=1")
    args = parser.parse_args()
    if args.from_ctest and os.environ.get("ZULVAS_CRASH_TEST") != "1":
        print("crash test skipped: set ZULVAS_CRASH_TEST=1 to run it")
        return SKIP
    for tool in ("nginx", "clamd", "sigtool"):
        if not shutil.which(tool):
            print(f"crash test skipped: {tool} is not installed")
            return SKIP
    binary = os.path.abspath(os.path.join(args.build, "zulvas-drogon"))
    seed_value = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed_value)
    work = tempfile.mkdtemp(prefix="zulvas-crash-")
    print(f"seed {seed_value}, work folder {work}")
    data_root = os.path.join(work, "data")
    os.makedirs(data_root)
    os.makedirs(os.path.join(work, "log"))
    os.environ["ZULVA_LOG_DIR"] = os.path.join(work, "log")
    clamd = Clamd(os.path.join(work, "clamd"))
    os.makedirs(clamd.root)
    nginx = Nginx(os.path.join(work, "nginx"))
    pepper = secrets.token_hex(32)
    server_port = free_port()
    config = {"nodeId": NODE, "dataRoot": data_root, "dbPath": os.path.join(data_root, "zulvas.db"),
              "tenant": {"corpId": CORP}, "listen": {"port": 18080},
              "auth": {"sessionPepper": pepper, "passwordPepper": secrets.token_hex(32)},
              "transfer": {"chunkSize": CHUNK_SIZE},
              "antivirus": {"socketPath": clamd.socket_path},
              "crypto": {"enabled": True, "bulkProvider": "openssl",
                         "masterKeyPath": os.path.join(work, "keys", "m.json")},
              "storage": {"controlStatePath": os.path.join(work, "state", "control.json")}}
    config_path = os.path.join(work, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f, indent=2)
    server = Server(binary, config_path, server_port, os.path.join(work, "server.log"))
    counts = {"kills": 0, "starts": 0, "failedStarts": 0}
    failures = []
    road = None
    try:
        init = subprocess.run([binary, "-c", config_path, "--init-db"], capture_output=True, timeout=120)
        if init.returncode != 0:
            raise RuntimeError("--init-db failed: " + init.stderr.decode(errors="replace")[-2000:])
        _, token = seed(config["dbPath"], pepper)
        clamd.start()
        nginx.start(server_port, data_root)
        road = Road(nginx.port, token, rng)
        road.thread.start()

        # The kills.
        for _ in range(args.kills):
            if not server.start():
                counts["failedStarts"] += 1
                failures.append("(a) the server did not start after kill %d" % counts["kills"])
                server.kill()
                break
            counts["starts"] += 1
            road.running.set()
            time.sleep(rng.uniform(0.05, args.max_run))
            road.running.clear()
            server.kill()
            counts["kills"] += 1

        # The recovery: the server runs undisturbed, the road stopped.
        road.done.set()
        road.thread.join(60)
        if not server.start():
            counts["failedStarts"] += 1
            failures.append("(a) the server did not start after the last kill")
        else:
            counts["starts"] += 1
        with road.lock:
            committed = list(road.committed)
            counts["roadRefusals"] = dict(road.refusals)
            counts["lastRefusal"] = road.last_refusal
        db_path = config["dbPath"]

        def file_states():
            with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
                return {(t, f): (s, sha) for t, f, s, sha in db.execute(
                    "SELECT t.task_id, tf.file_id, tf.status, COALESCE(tf.sha256_server,'') FROM task_file tf "
                    "JOIN task t ON t.id=tf.task_pk")}

        def all_settled():
            states = file_states()
            return all(states.get((t, f), ("?",))[0] in ("F", "E", "C") for t, f, _ in committed)

        recovery_started = time.monotonic()
        wait_until(all_settled, 120, 1.0)
        counts["secondsToSettle"] = round(time.monotonic() - recovery_started, 1)
        states = file_states()
        counts["committedFiles"] = len(committed)
        counts["ready"] = 0
        counts["failed"] = 0
        counts["notSettled"] = 0
        counts["badBytes"] = 0
        for task_id, file_id, sha in committed:
            status, _ = states.get((task_id, file_id), ("?", ""))
            if status == "F":
                counts["ready"] += 1
                if not ready_with_bytes(db_path, data_root, task_id, file_id, sha):
                    counts["badBytes"] += 1
                    failures.append(f"(c) {task_id}/{file_id} is ready without its original bytes")
            elif status == "E":
                counts["failed"] += 1
                failures.append(f"(c) {task_id}/{file_id} ended E")
            else:
                counts["notSettled"] += 1
                failures.append(f"(c) {task_id}/{file_id} still {status} after two minutes")

        # (d) tasks whose files were all acknowledged.
        committed_tasks = {t for t, _, _ in committed}
        # A task whose files are all ready and that waits for its approver waits for a person, not for recovery.
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
            rows = db.execute("SELECT t.task_id, t.status, COALESCE(t.approval_status,''), "
                              "NOT EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status<>'F') "
                              "FROM task t").fetchall()
        counts["tasksIntermediate"] = 0
        counts["abandonedUploads"] = 0
        counts["awaitingApproval"] = 0
        for task_id, status, approval, files_ready in rows:
            if task_id not in committed_tasks:
                counts["abandonedUploads"] += 1
            elif status not in ("F", "E", "C") and approval == "pending" and files_ready:
                counts["awaitingApproval"] += 1
            elif status not in ("F", "E", "C"):
                counts["tasksIntermediate"] += 1
                failures.append(f"(d) task {task_id} still {status} after two minutes")

        # (e) nothing keeps growing while the server idles.
        skip = [db_path, os.path.join(data_root, "zulvas.db")]
        before = sizes_under(data_root, skip)
        time.sleep(10)
        after = sizes_under(data_root, skip)
        growing = [p for p, size in after.items() if size > before.get(p, size)]
        counts["growingFiles"] = len(growing)
        failures += [f"(e) {p} keeps growing" for p in growing]

        server.stop()
        # (b)
        with sqlite3.connect(db_path, timeout=30) as db:
            integrity = [r[0] for r in db.execute("PRAGMA integrity_check")]
            foreign = db.execute("PRAGMA foreign_key_check").fetchall()
        counts["integrity"] = ",".join(integrity)
        counts["foreignKeyViolations"] = len(foreign)
        if integrity != ["ok"]:
            failures.append("(b) integrity_check: " + "; ".join(integrity[:5]))
        if foreign:
            failures.append("(b) foreign_key_check: %d rows" % len(foreign))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        failures.append("set-up: " + str(e))
    finally:
        if road:
            road.done.set()
        server.kill()
        nginx.stop()
        clamd.stop()
    print(json.dumps(counts, sort_keys=True))
    for line in failures[:50]:
        print("FAIL", line)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
