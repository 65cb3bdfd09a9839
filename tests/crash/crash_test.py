#!/usr/bin/env python3
"""Crash recovery of the upload road: the real zulvas-drogon behind a real nginx front proxy, with a private clamd
and encryption on, is killed with SIGKILL N times while files are created, uploaded through nginx and acknowledged
(which makes them ready for finalize: merge, hash, scan, encryption, commit), and restarted on the same state each
time. Each kill aims at one moment of the road in turn: a chunk upload, an acknowledgement, the merge and hash, the
scan (clamd's verdict is held back until the kill), the encryption, the finalize commit, or an idle server; what
was in flight at the kill is read back from the database and counted as its moment. After each restart the test
waits until every file committed before the kill is ready and keeps the time that took. At the end it checks:

  (a) the server started after every kill;
  (b) PRAGMA integrity_check and foreign_key_check are clean;
  (c) every committed file (its last acknowledgement answered, or all its chunks acknowledged in the database)
      ends "F", and its cipher decrypts to its original bytes; no file ends "E" by a kill, and each is ready
      within 60 s of the restart after the kill (--ready-within);
  (d) no task whose files were all acknowledged stays in an intermediate state after two minutes;
  (e) no file under the data root keeps growing once the server is idle, and no temporary file of an interrupted
      run (a name with ".tmp") stays in the folder of a ready file;
  (f) no plaintext of a ready file is left at rest under the data root (every uploaded file carries a marker),
      except chunks the server has let go (reclaimable) that wait for the reclaim pass; those are counted.

With --servers 2 two servers run on the one database and data folder behind the one nginx upstream (as
scripts/run-server.sh --servers 2 runs them), and each kill takes one of them: the server whose finalize run holds
the file the moment is about (its lease names the instance), otherwise either in turn. The other serves on
meanwhile, and the killed one is started again; the recovery is timed from that restart as with one server.

Run by hand:  python3 tests/crash/crash_test.py --build build --kills 100 [--servers 2]
Under ctest (label "crash", skipped unless ZULVAS_CRASH_TEST=1):  ZULVAS_CRASH_TEST=1 ctest -L crash
Needs nginx, clamd, sigtool (the clamav packages) and the openssl command, as the integration tests do. Python
standard library only (with SM3 in hashlib).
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
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "py"))
from stacktest import (ClamdRelay, build_test_signatures, clamd_pings, free_port, port_answers,  # noqa: E402
                       wait_until, write_clamd_conf)

CHUNK_SIZE = 65536
CORP = "corp-crash"
NODE = "node-crash"
SKIP = 77
# Each uploaded file is made of one 4 KiB block repeated; the block starts with this marker and the file's token.
MARKER = b"ZULVAS-CRASH-PLAIN:"
TOKEN_LEN = 16
# The moments a kill aims at, in turn, and the order in which an observed moment is named when several were in
# flight at once.
AIMS = ("upload", "acknowledge", "merge", "scan", "encryption", "commit", "follow-up", "idle")
OBSERVED_ORDER = ("scan", "encryption", "commit", "follow-up", "merge", "acknowledge", "upload", "idle")
# Files finalized lately whose run still holds its processing lease: a kill now lands in the commit's follow-ups.
AFTER_COMMIT = ("SELECT tf.id FROM task_file tf WHERE tf.status='F' AND tf.finished_at>=? AND EXISTS(SELECT 1 FROM "
                "processing_lease l WHERE l.lease_type='finalize' AND l.owner_type='task_file' "
                "AND l.owner_key=CAST(tf.id AS TEXT) AND l.state='active')")


def after_commit(db_path, since):
    return {r[0] for r in read_db(db_path, AFTER_COMMIT, (int(since) - 1,))}


class Clamd:
    """A private clamd on the test signature set."""

    def __init__(self, root):
        self.root = root
        self.socket_path = os.path.join(root, "clamd.sock")
        self.process = None

    def start(self):
        db = build_test_signatures(self.root, 4242, "tests")
        conf = write_clamd_conf(self.root, db, self.socket_path, os.path.join(self.root, "clamd.log"),
                                ["LocalSocketMode 660", "StreamMaxLength 16M"])
        self.process = subprocess.Popen(["clamd", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self.pings, 60, 0.1):
            raise RuntimeError("clamd never answered PING")

    def pings(self):
        return clamd_pings(self.socket_path)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def front_site(listen_port, server_ports, data_root):
    """The front proxy of the deployment, deploy/nginx/zulvas.conf.template rendered by scripts/render-nginx-site.sh
    for plain HTTP on loopback: the auth sub-request, chunk uploads stored by nginx at the granted path with their
    completion event and marker, the internal routes closed and the API passed through, over every server."""
    server = f"127.0.0.1:{server_ports[0]}"
    values = {"LISTEN": f"127.0.0.1:{listen_port}", "SERVER": server, "EVENT_SERVER": server,
              "DATA_ROOT": data_root, "ACCESS_LOG": "logs/access.log"}
    sections = ["PLAIN"]
    if len(server_ports) > 1:
        values["MORE_SERVERS"] = " ".join(f"server 127.0.0.1:{p};" for p in server_ports[1:])
        sections.append("MORE_SERVERS")
    with open(os.path.join(SOURCE_DIR, "deploy", "nginx", "zulvas.conf.template"), "rb") as template:
        rendered = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "render-nginx-site.sh")] +
                                  [f"{k}={v}" for k, v in values.items()] + ["+" + x for x in sections],
                                  stdin=template, capture_output=True)
    if rendered.returncode != 0:
        raise RuntimeError("the front proxy site did not render: " + rendered.stderr.decode(errors="replace"))
    return rendered.stdout.decode()


class Nginx:
    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.process = None

    def start(self, server_ports, data_root):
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
                front_site(self.port, server_ports, data_root) + "}\n")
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
    def __init__(self, binary, config_path, port, log_path, log_dir):
        self.binary = binary
        self.config_path = config_path
        self.port = port
        self.log_path = log_path
        self.log_dir = log_dir
        self.process = None
        self.started_at = 0.0  # time.monotonic() of the last spawn
        self.started_wall = 0.0  # and its time.time()

    def start(self):
        log = open(self.log_path, "ab")
        self.started_at = time.monotonic()
        self.started_wall = time.time()
        self.process = subprocess.Popen([self.binary, "-c", self.config_path, "--host", "127.0.0.1", "--port",
                                         str(self.port)], stdout=log, stderr=log,
                                        env=dict(os.environ, ZULVA_LOG_DIR=self.log_dir))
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
    counts as committed once the acknowledgement of its last chunk was answered 200, or once the server's database
    shows all its chunks acknowledged (a kill took the answer away). `phase` names the request in flight; `big`
    makes the next files large enough for their merge, scan and encryption to take a while."""

    def __init__(self, front_port, token, rng):
        self.front_port = front_port
        self.token = token
        self.rng = rng
        self.committed = []  # (taskId, fileId, sha256 hex, token)
        self.created = {}  # (taskId, fileId) -> (sha256 hex, token)
        self.unanswered = 0  # files committed by the server whose last acknowledgement was never answered
        self.refusals = {}  # "step:status" -> count, for the report
        self.last_refusal = ""
        self.phase = "idle"
        self.big = False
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
        if self.big:
            size = self.rng.randint(16 * CHUNK_SIZE, 64 * CHUNK_SIZE)
        else:
            size = self.rng.randint(1, 3 * CHUNK_SIZE)
        token = secrets.token_hex(TOKEN_LEN // 2).encode()
        block = MARKER + token + self.rng.randbytes(4096 - len(MARKER) - TOKEN_LEN)
        content = (block * (size // 4096 + 1))[:size]
        sha = hashlib.sha256(content).hexdigest()
        self.phase = "create"
        status, reply = self.api("create", {"recipients": ["bob"], "subject": "crash", "dst": "bob",
                                            "fileList": {"fileCnt": 1, "totalSize": size, "fileList": [
                                                {"name": "crash.bin", "size": size,
                                                 "hashScheme": "whole-sha256-v0", "sha256": sha}]}})
        if status != 200:
            self.refused("create", status, json.dumps(reply).encode())
            return
        data = reply.get("data", {})
        task_id = data.get("taskId")
        file_id = data.get("files", [{}])[0].get("fileId")
        with self.lock:
            self.created[(task_id, file_id)] = (sha, token)
        chunks = [content[i:i + CHUNK_SIZE] for i in range(0, size, CHUNK_SIZE)]
        for i, chunk in enumerate(chunks):
            self.phase = "upload"
            status, body = self.request("PUT",
                                        f"/file-channel/v1/task-upload/{CORP}/{task_id}/{file_id}/chunk/{i:06d}",
                                        chunk)
            if status not in (200, 201, 204):
                self.refused("upload", status, body)
                return
            # The whole-file scheme checks the bytes at finalize against the declared hash, not per chunk.
            self.phase = "acknowledge"
            status, reply = self.api("acknowledge", {"taskId": task_id, "fileId": file_id, "chunkIdx": i})
            if status != 200:
                self.refused("acknowledge", status, json.dumps(reply).encode())
                return
        with self.lock:
            if not any(c[0] == task_id and c[1] == file_id for c in self.committed[-8:]):
                self.committed.append((task_id, file_id, sha, token))

    def loop(self):
        while not self.done.is_set():
            self.phase = "idle"
            if not self.running.wait(0.2):
                continue
            try:
                self.one_file()
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
        self.phase = "idle"

    def committed_files(self):
        with self.lock:
            return list(self.committed)

    def adopt_server_commits(self, db_path):
        """Counts as committed the files whose chunks the server has all acknowledged (with the server stopped)."""
        rows = read_db(db_path, "SELECT t.task_id, tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                                "WHERE tf.chunk_cnt>0 AND tf.chunk_fin_cnt=tf.chunk_cnt")
        with self.lock:
            known = {(c[0], c[1]) for c in self.committed}
            for key in rows:
                key = tuple(key)
                if key not in known and key in self.created:
                    self.committed.append(key + self.created[key])
                    self.unanswered += 1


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


def read_db(db_path, sql, args=()):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
        return db.execute(sql, args).fetchall()


def sm4_ecb_decrypt(key, data):
    """Raw SM4 block decryption of whole blocks by the openssl command; the CBC chaining is done by the caller."""
    run = subprocess.run(["openssl", "enc", "-d", "-sm4-ecb", "-nopad", "-K", key.hex()], input=data,
                         capture_output=True, timeout=120)
    if run.returncode != 0 or len(run.stdout) != len(data):
        raise ValueError("openssl sm4: " + run.stderr.decode(errors="replace").strip())
    return run.stdout


def cbc_unchain(blocks_plain, iv, cipher):
    prev = iv + cipher[:-16]
    return bytes(a ^ b for a, b in zip(blocks_plain, prev))


def decrypt_cipher_file(master_key_path, wrap_iv, wrapped, wrapped_mac, cipher_path):
    """The plain bytes of an encrypted file, decrypted here: the content key unwrapped with the node's local
    master key (SM4-CBC, HMAC-SM3 over the label, IV and wrapped key), then each frame checked (HMAC-SM3 over the
    magic, header, IV and cipher) and decrypted (SM4-CBC with the frame's IV); one openssl run does the blocks of
    all frames. ValueError at the first deviation."""
    with open(master_key_path) as f:
        master = json.load(f)
    enc_key = base64.b64decode(master["wrapEncKey"])
    mac_key = base64.b64decode(master["wrapMacKey"])
    if not hmac.compare_digest(hmac.new(mac_key, b"ZULVAYVOK-WRAP-V1" + wrap_iv + wrapped, "sm3").digest(),
                               wrapped_mac):
        raise ValueError("wrapped key mac")
    padded = cbc_unchain(sm4_ecb_decrypt(enc_key, wrapped), wrap_iv, wrapped)
    content_key = padded[:-padded[-1]]
    if len(content_key) != 48:
        raise ValueError("content key length %d" % len(content_key))
    with open(cipher_path, "rb") as f:
        data = f.read()
    magic = b"ZULVAYVOK1\n"
    if not data.startswith(magic):
        raise ValueError("magic")
    at = len(magic)
    frames = []
    while at < len(data):
        if len(data) - at < 60:
            raise ValueError("short frame header at %d" % at)
        index, plain_length, cipher_length = struct.unpack(">III", data[at:at + 12])
        iv = data[at + 12:at + 28]
        mac = data[at + 28:at + 60]
        cipher = data[at + 60:at + 60 + cipher_length]
        if index != len(frames) or len(cipher) != cipher_length or cipher_length % 16 or \
                not 0 < cipher_length - plain_length <= 16:
            raise ValueError("frame %d: index %d, lengths %d/%d" % (len(frames), index, plain_length, cipher_length))
        want = hmac.new(content_key[16:48], magic + data[at:at + 12] + iv + cipher, "sm3").digest()
        if not hmac.compare_digest(want, mac):
            raise ValueError("frame %d: mac" % index)
        frames.append((iv, cipher, plain_length))
        at += 60 + cipher_length
    blocks = sm4_ecb_decrypt(content_key[:16], b"".join(c for _, c, _ in frames)) if frames else b""
    plain = bytearray()
    at = 0
    for iv, cipher, plain_length in frames:
        plain += cbc_unchain(blocks[at:at + len(cipher)], iv, cipher)[:plain_length]
        at += len(cipher)
    return bytes(plain)


def ready_with_bytes(db_path, data_root, master_key_path, task_id, file_id, sha):
    """Empty when the ready file's bytes as the server holds them are the uploaded ones: the hash it computed over
    the merged file and the one its encryption record keeps equal the content's, and its cipher decrypts to them.
    Otherwise what differs."""
    rows = read_db(db_path, "SELECT COALESCE(tf.sha256_server,''), COALESCE(c.plain_sha256,''), "
                            "COALESCE(c.cipher_rel_path,''), c.wrap_iv, c.wrapped_key, c.wrapped_key_mac "
                            "FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                            "LEFT JOIN task_file_crypto c ON c.file_pk=tf.id WHERE t.task_id=? AND tf.file_id=?",
                   (task_id, file_id))
    if not rows:
        return "no file row"
    server_sha, plain_sha, cipher, wrap_iv, wrapped, wrapped_mac = rows[0]
    if server_sha != sha or plain_sha != sha:
        return f"hashes {server_sha[:12]}/{plain_sha[:12]} for {sha[:12]}"
    path = os.path.join(data_root, cipher)
    if not cipher or not os.path.isfile(path):
        return "no cipher file"
    try:
        plain = decrypt_cipher_file(master_key_path, bytes(wrap_iv or b""), bytes(wrapped or b""),
                                    bytes(wrapped_mac or b""), path)
    except (ValueError, OSError, KeyError, subprocess.SubprocessError) as e:
        return "decrypt: " + str(e)
    if hashlib.sha256(plain).hexdigest() != sha:
        return "decrypted bytes differ"
    return ""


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


def plaintext_at_rest(root, skip, tokens):
    """Files under root that hold the marker of one of tokens (the plain bytes of a ready file), with the token."""
    found = []
    for path in sizes_under(root, skip):
        try:
            with open(path, "rb") as f:
                head = f.read(1 << 20)
        except OSError:
            continue
        at = head.find(MARKER)
        while at >= 0:
            token = head[at + len(MARKER):at + len(MARKER) + TOKEN_LEN]
            if token in tokens:
                found.append((path, token))
                break
            at = head.find(MARKER, at + 1)
    return found


def in_flight(db_path, since, road_phase, earlier_follow_ups):
    """The moments that were in flight when the server was killed, read back from its database: a scan attempt
    of the killed process still "scanning", a file being encrypted (its stage "E" while it is still "R") or past
    its encryption before its commit, a claimed file in its merge and hash, and the road's request."""
    seen = set()
    rows = read_db(db_path, "SELECT COUNT(*) FROM antivirus_scan_record WHERE status='scanning' "
                            "AND COALESCE(scan_started_at,0)>=?", (int(since) - 1,))
    if rows[0][0]:
        seen.add("scan")
    for stage, ciphered, scanned in read_db(
            db_path, "SELECT tf.stage, "
                     "EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id AND c.cipher_rel_path<>''), "
                     "EXISTS(SELECT 1 FROM antivirus_scan_record r WHERE r.file_pk=tf.id AND r.scan_started_at>=?1) "
                     "FROM task_file tf WHERE tf.status='R' AND tf.finished_at IS NULL "
                     "AND tf.finalize_started_at>=?1", (int(since) - 1,)):
        if stage == "E":
            seen.add("commit" if ciphered else "encryption")
        elif not scanned:
            seen.add("merge")
    if after_commit(db_path, since) - earlier_follow_ups:
        seen.add("follow-up")
    if road_phase in ("upload", "acknowledge"):
        seen.add(road_phase)
    return seen or {"idle"}


def file_states(db_path):
    return {(t, f): s for t, f, s in read_db(db_path, "SELECT t.task_id, tf.file_id, tf.status FROM task_file tf "
                                                       "JOIN task t ON t.id=tf.task_pk")}


def db_shows(db_path, aim, since, earlier_follow_ups):
    """Whether the running server's database shows the moment aimed at (for the moments polled for)."""
    if aim == "follow-up":
        try:
            return bool(after_commit(db_path, since) - earlier_follow_ups)
        except sqlite3.Error:
            return False
    else:
        # A file claimed by this run: before its encryption (merge and hash, or the scan), encrypting, or encrypted
        # and not committed yet.
        where = {"merge": "tf.stage<>'E' AND NOT EXISTS(SELECT 1 FROM antivirus_scan_record r "
                          "WHERE r.file_pk=tf.id AND r.scan_started_at>=?1)",
                 "encryption": "tf.stage='E' AND NOT EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id "
                               "AND c.cipher_rel_path<>'')",
                 "commit": "tf.stage='E' AND EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id "
                           "AND c.cipher_rel_path<>'')"}[aim]
        sql = ("SELECT 1 FROM task_file tf WHERE tf.status='R' AND tf.finished_at IS NULL "
               "AND tf.finalize_started_at>=?1 AND " + where + " LIMIT 1")
        args = (int(since) - 1,)
    try:
        return bool(read_db(db_path, sql, args))
    except sqlite3.Error:
        return False


def finalize_holder_pid(db_path, since):
    """The pid of the server whose finalize run holds the file claimed last since `since`, None when no run holds
    one."""
    try:
        rows = read_db(db_path, "SELECT si.pid FROM task_file tf JOIN server_instance si "
                                "ON si.instance_id=tf.finalize_instance_id WHERE tf.status='R' "
                                "AND tf.finished_at IS NULL AND tf.finalize_started_at>=? "
                                "ORDER BY tf.finalize_started_at DESC LIMIT 1", (int(since) - 1,))
    except sqlite3.Error:
        return None
    return rows[0][0] if rows else None


def victim_of(aim, servers, db_path, since, turn):
    """The server a kill aimed at `aim` takes: the one whose finalize run holds the file for the finalize moments,
    otherwise the one whose turn it is."""
    if len(servers) > 1 and aim in ("merge", "scan", "encryption", "commit"):
        pid = finalize_holder_pid(db_path, since)
        for s in servers:
            if s.process and s.process.pid == pid:
                return s
    return servers[turn % len(servers)]


def aim_and_kill(aim, servers, road, relay, db_path, rng, max_run, since, earlier_follow_ups, turn):
    """Lets the road run until the moment aimed at is there (or up to 30 s), kills one server and returns it,
    whether the moment was reached and the road's phase at the kill."""
    reached = False
    road.big = aim in ("merge", "encryption", "commit", "follow-up", "scan")
    if aim == "idle":
        road.running.clear()
        wait_until(lambda: road.phase == "idle", 60)
        time.sleep(rng.uniform(0.1, max_run))
        reached = True
    else:
        if aim == "scan":
            relay.hold()
        road.running.set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not reached:
            if aim in ("upload", "acknowledge"):
                reached = road.phase == aim
                time.sleep(0.0005 if not reached else rng.uniform(0, 0.002))
            elif aim == "scan":
                reached = relay.held.wait(0.1)
            else:
                reached = db_shows(db_path, aim, since, earlier_follow_ups)
                if not reached:
                    time.sleep(0.001)
    phase = road.phase
    server = victim_of(aim, servers, db_path, since, turn)
    server.kill()
    road.running.clear()
    road.big = False
    relay.let_go()
    return server, reached, phase


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder holding zulvas-drogon")
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--max-run", type=float, default=4.0, help="longest idle run before an idle kill, seconds")
    parser.add_argument("--ready-within", type=float, default=60.0,
                        help="seconds after a restart by which every file committed before the kill must be ready")
    parser.add_argument("--servers", type=int, default=1, choices=(1, 2),
                        help="server processes on the one database and data folder behind the one nginx")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--from-ctest", action="store_true", help="skip (77) unless ZULVAS_CRASH_TEST=1")
    args = parser.parse_args()
    if args.from_ctest and os.environ.get("ZULVAS_CRASH_TEST") != "1":
        print("crash test skipped: set ZULVAS_CRASH_TEST=1 to run it")
        return SKIP
    for tool in ("nginx", "clamd", "sigtool", "openssl"):
        if not shutil.which(tool):
            print(f"crash test skipped: {tool} is not installed")
            return SKIP
    if "sm3" not in hashlib.algorithms_available:
        print("crash test skipped: this Python has no SM3")
        return SKIP
    binary = os.path.abspath(os.path.join(args.build, "zulvas-drogon"))
    seed_value = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed_value)
    work = tempfile.mkdtemp(prefix="zulvas-crash-")
    print(f"seed {seed_value}, work folder {work}", flush=True)
    data_root = os.path.join(work, "data")
    os.makedirs(data_root)
    os.makedirs(os.path.join(work, "log"))
    os.environ["ZULVA_LOG_DIR"] = os.path.join(work, "log")
    clamd = Clamd(os.path.join(work, "clamd"))
    os.makedirs(clamd.root)
    relay = ClamdRelay(os.path.join(clamd.root, "relay.sock"), clamd.socket_path)
    nginx = Nginx(os.path.join(work, "nginx"))
    pepper = secrets.token_hex(32)
    server_ports = []
    while len(server_ports) < args.servers:
        port = free_port()
        if port not in server_ports:
            server_ports.append(port)
    master_key_path = os.path.join(work, "keys", "m.json")
    config = {"nodeId": NODE, "dataRoot": data_root, "dbPath": os.path.join(data_root, "zulvas.db"),
              "tenant": {"corpId": CORP}, "listen": {"port": 18080},
              "auth": {"sessionPepper": pepper, "passwordPepper": secrets.token_hex(32)},
              "transfer": {"chunkSize": CHUNK_SIZE},
              "antivirus": {"socketPath": relay.socket_path},
              "crypto": {"enabled": True, "bulkProvider": "openssl", "masterKeyPath": master_key_path},
              "storage": {"controlStatePath": os.path.join(work, "state", "control.json")}}
    config_path = os.path.join(work, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f, indent=2)
    db_path = config["dbPath"]
    if args.servers == 1:
        servers = [Server(binary, config_path, server_ports[0], os.path.join(work, "server.log"),
                          os.path.join(work, "log"))]
    else:
        servers = []
        for i, port in enumerate(server_ports):
            os.makedirs(os.path.join(work, "log", f"server-{i}"))
            servers.append(Server(binary, config_path, port, os.path.join(work, f"server-{i}.log"),
                                  os.path.join(work, "log", f"server-{i}")))
    server = servers[0]  # the one started last after a kill, whose restart the recovery is timed from
    counts = {"kills": 0, "starts": 0, "failedStarts": 0}
    kills = {}  # moment -> {"kills", "aimed", "reached", "waited", "maxReady", "late"}
    failures = []
    road = None
    failed_by_kill = set()
    late_files = {}  # files found late once (reported then, not waited for again) -> (moment, restart time)

    def moment(kind):
        return kills.setdefault(kind, {"kills": 0, "aimed": 0, "reached": 0, "filesWaitedFor": 0,
                                       "maxSecondsToReady": 0.0, "late": 0})

    def measure_recovery(kind, pending):
        """Waits, with the road running, until every file committed before the kill is ready; keeps the time since
        the restart under the kill's moment."""
        if not pending:
            return
        m = moment(kind)
        m["filesWaitedFor"] += len(pending)
        left = set(pending)
        limit = args.ready_within + 10
        while left and time.monotonic() - server.started_at < limit:
            states = file_states(db_path)
            for key in list(left):
                if states.get(key) == "F":
                    left.discard(key)
                elif states.get(key) == "E" and key not in failed_by_kill:
                    failed_by_kill.add(key)
                    left.discard(key)
                    failures.append(f"(c) {key[0]}/{key[1]} ended E after a kill during {kind}")
            if left:
                time.sleep(0.2)
        took = round(time.monotonic() - server.started_at, 1)
        if not left:
            m["maxSecondsToReady"] = max(m["maxSecondsToReady"], took)
        late_files.update({key: (kind, server.started_wall) for key in left})
        if left or took > args.ready_within:
            m["late"] += 1
            failures.append(f"(c) after a kill during {kind}: %d of %d files not ready %.0f s after the restart"
                            % (len(left), len(pending), took) + (" (%s/%s)" % sorted(left)[0] if left else ""))

    try:
        init = subprocess.run([binary, "-c", config_path, "--init-db"], capture_output=True, timeout=120)
        if init.returncode != 0:
            raise RuntimeError("--init-db failed: " + init.stderr.decode(errors="replace")[-2000:])
        _, token = seed(db_path, pepper)
        clamd.start()
        relay.open()
        nginx.start(server_ports, data_root)
        road = Road(nginx.port, token, rng)
        road.thread.start()

        # The kills, each aimed at the next moment in turn; after each restart the files committed before the kill
        # are waited for.
        last_kind, pending = None, []
        down = list(servers)
        for n in range(args.kills):
            failed_start = None
            for s in down:
                server = s
                if not s.start():
                    failed_start = s
                    break
                counts["starts"] += 1
            if failed_start:
                counts["failedStarts"] += 1
                failures.append("(a) the server did not start after kill %d" % counts["kills"])
                failed_start.kill()
                break
            if last_kind:
                measure_recovery(last_kind, pending)
            aim = AIMS[n % len(AIMS)]
            started = time.time()
            earlier = after_commit(db_path, started)
            killed, reached, phase = aim_and_kill(aim, servers, road, relay, db_path, rng, args.max_run, started,
                                                  earlier, n // len(AIMS))
            down = [killed]
            counts["kills"] += 1
            seen = in_flight(db_path, started, phase, earlier)
            last_kind = aim if aim in seen else next(k for k in OBSERVED_ORDER if k in seen)
            m = moment(last_kind)
            m["kills"] += 1
            moment(aim)["aimed"] += 1
            moment(aim)["reached"] += int(reached)
            road.adopt_server_commits(db_path)
            states = file_states(db_path)
            pending = [(t, f) for t, f, _, _ in road.committed_files()
                       if states.get((t, f)) != "F" and (t, f) not in late_files]
            which = f"server {servers.index(killed)} " if len(servers) > 1 else ""
            print(f"kill {n + 1}: {which}aimed at {aim} ({'reached' if reached else 'not reached'}), in flight "
                  f"{','.join(sorted(seen))}, {len(pending)} committed files not ready", flush=True)

        # The recovery: the server runs undisturbed, the road stopped.
        road.done.set()
        road.thread.join(60)
        restarted = True
        for s in down:
            server = s
            if not s.start():
                restarted = False
                break
        if not restarted:
            counts["failedStarts"] += 1
            failures.append("(a) the server did not start after the last kill")
        else:
            counts["starts"] += 1
            if last_kind:
                measure_recovery(last_kind, pending)
        committed = road.committed_files()
        with road.lock:
            counts["roadRefusals"] = dict(road.refusals)
            counts["lastRefusal"] = road.last_refusal
            counts["committedUnanswered"] = road.unanswered

        def all_settled():
            states = file_states(db_path)
            return all(states.get((t, f), "?") in ("F", "E", "C") for t, f, _, _ in committed)

        recovery_started = time.monotonic()
        wait_until(all_settled, 120, 1.0)
        counts["secondsToSettle"] = round(time.monotonic() - recovery_started, 1)
        states = file_states(db_path)
        counts["committedFiles"] = len(committed)
        counts["ready"] = 0
        counts["failed"] = 0
        counts["notSettled"] = 0
        counts["badBytes"] = 0
        ready_tokens = {}  # token -> (taskId, fileId)
        for task_id, file_id, sha, file_token in committed:
            status = states.get((task_id, file_id), "?")
            if status == "F":
                counts["ready"] += 1
                ready_tokens[file_token] = (task_id, file_id)
                why = ready_with_bytes(db_path, data_root, master_key_path, task_id, file_id, sha)
                if why:
                    counts["badBytes"] += 1
                    failures.append(f"(c) {task_id}/{file_id} is ready without its original bytes: {why}")
            elif status == "E":
                counts["failed"] += 1
                if (task_id, file_id) not in failed_by_kill:
                    failures.append(f"(c) {task_id}/{file_id} ended E")
            else:
                counts["notSettled"] += 1
                failures.append(f"(c) {task_id}/{file_id} still {status} after two minutes")

        # When the files that were late became ready, counted from the restart after their kill.
        finished = {(t, f): at for t, f, at in read_db(
            db_path, "SELECT t.task_id, tf.file_id, tf.finished_at FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                     "WHERE tf.status='F'")}
        for key, (kind, restarted) in late_files.items():
            m = moment(kind)
            if key in finished:
                m["lateReadyAfterSeconds"] = max(m.get("lateReadyAfterSeconds", 0), int(finished[key] - restarted))
            else:
                m["lateNeverReady"] = m.get("lateNeverReady", 0) + 1

        # (d) tasks whose files were all acknowledged.
        committed_tasks = {t for t, _, _, _ in committed}
        # A task whose files are all ready and that waits for its approver waits for a person, not for recovery.
        rows = read_db(db_path, "SELECT t.task_id, t.status, COALESCE(t.approval_status,''), "
                                "NOT EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status<>'F') "
                                "FROM task t")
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
        ready_folders = {os.sep + t + os.sep + f + os.sep for t, f in ready_tokens.values()}
        strays = [p for p in after if ".tmp" in os.path.basename(p) and any(d in p for d in ready_folders)]
        counts["strayTemporaries"] = len(strays)
        failures += [f"(e) {os.path.relpath(p, data_root)} is a temporary left beside a ready file"
                     for p in strays[:20]]

        # (f) the plain bytes of ready files are gone.
        released = {(t, f) for t, f in read_db(
            db_path, "SELECT t.task_id, tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                     "JOIN content_artifact a ON a.file_pk=tf.id AND a.artifact_type='chunk' "
                     "WHERE a.state IN ('reclaimable','deleting')")}
        held = []
        waiting = 0
        for path, file_token in plaintext_at_rest(data_root, skip, set(ready_tokens)):
            if os.sep + "chunk" + os.sep in path and ready_tokens[file_token] in released:
                waiting += 1
            else:
                held.append(path)
        counts["plaintextFiles"] = len(held)
        counts["plaintextAwaitingReclaim"] = waiting
        failures += [f"(f) {os.path.relpath(p, data_root)} holds the plain bytes of a ready file" for p in held[:20]]

        for s in servers:
            s.stop()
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
    except (RuntimeError, OSError, subprocess.SubprocessError, sqlite3.Error) as e:
        failures.append("set-up: " + str(e))
    finally:
        if road:
            road.done.set()
        for s in servers:
            s.kill()
        nginx.stop()
        relay.close()
        clamd.stop()
    counts["stuckTasks"] = counts.get("tasksIntermediate", 0)
    counts["failedByKill"] = len(failed_by_kill)
    counts["maxSecondsToReady"] = max([m["maxSecondsToReady"] for m in kills.values()] or [0])
    print(json.dumps(counts, sort_keys=True))
    print("summary:")
    print("  moment        kills  aimed reached  files-waited  max-s-to-ready  late")
    for kind in OBSERVED_ORDER:
        m = kills.get(kind)
        if m:
            late = ""
            if "lateReadyAfterSeconds" in m:
                late += f"  (late files ready up to {m['lateReadyAfterSeconds']} s after the restart)"
            if m.get("lateNeverReady"):
                late += f"  ({m['lateNeverReady']} late files never ready)"
            print(f"  {kind:12s} {m['kills']:6d} {m['aimed']:6d} {m['reached']:7d} {m['filesWaitedFor']:13d} "
                  f"{m['maxSecondsToReady']:15.1f} {m['late']:5d}{late}")
    print(f"  kills {counts['kills']}, starts {counts['starts']}, failed starts {counts['failedStarts']}; "
          f"files committed {counts.get('committedFiles', 0)}, ready {counts.get('ready', 0)}, "
          f"failed {counts.get('failed', 0)} (by a kill {len(failed_by_kill)}), "
          f"not settled {counts.get('notSettled', 0)}, bad bytes {counts.get('badBytes', 0)}; "
          f"max seconds to ready after a restart {counts['maxSecondsToReady']} (limit {args.ready_within:g}); "
          f"stuck tasks {counts['stuckTasks']}; growing files {counts.get('growingFiles', 0)}; "
          f"stray temporaries {counts.get('strayTemporaries', 0)}; "
          f"plaintext files {counts.get('plaintextFiles', 0)} (released chunks awaiting the reclaim pass "
          f"{counts.get('plaintextAwaitingReclaim', 0)}); integrity {counts.get('integrity', '?')}, "
          f"foreign key violations {counts.get('foreignKeyViolations', '?')}")
    for line in failures[:50]:
        print("FAIL", line)
    print("PASS" if not failures else "FAILED: %d findings" % len(failures))
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
