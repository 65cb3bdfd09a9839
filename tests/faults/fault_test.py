#!/usr/bin/env python3
"""Faults an operator meets, on the real local stack: the stack of scripts/run-server.sh (the configuration of
scripts/local-config.sh, clamd, zulvas-drogon, nginx from deploy/nginx/zulvas.conf.template), but with each part
started and stopped here so that one can go away while the others run, in a private folder on free ports. Each
case sends one file from "sender" to "recipient" through the front proxy as a client would (create, manifest,
chunk PUTs, acknowledgements, manifest commit, approval, download), brings a fault at one moment of that road,
ends it, and records:

  answer    the answers the client met while the fault lasted (status and code), judged: a storage refusal (507
            with a storage code, "retryable", no server path), a retryable "not yet", or no answer at all while a
            part is down are sound; a failure code for a passing fault, a 403 for a full disk, a server path, a
            "done" for what then fails are misleading;
  view      what the sender's task read showed while the fault lasted (a wait with its reason, or a failure);
  ready     seconds from the fault's end until the file is ready (through the pipeline; for the download and
            archive cases, downloaded or archived), without the user's retry of a committed file;
  bytes     the downloaded bytes against the upload (SHA-256);
  strays    temporaries (".tmp", ".part") left under the data folder once the stack is idle;
  plain     files under the data folder holding the plain bytes beyond the chunks the server has let go and the
            plain copy a download prepares;
  db        PRAGMA integrity_check and foreign_key_check.

A case is "lost" when a file the server answered as committed never becomes downloadable byte-identical, "stuck"
when it is neither ready nor failed at the end of the wait, "misleading" when an answer or the task read says the
opposite of what happened, "late" when it became ready more than --ready-within seconds after the fault's end. A
full volume that ran out itself stays in recovery for its hold above the recovery line once its room is back (the
stacks here set storage.recoveryHoldSeconds to a few seconds instead of the production minute), and refuses new files
meanwhile (retryable 507): in the disk cases such refusals are sound up to that hold and a few seconds after the
fault's end, and the file's time to ready is judged from the last of them. A volume seen in recovery short of room
that takes writes again before its hold has passed is "early".

The faults:
  data-* / db-*   the data folder / the database folder on a loop-mounted ext4 volume of its own, filled to the last
                  block by a filler file at one moment (create, chunk PUT, acknowledgement and manifest commit,
                  merge, encryption, finalize commit, download, archive copy) and freed --hold seconds later;
  clamd-*         clamd killed while it scans the file (its verdict held back until the kill), or down when the
                  manifest is committed, and started again 20 s later;
  nginx-*         nginx killed in the middle of a chunk PUT and of a download, started again 5 s later; the client
                  PUTs the chunk again and fetches the rest of the download with Range;
  busy-load       64 clients upload beside an administrator's exports and clean-up; every commit answer is held
                  against the database afterwards;
  peer-*          two nodes (mutual TLS, as scripts/run-two-nodes.sh sets them up) in a network namespace of their
                  own; while the receiver pulls the chunks, the sender's server is killed (and started again),
                  frozen with SIGSTOP until the receiver gave a pull of it up (with two servers: until the other
                  server ended its instance), or its node front's port is dropped by nftables for 30 s or, with
                  --long (ZULVAS_FAULTS_LONG=1), 5 minutes. The two nodes give a silent peer up after 10 s and
                  beat every 2 s, so that the cases wait for the faults and not for a production node's timers.

With --servers 2 a node runs two servers on its one database and data folder, behind the one nginx upstream of the
client front and of the node front (as scripts/run-server.sh --servers 2 runs them), for the cases a second server
changes (--names --servers 2 lists them): a full database volume both servers write to, a finalize either may run,
and the peer cases, where the fault (the kill, the freeze) takes one of the sender's two servers and the other
serves on; the frozen one, marked ended meanwhile, must exit once it runs again and is started afresh as a
supervisor would; node-a's node front must have sent peer requests to both servers.

Run by hand (as root):  python3 tests/faults/fault_test.py --build build [--case NAME ...] [--list] [--long]
                        [--servers 2]
Under ctest (label "faults", skipped unless ZULVAS_FAULTS=1):  ZULVAS_FAULTS=1 ctest -L faults
Needs root (loop devices, mounts, network namespaces), nginx, clamd, sigtool, openssl, jq, losetup, mkfs.ext4, and
for the peer cases ip and nft (Debian package nftables). Python standard library only. One case at a time the
default run takes about 15 minutes when every case passes (a stuck case waits out its bound), with --jobs 3 about
6; under ctest, every case side by side, under two (the longest case); the 5-minute cut adds about 6.
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "py"))
from stacktest import (ClamdRelay, build_test_signatures, clamd_pings, free_port, wait_until,  # noqa: E402
                       write_clamd_conf)

SKIP = 77
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = "/api/v2/transfers/outbound-transfers/"
CORP = "local"
MIB = 1 << 20
CHUNK = 4 * MIB
# Every 4 KiB block of an uploaded file starts with this marker and the file's token, so that its plain bytes are
# found wherever they rest.
MARKER = b"ZULVAS-FAULT-PLAIN:"
TOKEN_LEN = 16
# The phrase the content clean-up's execute asks for, so that nobody runs it by accident.
CLEANUP_CONFIRMATION = "XWPYMGW_QEWDDZFN_KSIYGUJ_FEOKSPS"
STORAGE_MEMBERS = ("volumeRole", "requiredBytes", "availableBytes", "retryable")
# A volume that ran out of room itself takes new files again only once it has stayed above its recovery line for
# this long after its room came back (deploy/README.md, "Storage volumes"); the server's recovery pass lets it go at
# the hold's end. Production holds a minute; the stacks here set storage.recoveryHoldSeconds to this, so that the
# cases wait for the hold itself rather than for the minute.
VOLUME_RECOVERY_HOLD = 5
# What the hold may take beyond that: the hold starts at the first probe after the room came back (the client's
# retries, one a second), the pass at its end runs within a second of it (the hold counted in whole seconds), and the
# client's next retry comes within a second after that.
VOLUME_RECOVERY_SLACK = 3
# The archive worker tries a failed or storage-blocked archive job again after archive.retryDelaySec (a minute in
# production); the stacks here set it to this, so that an archive copy comes through within seconds of a fault's end.
ARCHIVE_RETRY_DELAY = 3


def log(text):
    print("[faults] " + text, flush=True)


def run(args, timeout=120, check=True, **kw):
    r = subprocess.run(args, capture_output=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args[:3]), r.returncode,
                                                    (r.stderr or r.stdout).decode(errors="replace")[-800:]))
    return r


class Cleanup:
    """What the run set up (processes, mounts, loop devices, namespaces), undone in reverse order on every way out."""

    def __init__(self):
        self.steps = []
        self.lock = threading.Lock()

    def push(self, what, fn):
        with self.lock:
            self.steps.append((what, fn))
        return fn

    def discard(self, fn):
        with self.lock:
            self.steps = [(w, f) for w, f in self.steps if f is not fn]

    def depth(self):
        with self.lock:
            return len(self.steps)

    def run_all(self, down_to=0):
        while True:
            with self.lock:
                if len(self.steps) <= down_to:
                    return
                what, fn = self.steps.pop()
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - every step is tried
                log("clean-up of %s: %s" % (what, e))


CLEANUP = Cleanup()


# --- the parts of the stack --------------------------------------------------------------------------------------

def all_threads_stopped(pid):
    """Whether every thread of the process is stopped by a signal (state T in /proc/<pid>/task/*/stat)."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid), "rb") as f:
                stat = f.read()
        except OSError:
            continue  # a thread that ended meanwhile
        if stat[stat.rfind(b")") + 2:stat.rfind(b")") + 3] not in (b"T", b"t"):
            return False
    return bool(tids)


class Process:
    """A child in a session of its own, so that it and its children are signalled together."""

    def __init__(self, name, args, log_path, env=None):
        self.name, self.args, self.log_path, self.env = name, args, log_path, env
        self.p = None
        self.undo = None

    def start(self):
        out = open(self.log_path, "ab")
        self.p = subprocess.Popen(self.args, stdout=out, stderr=out, start_new_session=True, env=self.env)
        out.close()
        self.undo = CLEANUP.push(self.name, self.kill)

    def alive(self):
        return self.p is not None and self.p.poll() is None

    def send_signal(self, sig):
        if self.alive():
            try:
                os.killpg(self.p.pid, sig)
            except ProcessLookupError:
                pass

    def freeze(self, seconds=5):
        """SIGSTOP, then waits until every thread of the process shows stopped: the signal takes effect a moment
        after it is sent, and a look at the process's work in between could see a step it then goes past."""
        self.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + seconds
        while self.alive() and not all_threads_stopped(self.p.pid) and time.monotonic() < deadline:
            time.sleep(0.0001)

    def kill(self):
        if self.p is None:
            return
        self.send_signal(signal.SIGCONT)
        self.send_signal(signal.SIGKILL)
        try:
            self.p.wait(30)
        except subprocess.TimeoutExpired:
            pass
        if self.undo:
            CLEANUP.discard(self.undo)
            self.undo = None

    def stop(self, sig=signal.SIGTERM, seconds=30):
        if self.alive():
            self.send_signal(signal.SIGCONT)
            self.send_signal(sig)
            try:
                self.p.wait(seconds)
            except subprocess.TimeoutExpired:
                pass
        self.kill()


class ServerGroup:
    """The server processes of one node, signalled, started and stopped together; with one server it is that
    server."""

    def __init__(self, members):
        self.members = members
        self.log_path = members[0].log_path

    def start(self):
        for m in self.members:
            m.start()

    def alive(self):
        return all(m.alive() for m in self.members)

    def send_signal(self, sig):
        for m in self.members:
            m.send_signal(sig)

    def freeze(self):
        for m in self.members:
            m.freeze()

    def kill(self):
        for m in self.members:
            m.kill()

    def stop(self, sig=signal.SIGTERM, seconds=30):
        """Signals every member once (a second SIGTERM would cut a server's drain short), so that they stop side by
        side, then waits for each and kills what is left."""
        for m in self.members:
            if m.alive():
                m.send_signal(signal.SIGCONT)
                m.send_signal(sig)
        deadline = time.monotonic() + seconds
        for m in self.members:
            if m.p is not None:
                try:
                    m.p.wait(max(deadline - time.monotonic(), 0.1))
                except subprocess.TimeoutExpired:
                    pass
            m.kill()


class Volume:
    """An ext4 file system on a loop device mounted at `path`, without blocks reserved for root (the server runs
    as root here), and the filler that takes every free block of it."""

    def __init__(self, image, path, mib):
        self.image, self.path, self.mib = image, path, mib
        self.loop = None
        self.filler = os.path.join(path, ".fault-filler")

    def mount(self):
        os.makedirs(self.path, exist_ok=True)
        with open(self.image, "wb") as f:
            f.truncate(self.mib * MIB)
        run(["mkfs.ext4", "-q", "-F", "-m", "0", "-E", "lazy_itable_init=0,lazy_journal_init=0", self.image])
        self.loop = run(["losetup", "-f", "--show", self.image]).stdout.decode().strip()
        loop, image = self.loop, self.image

        def detach():
            run(["losetup", "-d", loop], check=False)
            os.unlink(image)
        CLEANUP.push("loop device " + loop, detach)
        run(["mount", "-t", "ext4", loop, self.path])
        CLEANUP.push("mount " + self.path, self.unmount)

    def unmount(self):
        if subprocess.run(["mountpoint", "-q", self.path]).returncode == 0:
            if run(["umount", self.path], check=False).returncode != 0:
                run(["umount", "-l", self.path], check=False)

    def free_bytes(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def fill(self, leave=0):
        """Takes the free blocks but `leave` bytes: one fallocate of what statvfs says, then smaller ones until
        the file system refuses."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            at = os.fstat(fd).st_size
            piece = max(self.free_bytes() - leave, 0) // 4096 * 4096
            while piece >= 4096:
                try:
                    os.posix_fallocate(fd, at, piece)
                    at += piece
                except OSError:
                    piece //= 2
                    continue
                if leave:
                    break
                piece = min(piece, max(self.free_bytes() // 4096 * 4096, 4096))
        finally:
            os.close(fd)
        return self.free_bytes()

    def unfill(self):
        try:
            os.unlink(self.filler)
        except FileNotFoundError:
            pass


class Clamd:
    """clamd on the local test signature set of scripts/run-server.sh, at its own socket; the server talks to the
    relay in front of it."""

    def __init__(self, root, log_dir):
        self.root = root
        self.socket_path = os.path.join(root, "clamd-real.sock")
        self.proc = None
        self.log_dir = log_dir

    def prepare(self):
        db = build_test_signatures(self.root, 1, "faults")
        conf = write_clamd_conf(self.root, db, self.socket_path, os.path.join(self.log_dir, "clamd.log"),
                                ["LocalSocketMode 600", "StreamMaxLength 2000M", "MaxFileSize 2000M",
                                 "MaxScanSize 2000M", "AlertExceedsMax yes", "LogTime yes"])
        self.proc = Process("clamd", ["clamd", "-c", conf], os.path.join(self.log_dir, "clamd.out"))

    def start(self):
        self.proc.start()
        if not wait_until(self.pings, 120, 0.1):
            raise RuntimeError("clamd never answered PING")

    def pings(self):
        return clamd_pings(self.socket_path)


def render(template, values, sections):
    with open(os.path.join(SOURCE_DIR, "deploy", "nginx", template), "rb") as t:
        r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "render-nginx-site.sh")] +
                           ["%s=%s" % kv for kv in values.items()] + ["+" + s for s in sections],
                           stdin=t, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(template + " did not render: " + r.stderr.decode(errors="replace"))
    return r.stdout.decode()


class Stack:
    """One node: its state folder laid out as scripts/run-server.sh lays out var/, the configuration made by
    scripts/local-config.sh, with the database in a folder of its own (db/) so that it can be a volume of its
    own, and 4 MiB chunks."""

    def __init__(self, work, build, name="node", node_id="node-local", volumes=(), patch=None, servers=1):
        self.var = os.path.join(work, name)
        self.name, self.node_id = name, node_id
        self.binary = os.path.join(build, "zulvas-drogon")
        self.front_port = free_port()
        self.server_ports = []
        while len(self.server_ports) < servers:
            port = free_port()
            if port != self.front_port and port not in self.server_ports:
                self.server_ports.append(port)
        self.server_port = self.server_ports[0]
        self.node_port = None
        self.config_path = os.path.join(self.var, "zulvas.json")
        self.log_dir = os.path.join(self.var, "log")
        self.data_root = os.path.join(self.var, "data")
        self.db_dir = os.path.join(self.var, "db")
        self.db_path = os.path.join(self.db_dir, "zulvas.db")
        self.archive_root = os.path.join(self.var, "data-archive")
        self.volumes = {}
        os.makedirs(self.var)
        for role, mib in volumes:
            folder = {"data": self.data_root, "db": self.db_dir, "vol": os.path.join(self.var, "vol")}[role]
            vol = Volume(os.path.join(work, "%s-%s.img" % (name, role)), folder, mib)
            vol.mount()
            self.volumes[role] = vol
        env = dict(os.environ, ZULVAS_PORT=str(self.server_port), ZULVAS_NODE_ID=node_id, ZULVAS_CORP_ID=CORP)
        run([os.path.join(SOURCE_DIR, "scripts", "local-config.sh"), self.var], env=env)
        os.makedirs(self.db_dir, exist_ok=True)
        with open(self.config_path) as f:
            config = json.load(f)
        config["dbPath"] = self.db_path
        config.setdefault("transfer", {})["chunkSize"] = CHUNK
        config.setdefault("storage", {})["recoveryHoldSeconds"] = VOLUME_RECOVERY_HOLD
        config.setdefault("archive", {})["retryDelaySec"] = ARCHIVE_RETRY_DELAY
        if patch:
            patch(config, self)
        self.control_state_path = config["storage"].get("controlStatePath") or os.path.join(
            os.path.dirname(self.config_path), "storage-control-state.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f, indent=2)
        self.config = config
        self.password = config["bootstrap"]["password"]
        self.clamd = Clamd(os.path.join(self.var, "clamav"), self.log_dir)
        self.relay = ClamdRelay(config["antivirus"]["socketPath"], self.clamd.socket_path)
        # One server logs into log/ as the local stack's does; several each into log/server-<i>/.
        self.server_log_dirs = [self.log_dir] if servers == 1 else [
            os.path.join(self.log_dir, "server-%d" % i) for i in range(servers)]
        self.servers = []
        for i, (port, log_dir) in enumerate(zip(self.server_ports, self.server_log_dirs)):
            os.makedirs(log_dir, exist_ok=True)
            self.servers.append(Process("%s zulvas-drogon%s" % (name, "" if servers == 1 else " %d" % i),
                                        [self.binary, "-c", self.config_path, "--port", str(port)],
                                        os.path.join(log_dir, "server.out"),
                                        env=dict(os.environ, ZULVA_LOG_DIR=log_dir)))
        self.server = ServerGroup(self.servers)
        self.nginx = None
        self.node_site = ""
        self.tokens = {}

    def nginx_conf(self):
        ngx = os.path.join(self.var, "nginx")
        os.makedirs(os.path.join(ngx, "tmp"), exist_ok=True)
        values = {"LISTEN": "127.0.0.1:%d" % self.front_port, "SERVER": "127.0.0.1:%d" % self.server_port,
                  "EVENT_SERVER": "127.0.0.1:%d" % self.server_port, "DATA_ROOT": self.data_root,
                  "ACCESS_LOG": os.path.join(self.log_dir, "nginx-access.log")}
        sections = ["PLAIN", "ERROR_BRIDGE"]
        if len(self.server_ports) > 1:
            values["MORE_SERVERS"] = " ".join("server 127.0.0.1:%d;" % p for p in self.server_ports[1:])
            sections.append("MORE_SERVERS")
        site = render("zulvas.conf.template", values, sections)
        with open(os.path.join(ngx, "site.conf"), "w") as f:
            f.write(site)
        include = ""
        if self.node_site:
            with open(os.path.join(ngx, "node-site.conf"), "w") as f:
                f.write(self.node_site)
            include = "include %s/node-site.conf;" % ngx
        # The second log says which member took each request that reached a server, the auth sub-requests' among
        # them (the node front's chunk pulls reach the servers only so).
        conf = ("daemon off;\nmaster_process on;\nworker_processes 2;\nuser root root;\npid %s/nginx.pid;\n"
                "error_log %s/nginx-error.log warn;\nevents { worker_connections 512; }\nhttp {\n"
                "    log_format zulvas_members '$server_port|$status|$upstream_addr|$uri';\n    log_subrequest on;\n"
                "    access_log %s/nginx-access.log;\n    access_log %s/nginx-members.log zulvas_members;\n"
                "    client_body_temp_path %s/tmp/body 1 2;\n"
                "    proxy_temp_path %s/tmp/proxy;\n    fastcgi_temp_path %s/tmp/fastcgi;\n"
                "    uwsgi_temp_path %s/tmp/uwsgi;\n    scgi_temp_path %s/tmp/scgi;\n"
                "    default_type application/octet-stream;\n    sendfile on;\n    include %s/site.conf;\n    %s\n}\n"
                % (ngx, self.log_dir, self.log_dir, self.log_dir, ngx, ngx, ngx, ngx, ngx, ngx, include))
        path = os.path.join(ngx, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        run(["nginx", "-t", "-q", "-p", ngx + "/", "-c", path])
        self.nginx = Process(self.name + " nginx", ["nginx", "-p", ngx + "/", "-c", path],
                             os.path.join(self.log_dir, "nginx.out"))

    def start(self):
        run([self.binary, "-c", self.config_path, "--init-db"], env=dict(os.environ, ZULVA_LOG_DIR=self.log_dir))
        self.clamd.prepare()
        self.clamd.start()
        self.relay.open()
        CLEANUP.push(self.name + " clamd relay", self.relay.close)
        self.start_server()
        self.nginx_conf()
        self.start_nginx()

    def start_server(self, only=None):
        """Starts every server, or only server `only`, and waits until each answers /health on its own port."""
        for i, (member, port) in enumerate(zip(self.servers, self.server_ports)):
            if only is not None and i != only:
                continue
            member.start()
            if not wait_until(lambda: member.alive() and self.health(port), 180, 0.2):
                raise RuntimeError("%s did not answer /health; the end of its console: %s"
                                   % (member.name, tail(member.log_path)))

    def members_reached(self, listen_port):
        """The upstream members nginx gave requests of its listener at `listen_port` to, with how many each."""
        seen = {}
        try:
            with open(os.path.join(self.log_dir, "nginx-members.log")) as f:
                for line in f:
                    parts = line.rstrip("\n").split("|")
                    if len(parts) != 4 or parts[0] != str(listen_port):
                        continue
                    for member in re.findall(r"[0-9.]+:[0-9]+", parts[2]):
                        seen[member] = seen.get(member, 0) + 1
        except OSError:
            pass
        return seen

    def start_nginx(self):
        self.nginx.start()
        if not wait_until(lambda: self.nginx.alive() and self.health(self.front_port), 30, 0.1):
            raise RuntimeError("%s nginx did not pass /health through: %s" %
                               (self.name, tail(os.path.join(self.log_dir, "nginx-error.log"))))

    @staticmethod
    def health(port):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/health")
            ok = c.getresponse().status < 500
            c.close()
            return ok
        except (OSError, http.client.HTTPException):
            return False

    def stop(self):
        if self.nginx:
            self.nginx.stop(signal.SIGQUIT, 10)
        self.server.stop(signal.SIGTERM, 60)
        self.relay.close()
        if self.clamd.proc:
            self.clamd.proc.stop()
        for vol in self.volumes.values():
            vol.unfill()

    def db(self, sql, args=()):
        with sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=30) as c:
            return c.execute(sql, args).fetchall()


def tail(path, lines=15):
    try:
        with open(path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
    except OSError:
        return "(no %s)" % path


# --- the client ----------------------------------------------------------------------------------------------------

class Answer:
    def __init__(self, status, headers, body, error=""):
        self.status, self.headers, self.body, self.error = status, headers, body, error
        try:
            self.json = json.loads(body) if body and body[:1] in (b"{", b"[") else {}
        except ValueError:
            self.json = {}
        if not isinstance(self.json, dict):
            self.json = {}
        self.code = headers.get("x-vyr-error") or str(self.json.get("err") or self.json.get("code") or "")
        retry = headers.get("x-vyr-retryable", "")
        self.retryable = retry == "true" or self.json.get("retryable") is True

    def short(self):
        if self.status == 0:
            return "no answer (%s)" % self.error
        code = self.code.split(":", 1)[0] if self.code else ""
        return ("%d %s" % (self.status, code)).strip()

    def data(self):
        d = self.json.get("data")
        return d if isinstance(d, dict) else {}


class Client:
    """HTTP to one node's front proxy; a new connection per request (the front may go away in between)."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=b"", headers=None, token=None, timeout=120, sink=None, body_iter=None,
                on_status=None):
        h = {"Accept": "application/json"}
        if body_iter is None:
            h["Content-Length"] = str(len(body))
        if token:
            h["Authorization"] = "Bearer " + token
        h.update(headers or {})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if body_iter is not None:
                c.putrequest(method, path)
                for k, v in h.items():
                    c.putheader(k, v)
                c.endheaders()
                for piece in body_iter:
                    c.send(piece)
            else:
                c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            headers = {k.lower(): v for k, v in r.getheaders()}
            if sink is not None and r.status in (200, 206):
                if on_status:
                    on_status(r.status)
                while True:
                    piece = r.read(256 * 1024)
                    if not piece:
                        break
                    sink(piece)
                return Answer(r.status, headers, b"")
            return Answer(r.status, headers, r.read())
        except (OSError, http.client.HTTPException) as e:
            return Answer(0, {}, b"", type(e).__name__)
        finally:
            c.close()

    def api(self, path, obj, token=None):
        return self.request("POST", path, json.dumps(obj).encode(), {"Content-Type": "application/json"}, token)


class Judge:
    """Collects the answers of a case and says which are misleading, and which are unsafe (a server path or
    SQLite's own text in an answer). `fault` names what is wrong at the time of the answer (None when nothing is);
    `end_fault()` keeps when it ended: a retryable storage refusal within `grace` seconds of that is the stack
    catching up (its cost shows in the time to ready), not a contradiction."""

    def __init__(self, secret_paths, grace=60.0):
        self.secret_paths = [p for p in secret_paths if p]
        self.answers = []  # (step, short, verdict)
        self.misleading = []
        self.unsafe = []
        self.fault = None
        self.ended = None
        self.grace = grace
        self.last_storage_refusal = None  # when the last sound retryable storage refusal after the fault came
        self.refused_in_fault = set()  # the steps refused (retryable 507) while the disk was full
        self.lock = threading.Lock()

    def end_fault(self):
        self.fault = None
        self.ended = time.monotonic()

    def see(self, step, a, ok=(200, 201, 204, 206)):
        verdict = self.verdict(step, a, ok)
        unsafe = self.unsafe_parts(a)
        with self.lock:
            self.answers.append((step, a.short(), verdict))
            if verdict != "sound":
                text = "%s answered %s: %s" % (step, a.short(), verdict)
                if not any(m.startswith(text) for m in self.misleading):
                    body = a.body[:120].decode(errors="replace").replace("\n", " ")
                    self.misleading.append(text + (" [%s]" % body if body else ""))
            for u in unsafe:
                text = "%s answered %s: %s" % (step, a.short(), u)
                if text not in self.unsafe:
                    self.unsafe.append(text)
        return a

    def unsafe_parts(self, a):
        text = a.body.decode(errors="replace") + " " + json.dumps(a.headers)
        out = []
        for p in self.secret_paths:
            at = text.find(p)
            if at >= 0:
                out.append("names a server path (%s)" % text[max(at - 40, 0):at + len(p) + 20].strip())
                break
        if "database is locked" in text or "database or disk is full" in text or "Unable to fetch row" in text:
            out.append("SQLite's text in the answer")
        return out

    def verdict(self, step, a, ok):
        if a.status in ok:
            return "sound"
        if a.status == 0 or (a.status in (502, 504) and self.fault in ("nginx", "server", "peer")):
            return "sound" if self.fault in ("nginx", "server", "peer") else "no answer without a fault"
        if a.status == 507:
            if "storage" not in a.code.split(":", 1)[0] and not a.code.endswith("quota_exceeded"):
                return "507 without a storage code"
            missing = [m for m in STORAGE_MEMBERS if m not in a.json]
            if missing:
                return "507 without " + ",".join(missing)
            if self.fault == "disk" and not a.retryable:
                return "507 not retryable for a passing full disk"
            if self.fault == "disk":
                self.refused_in_fault.add(step)
                return "sound"
            if self.ended is not None and a.retryable and time.monotonic() - self.ended <= self.grace:
                self.last_storage_refusal = time.monotonic()
                return "sound"
            return "507 without a full disk"
        if a.status in (409, 429, 503) and a.retryable:
            return "sound"
        if step == "create" and a.status == 500 and a.code.startswith("chunk_dir_create_failed") and \
                self.fault == "disk":
            # A create whose folder cannot be made fails as such and leaves its task cancelled: true, if
            # unhelpful (the storage admission refuses it with 507 before that when it can tell).
            return "sound"
        if self.fault:
            return "a failure for a passing fault (%s)" % self.fault
        return "a refusal without a fault"

    def first_refusals(self, limit=3):
        seen = []
        for step, short, _ in self.answers:
            if not short.startswith("2") and (step, short) not in seen:
                seen.append((step, short))
        return ", ".join("%s %s" % s for s in seen[:limit]) or "2xx"


def content_for(size, token, seed):
    block = (MARKER + token + hashlib.sha256(seed).digest() * 200)[:4096]
    # Distinct 4 KiB blocks (the counter) so that the file does not compress, each carrying the marker.
    out = bytearray()
    n = 0
    while len(out) < size:
        out += block[:len(MARKER) + TOKEN_LEN] + n.to_bytes(8, "big") + block[len(MARKER) + TOKEN_LEN + 8:]
        n += 1
    return bytes(out[:size])


def merkle_root(size, chunk_size, digests):
    u64 = lambda v: v.to_bytes(8, "big")  # noqa: E731
    n = len(digests)
    level = [hashlib.sha256(b"\x00" + u64(i) + u64(chunk_size if i + 1 < n else size - chunk_size * (n - 1)) +
                            d).digest() for i, d in enumerate(digests)]
    while len(level) > 1:
        level = [hashlib.sha256(b"\x01" + level[j] + (level[j + 1] if j + 1 < len(level) else level[j])).digest()
                 for j in range(0, len(level), 2)]
    return hashlib.sha256(b"\x02VYR-UPLOAD-MERKLE-V1" + u64(size) + u64(chunk_size) + u64(n) + level[0]).hexdigest()


class Send:
    """One file on its road, as a patient client drives it: a refused step is tried again every second until
    `patience` runs out."""

    def __init__(self, stack, judge, size, recipient="recipient", approvers=("approver",), snapshot=None,
                 patience=150):
        self.stack, self.judge, self.size = stack, judge, size
        self.front = Client(stack.front_port)
        self.token = secrets.token_hex(TOKEN_LEN // 2).encode()
        self.content = content_for(size, self.token, secrets.token_bytes(16))
        self.sha = hashlib.sha256(self.content).hexdigest()
        self.recipient, self.approvers, self.snapshot = recipient, approvers, snapshot
        self.patience = patience
        self.task = self.file = self.reservation = None
        self.chunks = []
        self.committed = False  # the manifest commit was answered 200

    def persist(self, step, call, ok=(200, 201, 204)):
        deadline = time.monotonic() + self.patience
        while True:
            a = self.judge.see(step, call(), ok)
            if a.status in ok:
                return a
            if time.monotonic() > deadline:
                raise CaseError("%s still refused after %d s: %s" % (step, self.patience, a.short()))
            time.sleep(1)

    def sender(self):
        return self.stack.tokens["sender"]

    def create_body(self):
        body = {"recipients": [self.recipient], "dst": self.recipient, "subject": "fault test",
                "approverUsernames": list(self.approvers),
                "fileList": {"fileCnt": 1, "totalSize": self.size,
                             "fileList": [{"name": "fault.bin", "size": self.size, "hashScheme": "chunk-merkle-v1"}]}}
        if self.snapshot:
            body["recipientSnapshots"] = [self.snapshot]
        return body

    def create(self):
        body = self.create_body()
        a = self.persist("create", lambda: self.front.api(OUT + "create", body, self.sender()))
        d = a.data()
        self.task = d["taskId"]
        f = d["files"][0]
        self.file = f["fileId"]
        cs = int(f["chunkSize"])
        self.reservation = (d.get("storageReservation") or {}).get("reservationId")
        self.chunks = [self.content[i:i + cs] for i in range(0, self.size, cs)]
        self.chunk_size = cs

    def manifest(self):
        leaves = [{"chunkIdx": i, "chunkLength": len(c), "chunkSha256": hashlib.sha256(c).hexdigest()}
                  for i, c in enumerate(self.chunks)]
        self.persist("manifest", lambda: self.front.api(OUT + "chunk-manifest/batch",
                                                        {"taskId": self.task, "fileId": self.file,
                                                         "chunks": leaves}, self.sender()))

    def chunk_path(self, i):
        return "/file-channel/v1/task-upload/%s/%s/%s/chunk/%06d" % (CORP, self.task, self.file, i)

    def chunk_headers(self):
        h = {"Content-Type": "application/octet-stream"}
        if self.reservation:
            h["X-Vyr-Storage-Reservation"] = self.reservation
        return h

    def put(self, i):
        self.persist("chunk PUT", lambda: self.front.request("PUT", self.chunk_path(i), self.chunks[i],
                                                             self.chunk_headers(), self.sender()))

    def ack(self, i):
        c = self.chunks[i]
        body = {"taskId": self.task, "fileId": self.file, "chunkIdx": i, "chunkLength": len(c),
                "chunkSha256": hashlib.sha256(c).hexdigest()}
        self.persist("acknowledge", lambda: self.front.api(OUT + "acknowledge", body, self.sender()),
                     ok=(200,))

    def commit(self):
        digests = [hashlib.sha256(c).digest() for c in self.chunks]
        body = {"taskId": self.task, "fileId": self.file, "manifestLeafCount": len(self.chunks),
                "merkleRoot": merkle_root(self.size, self.chunk_size, digests)}
        self.persist("manifest commit", lambda: self.front.api(OUT + "chunk-manifest/commit", body, self.sender()))
        self.committed = True

    def upload(self, before_put=None, before_acks=None):
        """create, manifest, PUT + acknowledge of every chunk, commit; the hooks run before the PUT of chunk i
        (before_put(i)) and before the acknowledgements (which then follow all PUTs)."""
        self.create()
        self.manifest()
        if before_acks:
            for i in range(len(self.chunks)):
                if before_put:
                    before_put(i)
                self.put(i)
            before_acks()
            for i in range(len(self.chunks)):
                self.ack(i)
        else:
            for i in range(len(self.chunks)):
                if before_put:
                    before_put(i)
                self.put(i)
                self.ack(i)
        self.commit()

    def view(self):
        a = self.front.api(OUT + "search", {"kw": self.task}, self.sender())
        for row in a.data().get("rows", []) or []:
            if row.get("taskId") == self.task:
                return row
        return {}

    def file_status(self, stack=None):
        rows = (stack or self.stack).db(
            "SELECT tf.status, COALESCE(tf.error_code,'') FROM task_file tf JOIN task t ON t.id=tf.task_pk "
            "WHERE t.task_id=? AND tf.file_id=?", (self.task, self.file))
        return tuple(rows[0]) if rows else ("?", "")

    def task_status(self, stack=None):
        rows = (stack or self.stack).db("SELECT status, COALESCE(error_code,'') FROM task WHERE task_id=?",
                                        (self.task,))
        return tuple(rows[0]) if rows else ("?", "")

    def approve_all(self, stack=None, tokens=None):
        stack = stack or self.stack
        front = Client(stack.front_port)
        for approver in self.approvers:
            tok = (tokens or stack.tokens)[approver]

            def pending():
                a = front.api("/api/v2/approvals/approval-requests/search", {"kw": self.task, "status": "pending"},
                              tok)
                for r in a.data().get("rows", []) or []:
                    if r.get("targetId") == self.task and r.get("requestId"):
                        return r["requestId"]
                return None

            found = [None]

            def probe():
                if self.task_status(stack)[0] in ("F", "E", "C"):
                    return True
                found[0] = pending()
                return found[0] is not None

            if not wait_until(probe, 60, 0.5):
                raise CaseError("no approval request for %s after 60 s (task %s)" % (approver,
                                                                                    self.task_status(stack)))
            if found[0] is None:
                return
            self.persist("approve", lambda: front.api("/api/v2/approvals/approval-requests/approve",
                                                      {"requestId": found[0], "comment": "ok"}, tok))

    def download(self, stack=None, token=None, abort_after=None):
        """The recipient's download with the patience of a client: a retryable refusal is asked again every
        second, a broken transfer is continued with Range. Answers the SHA-256 of what arrived and its length.
        abort_after(received) is called as bytes arrive (the nginx case kills the front from there)."""
        stack = stack or self.stack
        front = Client(stack.front_port)
        tok = token or stack.tokens["recipient"]
        path = "/file-channel/v1/task-download/%s/%s/%s" % (CORP, self.task, self.file)
        got = bytearray()
        deadline = time.monotonic() + self.patience
        while True:
            headers = {"Range": "bytes=%d-" % len(got)} if got else {}

            def sink(piece):
                got.extend(piece)
                if abort_after:
                    abort_after(len(got))

            def on_status(status):
                # A whole answer to a Range request starts again from the first byte.
                if status == 200:
                    got.clear()

            a = self.judge.see("download", front.request("GET", path, b"", headers, tok, sink=sink,
                                                         on_status=on_status), (200, 206))
            if a.status in (200, 206) and len(got) >= self.size:
                return hashlib.sha256(bytes(got)).hexdigest(), len(got)
            if time.monotonic() > deadline:
                return hashlib.sha256(bytes(got)).hexdigest(), len(got)
            time.sleep(1 if a.status not in (200, 206) else 0.1)


class CaseError(Exception):
    pass


def sign_in(stack):
    """The administrator signs in; "sender", "recipient" and "approver" (auditor) are created as try-send.sh
    creates them; every token is kept on the stack."""
    front = Client(stack.front_port)

    def login(user, password):
        a = front.api("/api/public/v2/identity-session/sessions/login", {"username": user, "passwd": password})
        return a.data().get("token"), a

    admin, a = login("admin", stack.password)
    if not admin:
        raise CaseError("the administrator cannot sign in: " + a.short())
    stack.tokens["admin"] = admin
    return admin


def make_user(stack, name, roles=None):
    front = Client(stack.front_port)
    admin = stack.tokens["admin"]
    password = "Ft-9" + secrets.token_urlsafe(15)
    a = front.api("/api/v2/organization-access/users/create",
                  {"id": name, "passwd": password, "displayName": name.capitalize()}, admin)
    if a.status != 200:
        raise CaseError("users/create %s: %s %s" % (name, a.short(), a.body[:200]))
    if roles:
        a = front.api("/api/v2/organization-access/users/set", {"username": name, "roles": roles}, admin)
        if a.status != 200:
            raise CaseError("users/set %s: %s" % (name, a.short()))
    a = front.api("/api/public/v2/identity-session/sessions/login", {"username": name, "passwd": password})
    token = a.data().get("token")
    if not token:
        temporary = "Ft-8" + secrets.token_urlsafe(15)
        front.api("/api/v2/organization-access/users/update", {"id": name, "passwd": temporary}, admin)
        front.api("/api/public/v2/identity-session/password-flows/complete-required-password-change",
                  {"userId": name, "passwd": temporary, "newPasswd": password, "confirmPasswd": password})
        a = front.api("/api/public/v2/identity-session/sessions/login", {"username": name, "passwd": password})
        token = a.data().get("token")
    if not token:
        raise CaseError("%s cannot sign in: %s" % (name, a.short()))
    stack.tokens[name] = token


def local_users(stack):
    sign_in(stack)
    make_user(stack, "sender")
    make_user(stack, "recipient")
    make_user(stack, "approver", ["user", "auditor"])


# --- what the data folder holds ------------------------------------------------------------------------------------

def files_under(root, skip=()):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if not any(p.startswith(s) for s in skip):
                out.append(p)
    return out


def strays_under(root):
    return [p for p in files_under(root) if ".tmp" in os.path.basename(p) or os.path.basename(p).endswith(".part")
            or ".partial" in os.path.basename(p)]


def finalizing(stack):
    """Whether a finalize run holds a file of the node (claimed, not finished); a database that cannot be read
    counts as busy."""
    try:
        return bool(stack.db("SELECT 1 FROM task_file WHERE status='R' AND finished_at IS NULL "
                             "AND finalize_started_at IS NOT NULL LIMIT 1"))
    except sqlite3.Error:
        return True


def wait_idle(stacks, bound=3.0):
    """Until the stacks are idle: no finalize holds a file and nothing under their data folders is a temporary, on
    two looks a quarter of a second apart; at most `bound` seconds. A temporary that outlives that is a stray."""
    def idle():
        return not any(finalizing(st) or strays_under(st.data_root) for st in stacks)

    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if idle():
            time.sleep(0.25)
            if idle():
                return
        time.sleep(0.25)


def plaintext_under(stack, send, root):
    """Files holding the marker and token of the sent file, but the chunks the server has let go (awaiting its
    reclaim pass) and the plain copy a download prepares (plain/prepared/)."""
    released = bool(stack.db(
        "SELECT 1 FROM content_artifact a JOIN task_file tf ON tf.id=a.file_pk JOIN task t ON t.id=tf.task_pk "
        "WHERE t.task_id=? AND a.artifact_type='chunk' AND a.state IN ('reclaimable','deleting') LIMIT 1",
        (send.task,))) if send.task else False
    held = []
    needle = MARKER + send.token
    for p in files_under(root):
        if os.path.basename(p) == ".fault-filler":
            continue
        try:
            with open(p, "rb") as f:
                head = f.read(MIB)
        except OSError:
            continue
        if needle not in head:
            continue
        if os.sep + "plain" + os.sep + "prepared" + os.sep in p:
            continue
        if os.sep + "chunk" + os.sep in p and released:
            continue
        held.append(os.path.relpath(p, root))
    return held


def db_checks(stack):
    with sqlite3.connect(stack.db_path, timeout=30) as c:
        integrity = [r[0] for r in c.execute("PRAGMA integrity_check")]
        foreign = c.execute("PRAGMA foreign_key_check").fetchall()
    return ("ok" if integrity == ["ok"] else "integrity:" + ";".join(integrity[:3])) + \
        ("" if not foreign else " fk:%d" % len(foreign))


# --- cases -------------------------------------------------------------------------------------------------------

class Result:
    def __init__(self, name):
        self.name = name
        self.answer = "-"
        self.view = "-"
        self.ready = None  # seconds from the fault's end
        self.bytes = "-"
        self.strays = 0
        self.plain = 0
        self.db = "-"
        self.findings = []  # "lost: …", "stuck: …", "misleading: …", "late: …", "early: …", "not reached: …", "error: …"
        self.details = []

    def verdict(self):
        kinds = sorted({f.split(":", 1)[0] for f in self.findings})
        return ",".join(kinds) if kinds else "ok"


class Watch:
    """Reads the sender's task every second in the background and keeps each distinct picture (task status,
    stage, error code, storage wait, the file's steps that are not done)."""

    def __init__(self, send, picture=None):
        self.send = send
        self.custom = picture
        self.seen = []
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def picture(self):
        row = self.send.view()
        if not row:
            return None
        parts = [row.get("status", "?") + "/" + str(row.get("stage", ""))]
        if row.get("errorCode"):
            parts.append(str(row["errorCode"]).split(":", 1)[0])
        if row.get("storageBlocked"):
            parts.append("storageBlocked:" + str(row.get("storageBlockCode", "")))
        for f in row.get("fileList", []) or []:
            if f.get("status") == "E" and f.get("errorCode"):
                parts.append("file E " + str(f["errorCode"]).split(":", 1)[0])
            # Whatever names a wait on the file (a reason, since when) shows as it is.
            for k, v in sorted(f.items()):
                if ("wait" in k.lower() or "block" in k.lower()) and v and not isinstance(v, (dict, list)):
                    parts.append("%s=%s" % (k, str(v)[:40]))
            for s in (f.get("securityPipeline") or {}).get("steps", []) or []:
                if s.get("status") == "failed" or (s.get("status") not in ("done",) and s.get("reasonCode")):
                    parts.append("%s %s %s" % (s.get("key"), s.get("status"), s.get("reasonCode") or ""))
        return " ".join(parts)

    def loop(self):
        while not self.stop_event.is_set():
            try:
                p = (self.custom or self.picture)() if self.send.task else None
            except Exception as e:  # noqa: BLE001 - the picture says the read failed
                p = "read failed: %s %s" % (type(e).__name__, e)
            if p and (not self.seen or self.seen[-1] != p):
                self.seen.append(p)
            self.stop_event.wait(1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join(10)

    def failed_pictures(self):
        return [p for p in self.seen if p.startswith("E/") or " failed " in p or "file E " in p]


def wait_ready(send, since, result, limit, stack=None, label="ready"):
    """Waits until the file is through the pipeline ("F"), at most `limit` seconds after `since`; records the
    time, or stuck / lost."""
    stack = stack or send.stack
    deadline = since + limit

    def done():
        return send.file_status(stack)[0] in ("F", "E", "C")

    wait_until(done, max(deadline - time.monotonic(), 0), 0.2)
    status, code = send.file_status(stack)
    took = time.monotonic() - since
    if status == "F":
        result.ready = round(took, 1)
        return True
    if status == "E":
        result.findings.append("lost: the committed file ended E %s (%s)" % (code.split(":", 1)[0], label)
                               if label != "ready" else "lost: the committed file ended E %s" % code.split(":", 1)[0])
    elif label == "before the fault":
        result.findings.append("stuck: the file is still %s %.0f s after its commit, before any fault" % (status,
                                                                                                        took))
    else:
        result.findings.append("stuck: the file is still %s %.0f s after the fault's end" % (status, took))
    return False


def finish(send, result, ready_within, download=True, held=0.0):
    """Approval, the task's end and the recipient's download, with the byte comparison. `held`: the seconds after the
    fault's end the node still refused new files in its recovery; the file's time to ready counts from there."""
    if result.ready is not None and result.ready - held > ready_within:
        result.findings.append("late: ready %.0f s after the fault's end%s (limit %g)" % (
            result.ready, ", %.0f s after the node took writes again" % (result.ready - held) if held else "",
            ready_within))
    if send.file_status()[0] != "F":
        return
    send.approve_all()
    if not wait_until(lambda: send.task_status()[0] in ("F", "E", "C"), 60, 0.5):
        result.findings.append("stuck: the task is still %s 60 s after its approval" % (send.task_status(),))
        return
    if not download:
        return
    sha, n = send.download()
    judge_download(send, sha, n, result)


def health_picture(stack):
    a = Client(stack.front_port).request("GET", "/health")
    return "%s %s" % (a.short(), a.body[:160].decode(errors="replace"))


def loudest_log_line(stack):
    """The server log's most repeated line (digits taken out) and how often it came: a wait that is logged once a
    second instead of at its start and end shows here."""
    counts = {}
    for log_dir in stack.server_log_dirs:
        try:
            with open(os.path.join(log_dir, "zulvas-drogon.log"), "rb") as f:
                for line in f:
                    text = line[24:240].decode(errors="replace")
                    key = " ".join(re.sub(r"0x[0-9a-f]+|[0-9A-Z]{26}|\d+", "#", text).split())
                    counts[key] = counts.get(key, 0) + 1
        except OSError:
            pass
    if not counts:
        return ""
    key = max(counts, key=counts.get)
    return "%dx %s" % (counts[key], key[:140])


def judge_download(send, sha, n, result):
    """The downloaded bytes against the upload: all of them and equal, refused until the client's patience ran
    out (stuck), or different (lost)."""
    result.bytes = "same" if sha == send.sha else "DIFFER(%d/%d)" % (n, send.size)
    if sha == send.sha:
        return
    if n < send.size:
        result.findings.append("stuck: the download had %d of %d bytes when the client's patience (%d s) ran out"
                               % (n, send.size, send.patience))
    else:
        result.findings.append("lost: the download (%d bytes) is not the upload (%d bytes)" % (n, send.size))


def settle_and_check(stack, send, result):
    """Once idle: stray temporaries and plaintext under the data folder, then the database checks with the
    server stopped."""
    wait_idle([stack])
    strays = strays_under(stack.data_root)
    result.strays = len(strays)
    for s in strays[:5]:
        result.findings.append("stray: " + os.path.relpath(s, stack.data_root))
    try:
        # The plain bytes of a file still on its way are where they must be; those of a settled file are not.
        settled = send and send.task and send.file_status()[0] in ("F", "E", "C")
        plain = plaintext_under(stack, send, stack.data_root) if settled else []
    except sqlite3.Error as e:
        plain = []
        result.details.append("plaintext check: %s" % e)
    result.plain = len(plain)
    for p in plain[:5]:
        result.findings.append("plain: " + p)
    result.details.append("the log's most repeated line: " + loudest_log_line(stack))
    stack.stop()
    result.db = db_checks(stack)
    if result.db != "ok":
        result.findings.append("db: " + result.db)
    keep_database(stack)


def keep_database(stack):
    """A copy of the database beside the case's logs: a database volume goes with its loop device."""
    if "db" in stack.volumes:
        kept = os.path.join(stack.var, "db-kept")
        shutil.copytree(stack.db_dir, kept, ignore=shutil.ignore_patterns(".fault-filler", "lost+found"),
                        dirs_exist_ok=True)


MOMENT_SQL = {
    # A file claimed by a finalize run: merging and hashing (before its scan and encryption), encrypting, or
    # encrypted and not committed yet.
    "merge": "tf.stage<>'E' AND NOT EXISTS(SELECT 1 FROM antivirus_scan_record r WHERE r.file_pk=tf.id)",
    "encryption": "tf.stage='E' AND NOT EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id "
                  "AND c.cipher_rel_path<>'')",
    "commit": "tf.stage='E' AND EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id "
              "AND c.cipher_rel_path<>'')",
}


def file_dir(stack, send):
    import glob
    found = glob.glob(os.path.join(stack.data_root, "task", "*", "*", send.task, send.file))
    return found[0] if found else None


def moment_on_disk(stack, send, moment):
    """The moment as the data folder shows it: the merged file being written (no cipher yet), the cipher being
    written (its temporary), or the cipher in place before the file is ready."""
    d = file_dir(stack, send)
    if not d:
        return False
    try:
        names = os.listdir(d)
        cipher = os.listdir(os.path.join(d, "cipher")) if "cipher" in names else []
    except OSError:
        return False
    if moment == "merge":
        return not cipher and any(n.startswith("final") for n in names)
    if moment == "encryption":
        return any(n.startswith("final.yvok.") and n.endswith(".tmp") for n in cipher)
    return "final.yvok" in cipher


def step_to_moment(stack, send, seen, seconds=60):
    """Lets the server run in slices of half a millisecond (SIGSTOP / SIGCONT of its processes) until `seen()` says
    the file's finalize is at the moment and the file is not ready yet; answers True with the server stopped
    there, False (the server running) when that moment passed unseen. A merge or an encryption of a few MiB, and the
    step from the cipher's rename to the commit, last milliseconds: a watcher polling beside a running server misses
    them whenever the machine is busy, one that holds the server still between its looks does not."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        stack.server.freeze()
        if send.file_status()[0] in ("F", "E", "C"):
            break
        if seen():
            return True
        stack.server.send_signal(signal.SIGCONT)
        time.sleep(0.0005)
    stack.server.send_signal(signal.SIGCONT)
    return False


def step_to_commit(stack, send, seconds=60):
    """Waits for the encryption, then steps the server (step_to_moment) until the cipher is in place and the file
    not ready yet; answers True with the server stopped there, False (the server running) when that moment passed
    unseen."""
    if not wait_until(lambda: moment_on_disk(stack, send, "encryption") or moment_on_disk(stack, send, "commit")
                      or send.file_status()[0] != "R", seconds, 0.001):
        return False
    return step_to_moment(stack, send, lambda: moment_on_disk(stack, send, "commit"), seconds)


def at_moment(stack, send, moment):
    if moment_on_disk(stack, send, moment):
        return True
    sql = ("SELECT 1 FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE t.task_id=? AND tf.file_id=? "
           "AND tf.status='R' AND tf.finished_at IS NULL AND tf.finalize_started_at IS NOT NULL AND " +
           MOMENT_SQL[moment])
    try:
        return bool(stack.db(sql, (send.task, send.file)))
    except sqlite3.Error:
        return False


class RecoveryWatch:
    """The storage control's state file (storage-control-state.json), read a few times a second while a case runs, for
    the volume mounted at `folder`: whether it was seen in recovery while short of room (at or below its stop line).
    Such a volume must stay in recovery for the whole hold after its room came back."""

    def __init__(self, stack, folder):
        self.path, self.folder = stack.control_state_path, folder
        self.short_in_recovery = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def entry(self):
        try:
            with open(self.path) as f:
                volumes = json.load(f).get("volumes", {})
        except (OSError, ValueError):
            return None
        for v in volumes.values():
            roots = v.get("rootPaths") or [v.get("rootPath", "")]
            if any(r == self.folder or r.startswith(self.folder + "/") for r in roots):
                return v
        return None

    def look(self):
        v = self.entry()
        if v is None:
            return
        if v.get("state") == "recovery_only" and v.get("bytesAvailable", 0) <= v.get("stopLineBytes", 0):
            self.short_in_recovery = True

    def run(self):
        while not self.done.wait(0.2):
            self.look()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.look()

    def judge(self, held, result):
        """`held`: the seconds after the fault's end until the client's last refused retry of its create (0 for none).
        A volume seen short of room in recovery refuses new files for the whole hold after its room came back
        (counted in the server's whole seconds from its first probe after that); with the client's retry once a
        second, its last refusal comes at most two seconds before the hold's end. Sooner, it took them early."""
        if not self.short_in_recovery:
            return
        result.details.append("the volume was in recovery short of room; the node took new files again %.1f s after "
                              "the fault's end (hold %d s)" % (held, VOLUME_RECOVERY_HOLD))
        if held < VOLUME_RECOVERY_HOLD - 2:
            result.findings.append("early: the node took new files %.1f s after the fault's end, while the volume "
                                   "that ran out should still have held them back for its %d s" % (
                                       held, VOLUME_RECOVERY_HOLD))


class DiskCase:
    """The volume of `role` (data or db) filled at `moment` and freed `hold` seconds later."""

    def __init__(self, role, moment, size_mib):
        self.role, self.moment, self.size = role, moment, size_mib * MIB
        self.name = "%s-%s" % (role, moment)
        self.long = False
        self.group = "disk"
        what = {"data": "the data folder", "db": "the database folder"}[role]
        self.description = {
            "create": "%s full before the create" % what,
            "chunk": "%s full (1 MiB left) before the third chunk PUT" % what,
            "ack": "%s full after the chunk PUTs, before the acknowledgements and the manifest commit" % what,
            "merge": "%s filled while the finalize merges and hashes" % what,
            "encryption": "%s filled while the finalize encrypts" % what,
            "commit": "%s filled between the encryption and the finalize commit" % what,
            "download": "%s full when the recipient asks for the download (its plain copy)" % what,
            "archive": "%s full when the approval starts the archive copy" % what,
        }[moment]

    def run(self, ctx, result):
        patch = None
        # 300 MiB of data volume, as the first runs had it, 128 MiB for the database.
        volumes = [("data", 300)] if self.role == "data" else [("db", 128)]
        if self.moment == "archive":
            if self.role == "data":
                # The archive copies on the data volume beside the data folder, as a one-disk node has them (the
                # admission reserves room for both, hence the larger volume).
                volumes = [("vol", 512)]

            def patch(config, stack):
                if self.role == "data":
                    stack.data_root = os.path.join(stack.var, "vol", "data")
                    stack.archive_root = os.path.join(stack.var, "vol", "archive")
                    config["dataRoot"] = stack.data_root
                config.setdefault("archive", {})["rootDir"] = stack.archive_root
                for d in (stack.data_root, stack.archive_root):
                    os.makedirs(d, exist_ok=True)
        stack = ctx.stack(volumes=volumes, patch=patch)
        vol = stack.volumes.get(self.role) or stack.volumes["vol"]
        judge = Judge([ctx.work, stack.var])
        local_users(stack)
        if self.moment == "archive":
            a = Client(stack.front_port).api("/api/v2/files/archive-policies/update",
                                             {"enabled": True, "archiveLocalSends": True}, stack.tokens["admin"])
            if a.status != 200:
                raise CaseError("archive-policies/update: %s %s" % (a.short(), a.body[:200]))
        send = Send(stack, judge, self.size)
        fault = {"start": None, "end": None}
        # A volume that ran out of room itself keeps refusing new files for its hold above the recovery line
        # after the fault's end: those refusals are its recovery, not a contradiction.
        judge.grace = VOLUME_RECOVERY_HOLD + VOLUME_RECOVERY_SLACK

        def begin(leave=0):
            left = vol.fill(leave)
            fault["start"] = time.monotonic()
            judge.fault = "disk"
            result.details.append("filled %s: %d bytes left" % (self.role, left))
            threading.Timer(2, lambda: result.details.append("health 2 s into the fault: " +
                                                             health_picture(stack))).start()

        def end():
            vol.unfill()
            fault["end"] = time.monotonic()
            judge.end_fault()

        def end_later():
            threading.Timer(ctx.hold, end).start()

        with Watch(send) as watch, RecoveryWatch(stack, vol.path) as recovery:
            if self.moment == "create":
                begin()
                end_later()
                send.upload()
            elif self.moment == "chunk":
                def before_put(i):
                    if i == 2:
                        # On the data volume nginx's write of the chunk runs out in the middle of its body.
                        begin(MIB if self.role == "data" else 0)
                        end_later()
                send.upload(before_put=before_put)
            elif self.moment == "ack":
                def before_acks():
                    begin()
                    end_later()
                send.upload(before_acks=before_acks)
            elif self.moment == "commit":
                send.upload()
                # The cipher's rename and the commit follow each other within milliseconds: the server is run in
                # slices of half a millisecond from the encryption on and held still once the cipher is in place,
                # while the volume fills.
                held = step_to_commit(stack, send)
                if not held:
                    result.findings.append("not reached: the finalize was never held between its cipher and its "
                                           "commit (file %s)" % (send.file_status(),))
                try:
                    begin()
                finally:
                    stack.server.send_signal(signal.SIGCONT)
                time.sleep(ctx.hold)
                end()
            elif self.moment in MOMENT_SQL:
                send.upload()
                # The server is held still at the moment while the volume fills, as for the commit above.
                if not step_to_moment(stack, send, lambda: at_moment(stack, send, self.moment) and
                                      send.file_status()[0] == "R", 30):
                    result.findings.append("not reached: the finalize was never seen at its %s (file %s)"
                                           % (self.moment, send.file_status()))
                try:
                    begin()
                finally:
                    stack.server.send_signal(signal.SIGCONT)
                time.sleep(ctx.hold)
                end()
            elif self.moment in ("download", "archive") and not self.before_the_fault(ctx, send, result):
                pass
            elif self.moment == "download":
                send.approve_all()
                if not wait_until(lambda: send.task_status()[0] in ("F", "E", "C"), 60, 0.5):
                    result.findings.append("stuck: the task is still %s 60 s after its approval, before the fault"
                                           % (send.task_status(),))
                begin()
                end_later()
                sha, n = send.download()
                # Downloaded while the disk was still full: ready without waiting for the space.
                result.ready = round(time.monotonic() - fault["end"], 1) if fault["end"] else 0.0
                judge_download(send, sha, n, result)
                if sha == send.sha and result.ready is not None and result.ready > ctx.ready_within:
                    result.findings.append("late: downloaded %.0f s after the fault's end" % result.ready)
            elif self.moment == "archive":
                begin()
                end_later()
                send.approve_all()
                self.wait_archive(ctx, stack, send, fault, result)
            if self.moment not in ("download", "archive"):
                wait_until(lambda: fault["end"] is not None, ctx.hold + 5, 0.1)
                # A volume that ran out itself holds new files back for its hold after the fault's end (the judge
                # finds a refusal later than that misleading): the file's time is counted from the node's last
                # refusal, when it took writes again.
                wait_ready(send, fault["end"] or time.monotonic(), result,
                           ctx.ready_limit + VOLUME_RECOVERY_HOLD + VOLUME_RECOVERY_SLACK)
                held = 0.0
                if fault["end"] and judge.last_storage_refusal and judge.last_storage_refusal > fault["end"]:
                    held = round(judge.last_storage_refusal - fault["end"], 1)
                    result.details.append("the node refused new files until %.1f s after the fault's end" % held)
                if "create" in judge.refused_in_fault:
                    # The create of a new file, refused while the disk was full and tried again every second. The
                    # hold is the node's: with two servers, the one that did not see the volume run short holds
                    # the create back as long as the one that did.
                    recovery.judge(held, result)
                finish(send, result, ctx.ready_within, held=held)
            result.view = " > ".join(watch.seen[-6:]) or "-"
            for p in watch.failed_pictures():
                if send.committed:
                    result.findings.append("misleading: the task read showed %r for a passing full disk" % p)
                    break
        result.answer = judge.first_refusals()
        result.findings += ["misleading: " + m for m in judge.misleading[:5]]
        result.findings += ["unsafe: " + m for m in judge.unsafe[:3]]
        settle_and_check(stack, send, result)

    @staticmethod
    def before_the_fault(ctx, send, result):
        """The upload and the pipeline without a fault; whether the file became ready (the case's moment comes
        after that)."""
        send.upload()
        if wait_ready(send, time.monotonic(), result, ctx.ready_limit, label="before the fault"):
            result.ready = None
            return True
        result.findings.append("not reached: the file was not ready before the fault")
        return False

    def wait_archive(self, ctx, stack, send, fault, result):
        def state():
            rows = stack.db("SELECT status, COALESCE(error_code,''), archive_id FROM file_archive_record "
                            "WHERE task_id=? AND file_id=?", (send.task, send.file))
            return tuple(rows[0]) if rows else ("none", "", "")

        wait_until(lambda: fault["end"] is not None, ctx.hold + 5, 0.1)
        wait_until(lambda: state()[0] in ("success", "skipped"), ctx.ready_limit, 0.5)
        status, code, archive_id = state()
        result.details.append("archive record %s %s" % (status, code))
        if status == "success":
            plain = plaintext_under(stack, send, stack.archive_root)
            result.details.append("the archive copy holds the plain bytes (%d files under the archive root)"
                                  % len(plain) if plain else "the archive copy holds no plain bytes")
            result.ready = round(time.monotonic() - fault["end"], 1)
            if result.ready > ctx.ready_within:
                result.findings.append("late: archived %.0f s after the fault's end" % result.ready)
            got = bytearray()
            a = send.judge.see("archive download", Client(stack.front_port).request(
                "GET", "/api/v2/files/archive-records/download/" + archive_id, b"", {}, stack.tokens["admin"],
                sink=got.extend), (200,))
            ok = a.status == 200 and hashlib.sha256(bytes(got)).hexdigest() == send.sha
            result.bytes = "same" if ok else "DIFFER(%s, %d bytes)" % (a.short(), len(got))
            if not ok:
                result.findings.append("lost: the archive copy does not download as the upload")
        elif status == "failed":
            result.findings.append("lost: the archive record ended failed %s" % code.split(":", 1)[0])
        else:
            result.findings.append("stuck: the archive record is %s %.0f s after the fault's end" %
                                   (status, time.monotonic() - fault["end"]))


# A scan that found clamd gone is tried again after pauses doubling from 5 s up to antivirus.scanRetryMaxDelaySec (a
# minute by default), so the default's third pause (20 s) ends up to 15 s after clamd is back. The scanner cases cap
# the pause at its floor of 5 s: the file then comes through within 5 s of clamd's return, and the outage still
# spends fewer of the file's tries (antivirus.scanRetryAttempts, 10) than it has, as it does by default.
SCAN_RETRY_MAX_DELAY = 5


def scan_retry_patch(config, stack):
    config.setdefault("antivirus", {})["scanRetryMaxDelaySec"] = SCAN_RETRY_MAX_DELAY


class ClamdCase:
    def __init__(self, moment):
        self.moment = moment
        self.name = "clamd-" + moment
        self.long = False
        self.group = "clamd"
        self.description = {"scan": "clamd killed while it scans the file, started again 20 s later",
                            "commit": "clamd down when the manifest is committed, started again 20 s later"}[moment]

    def run(self, ctx, result):
        stack = ctx.stack(patch=scan_retry_patch)
        judge = Judge([ctx.work, stack.var])
        local_users(stack)
        send = Send(stack, judge, 48 * MIB)
        down = 20
        with Watch(send) as watch:
            if self.moment == "scan":
                stack.relay.hold()
                send.upload()
                if not stack.relay.held.wait(120):
                    result.findings.append("not reached: no scan reached clamd in 120 s (file %s)"
                                           % (send.file_status(),))
            else:
                send.create()
                send.manifest()
                for i in range(len(send.chunks)):
                    send.put(i)
                    send.ack(i)
            stack.clamd.proc.kill()
            stack.relay.close()
            judge.fault = "clamd"
            if self.moment == "commit":
                send.commit()
            time.sleep(down)
            stack.clamd.start()
            stack.relay.open()
            judge.end_fault()
            end = time.monotonic()
            wait_ready(send, end, result, ctx.ready_limit)
            finish(send, result, ctx.ready_within)
            result.view = " > ".join(watch.seen[-6:]) or "-"
            for p in watch.failed_pictures():
                result.findings.append("misleading: the task read showed %r for a passing scanner outage" % p)
                break
        result.answer = judge.first_refusals()
        result.findings += ["misleading: " + m for m in judge.misleading[:5]]
        result.findings += ["unsafe: " + m for m in judge.unsafe[:3]]
        settle_and_check(stack, send, result)


class NginxCase:
    def __init__(self, moment):
        self.moment = moment
        self.name = "nginx-" + moment
        self.long = False
        self.group = "nginx"
        self.description = {"put": "nginx killed in the middle of a chunk PUT, started again 5 s later",
                            "download": "nginx killed in the middle of the download, started again 5 s later; "
                                        "the rest fetched with Range"}[self.moment]

    def run(self, ctx, result):
        stack = ctx.stack()
        judge = Judge([ctx.work, stack.var])
        local_users(stack)
        send = Send(stack, judge, 24 * MIB)
        state = {"end": None}

        def kill_front():
            judge.fault = "nginx"
            stack.nginx.kill()

            def back():
                stack.start_nginx()
                state["end"] = time.monotonic()
                judge.end_fault()
            threading.Timer(5, back).start()

        with Watch(send) as watch:
            if self.moment == "put":
                send.create()
                send.manifest()
                for i in range(len(send.chunks)):
                    if i == 2:
                        def slow_body(chunk=send.chunks[i]):
                            yield chunk[:MIB]
                            time.sleep(0.3)
                            kill_front()
                            time.sleep(0.5)
                            yield chunk[MIB:]
                        a = judge.see("chunk PUT (nginx killed)", send.front.request(
                            "PUT", send.chunk_path(i), b"", dict(send.chunk_headers(),
                                                                 **{"Content-Length": str(len(send.chunks[i]))}),
                            send.sender(), body_iter=slow_body()))
                        result.details.append("the interrupted PUT: " + a.short())
                        wait_until(lambda: state["end"] is not None, 30, 0.1)
                    send.put(i)
                    send.ack(i)
                send.commit()
                wait_ready(send, state["end"], result, ctx.ready_limit)
                finish(send, result, ctx.ready_within)
            else:
                send.upload()
                wait_ready(send, time.monotonic(), result, 120, label="before the fault")
                send.approve_all()
                wait_until(lambda: send.task_status()[0] in ("F", "E", "C"), 60, 0.5)
                fired = [False]

                def abort_after(received):
                    if not fired[0] and received >= 2 * MIB:
                        fired[0] = True
                        kill_front()
                sha, n = send.download(abort_after=abort_after)
                if not fired[0]:
                    result.findings.append("not reached: the download ended before nginx was killed")
                result.ready = round(time.monotonic() - state["end"], 1) if state["end"] else None
                judge_download(send, sha, n, result)
            result.view = " > ".join(watch.seen[-6:]) or "-"
            for p in watch.failed_pictures():
                result.findings.append("misleading: the task read showed %r" % p)
                break
        result.answer = judge.first_refusals()
        result.findings += ["misleading: " + m for m in judge.misleading[:5]]
        result.findings += ["unsafe: " + m for m in judge.unsafe[:3]]
        settle_and_check(stack, send, result)


class BusyCase:
    """Contention: 64 clients (16 senders, 4 each) loop create, manifest, chunk PUT, acknowledgement and commit of a
    64 KiB file for `seconds`, beside an administrator looping the audit export, the directory export and the
    content clean-up. Afterwards every commit answer is held against the database: an answer that disagrees
    (refused but committed, or 200 but not committed) is misleading, and so is any answer saying "database is
    locked"."""

    def __init__(self, seconds=60):
        self.seconds = seconds
        self.name = "busy-load"
        self.long = False
        self.group = "busy"
        self.description = ("64 clients loop the upload road of a 64 KiB file for %d s beside an administrator "
                            "looping exports and the content clean-up; commit answers against the database" % seconds)

    def run(self, ctx, result):
        stack = ctx.stack()
        sign_in(stack)
        senders = ["sender%02d" % i for i in range(16)]
        for name in senders + ["recipient"]:
            make_user(stack, name)
        make_user(stack, "approver", ["user", "auditor"])
        admin = stack.tokens["admin"]
        front = Client(stack.front_port)
        # Room for every reservation of the run: the quota is not what this case is about.
        front.api("/api/v2/files/storage-policy/update", {"storageQuotaBytes": 1 << 40}, admin)
        stop = threading.Event()
        lock = threading.Lock()
        commits = []  # (taskId, fileId, status, code)
        tally = {"answers": 0, "locked": 0, "5xx": 0, "refusals": {}}

        def note(step, a):
            with lock:
                tally["answers"] += 1
                if b"database is locked" in a.body or "database is locked" in json.dumps(a.headers):
                    tally["locked"] += 1
                if a.status >= 500 or a.status == 0:
                    tally["5xx"] += 1
                if a.status not in (200, 201, 204):
                    key = "%s %s" % (step, a.short())
                    tally["refusals"][key] = tally["refusals"].get(key, 0) + 1
            return a

        def client(k):
            token = stack.tokens[senders[k % len(senders)]]
            c = Client(stack.front_port)
            while not stop.is_set():
                tok = secrets.token_hex(TOKEN_LEN // 2).encode()
                content = content_for(64 * 1024, tok, tok)
                digest = hashlib.sha256(content).hexdigest()
                a = note("create", c.api(OUT + "create", {
                    "recipients": ["recipient"], "dst": "recipient", "subject": "busy", "approverUsernames":
                        ["approver"], "fileList": {"fileCnt": 1, "totalSize": len(content), "fileList": [
                            {"name": "busy.bin", "size": len(content), "hashScheme": "chunk-merkle-v1"}]}}, token))
                if a.status != 200:
                    time.sleep(0.2)
                    continue
                task, file_id = a.data()["taskId"], a.data()["files"][0]["fileId"]
                chunk_size = int(a.data()["files"][0]["chunkSize"])
                res = (a.data().get("storageReservation") or {}).get("reservationId")
                leaf = {"chunkIdx": 0, "chunkLength": len(content), "chunkSha256": digest}
                if note("manifest", c.api(OUT + "chunk-manifest/batch", {"taskId": task, "fileId": file_id,
                                                                          "chunks": [leaf]}, token)).status != 200:
                    continue
                h = {"Content-Type": "application/octet-stream"}
                if res:
                    h["X-Vyr-Storage-Reservation"] = res
                if note("chunk PUT", c.request("PUT", "/file-channel/v1/task-upload/%s/%s/%s/chunk/000000" % (
                        CORP, task, file_id), content, h, token)).status not in (200, 201, 204):
                    continue
                if note("acknowledge", c.api(OUT + "acknowledge", dict(leaf, taskId=task, fileId=file_id),
                                             token)).status != 200:
                    continue
                a = note("commit", c.api(OUT + "chunk-manifest/commit", {
                    "taskId": task, "fileId": file_id, "manifestLeafCount": 1,
                    "merkleRoot": merkle_root(len(content), chunk_size, [bytes.fromhex(digest)])}, token))
                with lock:
                    commits.append((task, file_id, a.status, a.short()))

        def administrator():
            c = Client(stack.front_port)
            while not stop.is_set():
                note("admin audit export", c.api("/api/v2/audit-reporting/export-jobs/export-audit-export", {},
                                                 admin))
                note("admin directory export", c.api("/api/v2/contacts-groups/directory-import-export/export", {},
                                                     admin))
                plan = note("admin clean-up plan", c.api("/api/v2/files/content-cleanup/dry-run", {}, admin)).data()
                plan_id = plan.get("planId") or (plan.get("plan") or {}).get("planId")
                if plan_id:
                    note("admin clean-up", c.api("/api/v2/files/content-cleanup/execute",
                                                 {"planId": plan_id, "confirmation": CLEANUP_CONFIRMATION}, admin))

        threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(64)]
        threads.append(threading.Thread(target=administrator, daemon=True))
        for t in threads:
            t.start()
        time.sleep(self.seconds)
        stop.set()
        for t in threads:
            t.join(180)
        time.sleep(2)
        states = {(t, f): m for t, f, m in stack.db(
            "SELECT t.task_id, tf.file_id, tf.manifest_state FROM task_file tf JOIN task t ON t.id=tf.task_pk")}
        disagree = []
        for task, file_id, status, short in commits:
            done = states.get((task, file_id)) in ("committed", "verified")
            if (status == 200) != done:
                disagree.append("%s/%s answered %s, manifest %s" % (task, file_id, short,
                                                                   states.get((task, file_id))))
        ok = sum(1 for c in commits if c[2] == 200)
        result.answer = "%d commits, %d refused" % (len(commits), len(commits) - ok)
        result.details.append("answers %d, 5xx or none %d, 'database is locked' %d; refusals %s" % (
            tally["answers"], tally["5xx"], tally["locked"],
            ", ".join("%s x%d" % kv for kv in sorted(tally["refusals"].items(), key=lambda kv: -kv[1])[:8])))
        if disagree:
            result.findings.append("misleading: %d of %d commit answers disagree with the database (%s)"
                                   % (len(disagree), len(commits), disagree[0]))
        if tally["locked"]:
            result.findings.append("misleading: %d answers say database is locked" % tally["locked"])
        if not commits:
            result.findings.append("not reached: no commit was answered")
        result.details.append("the log's most repeated line: " + loudest_log_line(stack))
        stack.stop()
        result.db = db_checks(stack)
        if result.db != "ok":
            result.findings.append("db: " + result.db)


# --- two nodes -----------------------------------------------------------------------------------------------------

def make_pki(pki, node_ids):
    """The small node authority of scripts/run-two-nodes.sh: a CA with a CRL and per node a certificate (CN and
    SAN DNS = the node id, SAN IP 127.0.0.1 and 127.0.0.2, serverAuth and clientAuth) and its identity bundle."""
    auth = os.path.join(pki, "authority")
    os.makedirs(os.path.join(auth, "newcerts"))
    open(os.path.join(auth, "index.txt"), "w").close()
    for n in ("serial", "crlnumber"):
        with open(os.path.join(auth, n), "w") as f:
            f.write("1000\n")
    cnf = os.path.join(auth, "openssl.cnf")
    with open(cnf, "w") as f:
        f.write("[ ca ]\ndefault_ca = authority\n[ authority ]\ndir = %s\ndatabase = $dir/index.txt\n"
                "new_certs_dir = $dir/newcerts\ncertificate = %s/ca.pem\nprivate_key = %s/ca.key\n"
                "serial = $dir/serial\ncrlnumber = $dir/crlnumber\ndefault_md = sha256\ndefault_days = 825\n"
                "default_crl_days = 365\npolicy = any_name\nunique_subject = no\ncopy_extensions = none\n"
                "[ any_name ]\ncommonName = supplied\n[ node ]\nbasicConstraints = CA:FALSE\n"
                "keyUsage = digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth, clientAuth\n"
                "subjectAltName = $ENV::ZULVAS_NODE_SAN\n" % (auth, pki, pki))
    env = dict(os.environ, ZULVAS_NODE_SAN="DNS:unused")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         pki + "/ca.key", "-out", pki + "/ca.pem", "-days", "825", "-subj", "/CN=zulvas fault test authority",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "ca", "-batch", "-config", cnf, "-gencrl", "-out", pki + "/ca.crl"], env=env)
    for nid in node_ids:
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "%s/%s.key" % (pki, nid), "-out", "%s/%s.csr" % (pki, nid), "-subj", "/CN=" + nid])
        run(["openssl", "ca", "-batch", "-notext", "-rand_serial", "-config", cnf, "-extensions", "node", "-in",
             "%s/%s.csr" % (pki, nid), "-out", "%s/%s.pem" % (pki, nid)],
            env=dict(os.environ, ZULVAS_NODE_SAN="DNS:%s,IP:127.0.0.1,IP:127.0.0.2" % nid))
        with open("%s/%s-bundle.pem" % (pki, nid), "w") as out:
            for part in ("%s/%s.pem" % (pki, nid), pki + "/ca.pem", pki + "/ca.crl"):
                with open(part) as f:
                    out.write(f.read())
        os.chmod("%s/%s.key" % (pki, nid), 0o600)


# The two-node stack's waits, shorter than a production node's so that a case spends its time on the fault and not
# on the timers that notice it: a chunk pull gives a silent sender up after PULL_SILENCE seconds (a minute by
# default) and is tried again every PULL_RETRY seconds while it waits for the sender; a server beats every
# HEARTBEAT seconds and one that has not for INSTANCE_TIMEOUT is ended by the others (the least the server takes is
# three beats).
PULL_SILENCE = 10
PULL_RETRY = 2
HEARTBEAT = 2
INSTANCE_TIMEOUT = 10
# node-a's node front paces each chunk pull at this rate (nginx's limit_rate): 12 chunks of 4 MiB take about 13 s,
# so that the pull is still running when a fault hits it after the third.
CHUNK_RATE = "4m"


def node_patch(pki, node_port):
    """The configuration run-two-nodes.sh gives each node: mutual TLS under managed peer trust, storage admission
    on, and its pull poll; with the pull's and the heartbeat's waits above."""
    def patch(config, stack):
        tls = os.path.join(stack.var, "tls")
        os.makedirs(tls, mode=0o700, exist_ok=True)
        shutil.copy(pki + "/ca.pem", tls + "/trusted-ca.pem")
        shutil.copy(pki + "/ca.crl", tls + "/peers.crl")
        with open(tls + "/peer-state.json", "w") as f:
            f.write('{"schema":1,"updatedAt":1,"peers":[]}\n')
        ngx = os.path.join(stack.var, "nginx")
        with open(tls + "/apply.sh", "w") as f:
            f.write("#!/bin/sh\npid=$(cat '%s/nginx.pid' 2>/dev/null) || exit 0\nkill -0 \"$pid\" 2>/dev/null || "
                    "exit 0\nexec nginx -q -s reload -p '%s/' -c '%s/nginx.conf'\n" % (ngx, ngx, ngx))
        os.chmod(tls + "/apply.sh", 0o700)
        nid = stack.node_id
        config["nodeAuth"] = {
            "mode": "mtls", "clientCertificatePath": "%s/%s.pem" % (pki, nid),
            "clientPrivateKeyPath": "%s/%s.key" % (pki, nid), "nodeListenerHost": "127.0.0.1",
            "nodeListenerPort": node_port, "trustedProxyIps": ["127.0.0.1"],
            "allowedPrivatePeerAddresses": ["127.0.0.1"], "peerAuthorizationSource": "managedState",
            "trustedCaPath": tls + "/trusted-ca.pem", "clientCrlPath": tls + "/peers.crl",
            "peerStatePath": tls + "/peer-state.json", "localCaPath": pki + "/ca.pem", "localCrlPath": pki + "/ca.crl",
            "identityBundlePath": "%s/%s-bundle.pem" % (pki, nid), "applyProgram": tls + "/apply.sh"}
        config.setdefault("storage", {})["admissionEnabled"] = True
        config.setdefault("xfer", {}).update({"pollIntervalMs": 500, "retryDelaySec": PULL_RETRY,
                                              "pullSilenceSec": PULL_SILENCE})
        config.setdefault("cluster", {}).update({"heartbeatSec": HEARTBEAT, "instanceTimeoutSec": INSTANCE_TIMEOUT})
    return patch


class PeerCase:
    """node-a sends to recipient@node-b; while node-b pulls the chunks (3 of 12 pulled; node-a's node front paces
    each pull at CHUNK_RATE so that the pull lasts), the fault hits node-a."""

    def __init__(self, fault, seconds=0, long=False):
        self.fault, self.seconds, self.long = fault, seconds, long
        self.name = "peer-" + fault + ("-%ds" % seconds if fault == "cut" else "")
        self.group = "peer"
        self.description = {
            "kill": "the sender's server killed during the pull, started again 5 s later",
            "freeze": "the sender's server frozen (SIGSTOP) during the pull until the receiver gave a pull of it up "
                      "(with two servers: until the other ended its instance)",
            "cut": "nftables drops the sender's node-front port for %d s during the pull" % seconds,
        }[fault]

    @staticmethod
    def restart_ended(stack, result):
        """After the freeze of a node's first server: the others marked it ended while it stood still, so once it
        runs again it must exit (code 75) without writing on; it is then started afresh, as its supervisor
        would."""
        frozen = stack.servers[0]
        if wait_until(lambda: not frozen.alive(), 60, 0.2):
            result.details.append("the frozen server exited with %s once it ran again" % frozen.p.returncode)
            if frozen.p.returncode != 75:
                result.findings.append("error: the frozen server exited with %s, not 75 (its instance ended)"
                                       % frozen.p.returncode)
        else:
            result.findings.append("unsafe: the frozen server still runs 60 s after it was let go, although the "
                                   "other server ended its instance")
            frozen.kill()
        stack.start_server(only=0)

    @staticmethod
    def pull_given_up(b, send, since):
        """Whether node-b recorded a failed pull of the file's task at `since` (epoch seconds) or later."""
        try:
            rows = b.db("SELECT MAX(d.last_error_at) FROM xfer_diagnostic d JOIN task t ON t.id=d.task_pk "
                        "WHERE t.task_id=? AND COALESCE(d.last_error_code,'')<>''", (send.task,))
        except sqlite3.Error:
            return False
        return bool(rows) and rows[0][0] is not None and rows[0][0] >= since

    @staticmethod
    def instance_ended(a, server):
        """Whether node-a's database holds the instance of `server` (a process of its own) as ended."""
        try:
            rows = a.db("SELECT COUNT(*) FROM server_instance WHERE pid=? AND ended_at IS NOT NULL",
                        (server.p.pid,))
        except sqlite3.Error:
            return False
        return bool(rows) and rows[0][0] > 0

    def run(self, ctx, result):
        if not ctx.inside_namespace:
            return run_in_namespace(ctx, self, result)
        pki = os.path.join(ctx.case_dir, "pki")
        os.makedirs(pki)
        make_pki(pki, ("node-a", "node-b"))
        ports = {"node-a": free_port(), "node-b": free_port()}
        stacks = {}
        for nid in ("node-b", "node-a"):
            st = Stack(ctx.case_dir, ctx.build, nid, nid, patch=node_patch(pki, ports[nid]), servers=ctx.servers)
            st.node_port = ports[nid]
            values = {"NODE_LISTEN": "127.0.0.1:%d" % st.node_port, "NODE_SERVER": "127.0.0.2:%d" % st.server_port,
                      "NODE_CERTIFICATE": "%s/%s.pem" % (pki, nid), "NODE_CERTIFICATE_KEY": "%s/%s.key" % (pki, nid),
                      "NODE_CLIENT_CA": st.var + "/tls/trusted-ca.pem", "NODE_CRL": st.var + "/tls/peers.crl",
                      "DATA_ROOT": st.data_root}
            sections = ["PEER_CHUNKS", "CRL"]
            if len(st.server_ports) > 1:
                values["MORE_NODE_SERVERS"] = " ".join("server 127.0.0.2:%d;" % p for p in st.server_ports[1:])
                sections.append("MORE_NODE_SERVERS")
            if nid == "node-a":
                values["CHUNK_RATE"] = CHUNK_RATE
                sections.append("CHUNK_RATE")
            st.node_site = render("zulvas-node.conf.template", values, sections)
            st.start()
            CLEANUP.push(nid + " stack", st.stop)
            stacks[nid] = st
        a, b = stacks["node-a"], stacks["node-b"]
        for st in (a, b):
            sign_in(st)
        for st, peer in ((a, b), (b, a)):
            with open("%s/%s-bundle.pem" % (pki, peer.node_id)) as f:
                pem = f.read()
            ans = Client(st.front_port).api("/api/v2/nodes-routing/nodes/create",
                                            {"id": peer.node_id, "addr": "https://127.0.0.1:%d" % peer.node_port,
                                             "tlsCertificatePem": pem, "enabled": True}, st.tokens["admin"])
            if not ans.data().get("routeReady"):
                raise CaseError("%s did not take %s as a ready peer: %s %s" % (st.node_id, peer.node_id,
                                                                               ans.short(), ans.body[:300]))
        make_user(b, "recipient")
        make_user(a, "sender")
        make_user(a, "carol", ["user", "auditor"])
        make_user(a, "dave", ["user", "auditor"])
        judge = Judge([ctx.work, a.var, b.var])
        send = Send(a, judge, 12 * CHUNK, recipient="recipient@node-b", approvers=("carol", "dave"),
                    snapshot={"username": "recipient", "dstNode": "node-b", "displayText": "Recipient",
                              "department": "", "title": ""})

        def b_file():
            try:
                rows = b.db("SELECT tf.status, tf.chunk_fin_cnt, tf.chunk_cnt, t.status, COALESCE(t.error_code,''), "
                            "COALESCE(t.retry_count,0) FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                            "WHERE t.task_id=?", (send.task,))
            except sqlite3.Error:
                return None
            return rows[0] if rows else None

        def pictures():
            row = send.view()
            left = "a:%s/%s" % (row.get("status", "?"), row.get("stage", "")) if row else "a:?"
            diag = (row or {}).get("diagnostic") or {}
            if (row or {}).get("errorCode") or diag.get("lastErrorCode"):
                left += " " + str(row.get("errorCode") or diag.get("lastErrorCode")).split(":", 1)[0]
            f = b_file()
            right = ("b:%s %d/%d task %s %s retries %d" % (f[0], f[1], f[2], f[3], f[4].split(":", 1)[0], f[5])
                     if f else "b:-")
            return left + " | " + right

        with Watch(send, pictures) as watch:
            send.upload()
            if not wait_until(lambda: send.file_status()[0] in ("F", "E"), 120, 0.5) or \
                    send.file_status()[0] != "F":
                raise CaseError("the file did not pass node-a's pipeline: %s" % (send.file_status(),))
            send.approve_all()
            if not wait_until(lambda: (b_file() or (0, 0))[1] >= 3, 180, 0.05):
                result.findings.append("not reached: node-b never had 3 chunks pulled (%s)" % (b_file(),))
            at_start = b_file()
            if at_start and at_start[1] >= at_start[2]:
                result.findings.append("not reached: node-b had pulled every chunk before the fault (%s)"
                                       % (at_start,))
            judge.fault = "peer"
            begin = time.monotonic()
            begin_epoch = int(time.time())
            # With several servers the fault takes node-a's first one; the others serve on.
            hit = a.servers[0] if len(a.servers) > 1 else a.server
            if self.fault == "kill":
                hit.kill()
                time.sleep(5)
                a.start_server(only=0 if len(a.servers) > 1 else None)
            elif self.fault == "freeze":
                hit.send_signal(signal.SIGSTOP)
                # The freeze lasts until it has done what it is for: node-b gave a pull of the silent sender up
                # (its silence, PULL_SILENCE), or, with two servers, the other server ended the frozen one's
                # instance (INSTANCE_TIMEOUT), which must make it exit once it runs again.
                if len(a.servers) > 1:
                    noticed, bound = (lambda: self.instance_ended(a, hit)), INSTANCE_TIMEOUT + 60
                    what = "node-a's other server had not ended the frozen one's instance"
                else:
                    noticed, bound = (lambda: self.pull_given_up(b, send, begin_epoch)), PULL_SILENCE + 60
                    what = "node-b had not given up a pull of the frozen sender"
                if not wait_until(noticed, bound, 0.2):
                    result.findings.append("stuck: %s %d s into the freeze" % (what, bound))
                hit.send_signal(signal.SIGCONT)
                if len(a.servers) > 1:
                    self.restart_ended(a, result)
            else:
                run(["nft", "add", "table", "inet", "zulvas_faults"])
                CLEANUP.push("nft table", lambda: run(["nft", "delete", "table", "inet", "zulvas_faults"],
                                                      check=False))
                run(["nft", "add chain inet zulvas_faults input { type filter hook input priority 0 ; }"])
                run(["nft", "add rule inet zulvas_faults input tcp dport %d drop" % a.node_port])
                time.sleep(self.seconds)
                run(["nft", "delete", "table", "inet", "zulvas_faults"])
            end = time.monotonic()
            judge.end_fault()
            result.details.append("fault lasted %.0f s; node-b at its end: %s" % (end - begin, b_file()))

            def b_done():
                f = b_file()
                return bool(f) and (f[0] in ("F", "E", "C") or f[3] in ("E", "C"))

            wait_until(b_done, ctx.peer_within + 60, 0.5)
            f = b_file()
            took = time.monotonic() - end
            if f and f[0] == "F":
                result.ready = round(took, 1)
                if took > ctx.peer_within:
                    result.findings.append("late: node-b's file ready %.0f s after the fault's end (limit %g)"
                                           % (took, ctx.peer_within))
            elif f and (f[0] == "E" or f[3] == "E"):
                result.findings.append("lost: node-b gave the pull up (%s)" % (f,))
            else:
                result.findings.append("stuck: node-b's file is %s %.0f s after the fault's end" % (f, took))
            # The sender learns the end either way: delivered (F) or failed (E) with a code, never R in silence.
            wait_until(lambda: send.task_status()[0] in ("F", "E", "C"), 60, 0.5)
            ta = send.task_status()
            if f and f[0] == "F" and ta[0] != "F":
                result.findings.append("stuck: node-a's task is %s although node-b has the file" % (ta,))
            if f and (f[0] == "E" or f[3] == "E") and ta[0] != "E":
                result.findings.append("misleading: node-b gave up but node-a's task says %s" % (ta,))
            if f and f[0] == "F" and ta[0] == "F":
                # Delivered: the sender's row says so, and nothing of the attempts the fault made fail.
                row = send.view()
                diag = row.get("diagnostic") or {}
                stale = [k + "=" + str(v) for k, v in (("errorCode", row.get("errorCode")),
                                                        ("failureReason", row.get("failureReason")),
                                                        ("waitReason", row.get("waitReason")),
                                                        ("diagnostic.lastErrorCode", diag.get("lastErrorCode")))
                         if v]
                if diag.get("workerState") != "ack_finished":
                    stale.append("diagnostic.workerState=%s" % diag.get("workerState"))
                if stale:
                    result.findings.append("misleading: node-a's delivered row still shows %s" % ", ".join(stale))
            if f and f[0] == "F":
                wait_until(lambda: b.db("SELECT status FROM task WHERE task_id=?", (send.task,))[0][0] == "F",
                           60, 0.5)
                sha, n = send.download(stack=b, token=b.tokens["recipient"])
                judge_download(send, sha, n, result)
            result.view = " > ".join(watch.seen[-6:]) or "-"
        result.answer = judge.first_refusals()
        result.findings += ["misleading: " + m for m in judge.misleading[:5]]
        result.findings += ["unsafe: " + m for m in judge.unsafe[:3]]
        if len(a.servers) > 1:
            reached = a.members_reached(a.node_port)
            result.details.append("node-a's node front gave peer requests to %s" % (
                ", ".join("%s (%d)" % kv for kv in sorted(reached.items())) or "no server"))
            missed = ["127.0.0.2:%d" % p for p in a.server_ports if "127.0.0.2:%d" % p not in reached]
            if missed:
                result.findings.append("error: node-a's node front sent no peer request to %s" % ", ".join(missed))
        wait_idle([a, b])
        strays = strays_under(a.data_root) + strays_under(b.data_root)
        result.strays = len(strays)
        result.findings += ["stray: " + s for s in strays[:5]]
        # The sender's plain chunks are the pull's source until the receiver has acknowledged the file.
        plain = []
        if send.task_status()[0] == "F":
            plain += plaintext_under(a, send, a.data_root)
        if (b_file() or ("?",))[0] == "F":
            plain += plaintext_under(b, send, b.data_root)
        result.plain = len(plain)
        result.findings += ["plain: " + p for p in plain[:5]]
        checks = []
        for st in (a, b):
            st.stop()
            checks.append(db_checks(st))
            keep_database(st)
        result.db = "ok" if checks == ["ok", "ok"] else "/".join(checks)
        if result.db != "ok":
            result.findings.append("db: " + result.db)


def run_in_namespace(ctx, case, result):
    """Runs the case in this script again, inside a network namespace of its own (its loopback up), so that both
    nodes and nftables' rule see only each other; the namespace and everything left in it go at the end."""
    ns = "zulvas-faults-%d" % os.getpid()
    run(["ip", "netns", "add", ns])

    def remove():
        pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run(["ip", "netns", "del", ns], check=False)
    CLEANUP.push("network namespace " + ns, remove)
    run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
    out = os.path.join(ctx.case_dir, "namespace-result.json")
    args = ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside-namespace",
            "--child-result", out] + ctx.child_args(case)
    limit = case.seconds + ctx.peer_within + 900
    try:
        subprocess.run(args, timeout=limit)
    except subprocess.TimeoutExpired:
        result.findings.append("error: the case did not end in %d s" % limit)
    try:
        with open(out) as f:
            result.__dict__.update(json.load(f))
    except (OSError, ValueError) as e:
        result.findings.append("error: no result from the namespace (%s); see %s" % (e, ctx.case_dir))


# --- the run -------------------------------------------------------------------------------------------------------

CASES = [DiskCase(role, moment, 24) for role in ("data", "db")
         for moment in ("create", "chunk", "ack", "merge", "encryption", "commit", "download", "archive")] + \
        [ClamdCase("scan"), ClamdCase("commit"), NginxCase("put"), NginxCase("download"), BusyCase(),
         PeerCase("kill"), PeerCase("freeze"), PeerCase("cut", 30), PeerCase("cut", 300, long=True)]
# The cases a second server of the node changes: the database volume both write to (at a create, at the
# acknowledgements, in a finalize and at its commit), a finalize either may run, and a server of the sender's
# killed or frozen while a peer pulls (the other serves on).
TWO_SERVER_CASES = ("db-create", "db-ack", "db-merge", "db-commit", "data-merge", "data-encryption", "data-commit",
                    "peer-kill", "peer-freeze")


class Context:
    def __init__(self, args, work):
        self.build = os.path.abspath(args.build)
        self.work = work
        self.hold = args.hold
        self.ready_within = args.ready_within
        self.ready_limit = args.ready_within + 30
        self.peer_within = args.peer_within
        self.servers = args.servers
        self.inside_namespace = args.inside_namespace
        self.case_dir = None

    def child_args(self, case):
        return ["--build", self.build, "--work", self.work, "--case", case.name, "--hold", str(self.hold),
                "--ready-within", str(self.ready_within), "--peer-within", str(self.peer_within),
                "--servers", str(self.servers)]

    def stack(self, volumes=(), patch=None):
        st = Stack(self.case_dir, self.build, "node", volumes=volumes, patch=patch, servers=self.servers)
        CLEANUP.push("stack", st.stop)
        st.start()
        return st


def missing_tools(names):
    return [t for t in names if not shutil.which(t)]


def print_table(results):
    print("summary:")
    head = "  %-18s %-22s %-34s %8s %-8s %6s %5s %-6s" % ("case", "verdict", "answer during the fault",
                                                         "s-ready", "bytes", "strays", "plain", "db")
    print(head)
    for r in results:
        ready = "-" if r.ready is None else "%.1f" % r.ready
        print("  %-18s %-22s %-34s %8s %-8s %6d %5d %-6s" % (r.name, r.verdict()[:22], r.answer[:34], ready,
                                                              r.bytes[:8], r.strays, r.plain, r.db[:6]))
    print("details:")
    for r in results:
        print("  %s: view %s" % (r.name, r.view))
        for d in r.details:
            print("    . " + d)
        for f in r.findings:
            print("    FAIL " + f)
    count = lambda kind: sum(1 for r in results if any(f.startswith(kind + ":") for f in r.findings))  # noqa
    readies = [r.ready for r in results if r.ready is not None]
    print("  cases %d, ok %d; lost %d, stuck %d, misleading %d, late %d, unsafe %d, not reached %d, errors %d; "
          "stray temporaries %d, plaintext files %d, database faults %d; max seconds to ready %s"
          % (len(results), sum(1 for r in results if not r.findings), count("lost"), count("stuck"),
             count("misleading"), count("late"), count("unsafe"), count("not reached"), count("error"),
             sum(r.strays for r in results), sum(r.plain for r in results),
             sum(1 for r in results if r.db not in ("ok", "-")), max(readies) if readies else "-"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder holding zulvas-drogon")
    parser.add_argument("--case", action="append", default=[], help="run this case (repeatable; a prefix such as "
                                                                    "data- runs a group, without the long cases "
                                                                    "unless --long)")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--names", action="store_true", help="print every case's name, one a line, and exit "
                                                             "(ctest makes one test of each)")
    parser.add_argument("--long", action="store_true", help="also the long cases (ZULVAS_FAULTS_LONG=1)")
    parser.add_argument("--hold", type=float, default=10.0, help="seconds a disk stays full")
    parser.add_argument("--ready-within", type=float, default=60.0,
                        help="seconds after the fault's end by which a local file must be ready")
    parser.add_argument("--peer-within", type=float, default=120.0,
                        help="seconds after the fault's end by which a pulled file must be ready on the receiver "
                             "(the pull's retry schedule of the two-node stack: every 2 s while it waits for the "
                             "sender)")
    parser.add_argument("--servers", type=int, default=1, choices=(1, 2),
                        help="server processes of each node, on its one database behind its one nginx; with 2 only "
                             "the cases a second server changes")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--from-ctest", action="store_true", help="skip (77) unless ZULVAS_FAULTS=1")
    parser.add_argument("--jobs", type=int, default=1, help="cases run side by side (each in a process of its own)")
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-result", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    args = parser.parse_args()
    long_too = args.long or os.environ.get("ZULVAS_FAULTS_LONG") == "1"
    cases = CASES if args.servers == 1 else [c for c in CASES if c.name in TWO_SERVER_CASES]
    # A case named in full always runs; a group (a prefix ending in "-") and the default run take the long
    # cases only when asked.
    chosen = [c for c in cases if any(c.name == n for n in args.case) or (long_too or not c.long) and (
        not args.case or any(n.endswith("-") and c.name.startswith(n) for n in args.case))]
    if args.names:
        print("\n".join(c.name for c in cases))
        return 0
    if args.list:
        # Every case, or those --case chose; "*" marks the ones a run with these options takes.
        for c in cases if not args.case else chosen:
            print("%s %-18s %s%s" % ("*" if c in chosen else " ", c.name, c.description,
                                     " (long: --long or ZULVAS_FAULTS_LONG=1)" if c.long else ""))
        return 0
    if args.case and not chosen:
        print("no case named %s%s (--list shows them)" % (", ".join(args.case), "" if args.servers == 1 else
                                                           " among the two-server cases"))
        return 2
    if args.child_result:
        return child_main(args, chosen)
    if args.from_ctest and os.environ.get("ZULVAS_FAULTS") != "1":
        print("fault test skipped: set ZULVAS_FAULTS=1 to run it (as root: it mounts loop devices and makes "
              "network namespaces)")
        return SKIP
    if args.from_ctest and not long_too and any(c.long for c in chosen):
        # ctest names each case in full; a long one runs there only when the long cases are asked for.
        chosen = [c for c in chosen if not c.long]
        if not chosen:
            print("fault test skipped: a long case (set ZULVAS_FAULTS_LONG=1 to run it)")
            return SKIP
    if os.geteuid() != 0:
        print("fault test skipped: it needs root (loop devices, mounts, network namespaces)")
        return SKIP
    missing = missing_tools(("nginx", "clamd", "sigtool", "openssl", "jq", "losetup", "mkfs.ext4", "mount",
                             "umount", "mountpoint"))
    if missing:
        print("fault test skipped: not installed: %s (scripts/install-deps.sh and scripts/test-packages.txt)"
              % ", ".join(missing))
        return SKIP
    binary = os.path.join(os.path.abspath(args.build), "zulvas-drogon")
    if not os.access(binary, os.X_OK):
        print("fault test: no server binary at %s (build it: scripts/build.sh --target zulvas-drogon)" % binary)
        return 1
    if run(["losetup", "-f"], check=False).returncode != 0 or not os.path.exists("/dev/loop-control"):
        print("fault test skipped: no free loop device")
        return SKIP
    peer_skip = ""
    if any(c.group == "peer" for c in chosen):
        missing = missing_tools(("ip", "nft"))
        probe = "zulvas-faults-probe-%d" % os.getpid()
        if missing:
            peer_skip = "not installed: " + ", ".join(missing)
        elif run(["ip", "netns", "add", probe], check=False).returncode != 0:
            peer_skip = "no network namespaces here"
        else:
            run(["ip", "netns", "del", probe], check=False)
        if peer_skip:
            print("fault test: the peer cases are skipped: " + peer_skip)
            chosen = [c for c in chosen if c.group != "peer"]
    work = tempfile.mkdtemp(prefix="zulvas-faults-")
    log("work folder %s; cases: %s" % (work, " ".join(c.name for c in chosen)))
    ctx = Context(args, work)
    results = []

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        if args.jobs > 1:
            results = run_side_by_side(ctx, chosen, args.jobs)
        else:
            for case in chosen:
                results.append(run_case(ctx, case))
    except KeyboardInterrupt:
        log("interrupted")
    finally:
        CLEANUP.run_all()
    print_table(results)
    failed = [r for r in results if r.findings]
    interrupted = len(results) < len(chosen)
    print("PASS" if not failed and not interrupted else "FAILED: %d of %d cases" % (len(failed) + (
        len(chosen) - len(results)), len(chosen)))
    if not args.keep and not failed and not interrupted:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log("logs and state kept in %s" % work)
    return 1 if failed or interrupted else 0


def run_side_by_side(ctx, cases, jobs):
    """Each case in a child process, `jobs` at a time; their results in the order of the cases."""
    pending = list(cases)
    running = {}  # case name -> (Popen, result path, case)
    done = {}
    children = []

    def stop_children():
        for p in children:
            if p.poll() is None:
                p.terminate()
        for p in children:
            try:
                p.wait(120)
            except subprocess.TimeoutExpired:
                p.kill()
    CLEANUP.push("cases side by side", stop_children)
    while pending or running:
        while pending and len(running) < jobs:
            case = pending.pop(0)
            case_dir = os.path.join(ctx.work, case.name)
            os.makedirs(case_dir, exist_ok=True)
            out = os.path.join(case_dir, "result.json")
            log("case %s: %s" % (case.name, case.description))
            console = open(os.path.join(case_dir, "console.out"), "wb")
            p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child-result", out] +
                                 ctx.child_args(case), stdout=console, stderr=subprocess.STDOUT)
            console.close()
            children.append(p)
            running[case.name] = (p, out, case, time.monotonic())
        time.sleep(0.5)
        for name, (p, out, case, started) in list(running.items()):
            limit = getattr(case, "seconds", 0) + 1800
            if p.poll() is None and time.monotonic() - started < limit:
                continue
            if p.poll() is None:
                p.terminate()
                p.wait(120)
            del running[name]
            result = Result(name)
            try:
                with open(out) as f:
                    result.__dict__.update(json.load(f))
            except (OSError, ValueError) as e:
                result.findings.append("error: no result (%s); see %s" % (e, os.path.dirname(out)))
            log("case %s: %s in %.0f s%s" % (name, result.verdict(), time.monotonic() - started,
                                             "".join("\n    " + f for f in result.findings)))
            done[name] = result
    return [done[c.name] for c in cases]


def run_case(ctx, case):
    result = Result(case.name)
    ctx.case_dir = os.path.join(ctx.work, case.name)
    os.makedirs(ctx.case_dir, exist_ok=True)
    depth = CLEANUP.depth()
    started = time.monotonic()
    log("case %s: %s" % (case.name, case.description))
    try:
        case.run(ctx, result)
    except (CaseError, RuntimeError, OSError, sqlite3.Error, subprocess.SubprocessError, KeyError) as e:
        result.findings.append("error: %s: %s" % (type(e).__name__, e))
        result.details.append(traceback.format_exc(limit=3).strip().splitlines()[-2].strip())
    finally:
        CLEANUP.run_all(depth)
    log("case %s: %s in %.0f s%s" % (case.name, result.verdict(), time.monotonic() - started,
                                     "".join("\n    " + f for f in result.findings)))
    return result


def child_main(args, chosen):
    """One case in a process of its own (of run_in_namespace, or of --jobs), its result written as JSON."""
    ctx = Context(args, args.work)
    ctx.case_dir = os.path.join(args.work, chosen[0].name)
    os.makedirs(ctx.case_dir, exist_ok=True)
    result = Result(chosen[0].name)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        chosen[0].run(ctx, result)
    except (CaseError, RuntimeError, OSError, sqlite3.Error, subprocess.SubprocessError, KeyError) as e:
        result.findings.append("error: %s: %s" % (type(e).__name__, e))
        result.details.append(traceback.format_exc(limit=3).strip().splitlines()[-2].strip())
    except KeyboardInterrupt:
        result.findings.append("error: interrupted")
    finally:
        CLEANUP.run_all()
        with open(args.child_result, "w") as f:
            json.dump(result.__dict__, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
