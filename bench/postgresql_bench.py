#!/usr/bin/env python3
"""The node on PostgreSQL against itself with one server more, and against the node on SQLite. Every stack is the
local stack as `scripts/run-server.sh` runs it (its clamd, its server processes behind one nginx, on PostgreSQL its
private cluster under the state folder), each in a state folder of its own, all made from this build:

  pg2     --postgresql --servers 2: server 1 pinned to the first half of the cores, server 2 to the second half
  pg1     --postgresql: its one server pinned to the first half
  sqlite  SQLite: its one server pinned to the first half, like pg1

The PostgreSQL clusters keep Debian's initdb settings as run-server.sh makes them (fsync on, synchronous_commit on,
full_page_writes on, shared_buffers 128 MB, max_connections from the server count); the script prints them as each
cluster reports them. The servers are pinned with `taskset -a -p` once they answer. Where the rest runs is
`--placement`:

  shared   (the default) nginx, clamd, PostgreSQL and wrk are not pinned: they run on the same cores as the servers.
  apart    the way several hosts are: nginx, clamd, PostgreSQL (the postmaster and every backend, which inherit it)
           and wrk on cores of their own, the first n - 2h of the host's n; the two "halves" the servers are pinned
           to are the two equal disjoint sets of h = (n + 1) // 4 cores after them (15 cores: 7 shared, 4 and 4).
           pg1 and sqlite have their one server on the first of those sets.

  servers  pg2 against pg1: the administrator's signed-in read (GET .../sessions/read-current-user with a bearer
           session) through nginx, wrk at 64 connections (4 threads), `--seconds` per run; per round the two stacks
           run in turn three times (the reference first in odd rounds, the other first in even ones). Printed per
           round: both rates, the servers' processor time per read and PostgreSQL's, the ratio pg2 / pg1 and the
           load average; last the median ratio (target >= 1.6).
  engine   pg1 against sqlite, the same reads the same way: ratio pg1 / sqlite (target >= 0.6).
  statements  pg1 alone: the statements PostgreSQL runs per read, each one round trip of the server (the driver sends
           every statement, its prepare and its execution as one message each): the cluster logs every statement
           with the time it took (log_min_duration_statement=0) while `--reads` reads run one after another, and again over as long a time without
           reads (the node's own periodic work); printed are the reads' statements per read, net of that, and the
           texts of one read with their counts and their mean time in PostgreSQL (target <= 5).
  send     pg1 against sqlite: one send of `--send-mib` MiB (default 256) as the command-line client makes it
           (clients/zulvas send: create, manifest, chunk PUTs through nginx, acknowledgements, commit), timed from
           before the create until the file is ready (the hash check, the clamd scan and the encryption are through,
           the read of the task shows the file "F"); the stacks in turn each round, alternating which goes first.
           Ratio pg1 time / sqlite time per round, median (target <= 1.2).

  bench/postgresql_bench.py [--build build] [--what servers,engine,send,statements] [--rounds 5] [--seconds 3]
                            [--send-mib 256] [--reads 200] [--placement shared|apart]

Needs nginx, wrk, clamd, taskset and PostgreSQL 15's server programs (scripts/install-deps.sh --run). Everything it
makes lives under a temporary folder in /tmp (short, for the Unix sockets), removed at the end; every stack is
stopped on the way out.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

OUT = "/api/v2/transfers/outbound-transfers/"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers_read_bench import READ_PATH, cpu_seconds, free_port, load, request  # noqa: E402


def cpu_of(pid):
    """The process's processor seconds, 0 once it is gone (a PostgreSQL backend ends with its connection)."""
    try:
        return cpu_seconds(pid)
    except OSError:
        return 0.0


def free_port_pair():
    """Two consecutive free ports (run-server.sh puts server i on --port + i)."""
    while True:
        p = free_port()
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", p + 1))
            return p
        except OSError:
            continue


def children_of(pid):
    """The pids whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return found


def wait_until(check, seconds, alive=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        if alive is not None and not alive():
            return False
        time.sleep(0.2)
    return False




def half_cores():
    """The first and the second half of the cores this process may use, as taskset lists."""
    cores = sorted(os.sched_getaffinity(0))
    half = max(1, len(cores) // 2)
    return ",".join(map(str, cores[:half])), ",".join(map(str, cores[half:2 * half]))


def apart_cores():
    """The cores of the shared services and the two equal sets of the servers after them, as taskset lists."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        raise RuntimeError("--placement apart needs at least 4 cores, this process may use %d" % len(cores))
    h = (len(cores) + 1) // 4
    shared = cores[:len(cores) - 2 * h]
    first, second = cores[len(shared):len(shared) + h], cores[len(shared) + h:]
    return tuple(",".join(map(str, c)) for c in (shared, first, second))


def session_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[3])


def pin(pids, cpus):
    """Pins every thread of each process that is still there."""
    for pid in pids:
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Stack:
    """One local stack (scripts/run-server.sh) in its own state folder under `root`."""

    def __init__(self, name, build, root, engine, pins, shared=None):
        self.name, self.build, self.engine, self.pins, self.shared = name, build, engine, pins, shared
        self.var = os.path.join(root, name)
        self.front_port, self.server_port = free_port(), free_port_pair()
        self.run = None
        self.token = None
        self.server_pids = []

    def start(self):
        os.makedirs(self.var, mode=0o700)
        self.log = open(os.path.join(os.path.dirname(self.var), self.name + ".out"), "ab")
        command = [os.path.join(ROOT, "scripts", "run-server.sh"), "--var", self.var, "--build", self.build,
                   "--front-port", str(self.front_port), "--port", str(self.server_port),
                   "--servers", str(len(self.pins)), "--node-id", "node-" + self.name, "--no-install", "--no-build"]
        if self.engine == "postgresql":
            command.append("--postgresql")
        self.run = subprocess.Popen(command, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        ready = os.path.join(self.var, "front.url")
        if not wait_until(lambda: os.path.exists(ready), 600, lambda: self.run.poll() is None):
            self.log.flush()
            with open(self.log.name, "rb") as f:
                tail = f.read()[-3000:].decode(errors="replace")
            raise RuntimeError("%s: the stack did not get ready; run-server.sh said:\n%s" % (self.name, tail))
        with open(os.path.join(self.var, "servers.json")) as f:
            servers = sorted(json.load(f), key=lambda s: s["index"])
        self.server_pids = [int(s["pid"]) for s in servers]
        for pid, cpus in zip(self.server_pids, self.pins):
            subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, stdout=subprocess.DEVNULL)
        if self.shared:
            self.pin_shared()
        with open(os.path.join(self.var, "zulvas.json")) as f:
            self.password = json.load(f)["bootstrap"]["password"]
        self.token = self.login("admin", self.password)
        print("%s: %s, %d server(s) pinned to %s, front 127.0.0.1:%d%s"
              % (self.name, self.engine, len(self.pins), " / ".join(self.pins), self.front_port,
                 ", nginx, clamd, PostgreSQL and wrk on %s" % self.shared if self.shared else ""), flush=True)
        if self.engine == "postgresql":
            settings = self.psql("SELECT string_agg(name || '=' || setting || COALESCE(unit, ''), ', ' ORDER BY name)"
                                 " FROM pg_settings WHERE name IN ('shared_buffers', 'fsync', 'synchronous_commit',"
                                 " 'full_page_writes', 'wal_level', 'max_connections', 'work_mem',"
                                 " 'effective_cache_size', 'checkpoint_timeout', 'max_wal_size', 'wal_sync_method')")
            print("%s: PostgreSQL %s" % (self.name, settings), flush=True)

    def pin_shared(self):
        """Every process of the stack but its servers (nginx, clamd, the scripts; PostgreSQL's postmaster, whose
        later backends inherit it, and its backends) on the shared cores."""
        stack = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    if session_of(int(name)) == self.run.pid:
                        stack.append(int(name))
                except (OSError, ValueError, IndexError):
                    continue
        pin([p for p in set(stack + self.postgres_pids()) if p not in self.server_pids], self.shared)

    def login(self, user, password):
        status, body = request(self.front_port, "POST", "/api/public/v2/identity-session/sessions/login",
                               {"username": user, "passwd": password})
        data = json.loads(body or b"{}").get("data") or {}
        token = data.get("token") or data.get("jwt")
        if status != 200 or not token:
            raise RuntimeError("%s: %s could not sign in: %s %s" % (self.name, user, status, body[:200]))
        return token

    def pg_dir(self):
        return os.path.join(self.var, "postgresql")

    def psql(self, statement):
        with open(os.path.join(self.pg_dir(), "port")) as f:
            port = f.read().strip()
        out = subprocess.run(["psql", "-X", "-A", "-t", "-h", self.pg_dir(), "-p", port, "-U", "zulvas", "-d",
                              "zulvas", "-c", statement], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("%s: psql: %s" % (self.name, out.stderr.strip()))
        return out.stdout.strip()

    def postgres_pids(self):
        if self.engine != "postgresql":
            return []
        try:
            with open(os.path.join(self.pg_dir(), "data", "postmaster.pid")) as f:
                master = int(f.readline())
        except (OSError, ValueError):
            return []
        return [master] + children_of(master)

    def cpu(self):
        """(the servers' processor seconds, PostgreSQL's)."""
        return (sum(cpu_of(p) for p in self.server_pids), sum(cpu_of(p) for p in self.postgres_pids()))

    def stop(self):
        if self.run is None or self.run.poll() is not None:
            return
        self.run.send_signal(signal.SIGTERM)
        try:
            self.run.wait(180)
        except subprocess.TimeoutExpired:
            os.killpg(self.run.pid, signal.SIGKILL)
            self.run.wait()


def wrk(stack, seconds):
    """One wrk run of the read against the stack: the requests it counted, the servers' and PostgreSQL's processor
    seconds."""
    server0, pg0 = stack.cpu()
    placed = ["taskset", "-c", stack.shared] if stack.shared else []
    out = subprocess.run(placed + ["wrk", "-t4", "-c64", "-d%ds" % seconds, "-H", "Authorization: Bearer " + stack.token,
                          "http://127.0.0.1:%d%s" % (stack.front_port, READ_PATH)], capture_output=True,
                         text=True).stdout
    server1, pg1 = stack.cpu()
    done = re.search(r"^\s*([0-9]+) requests in", out, re.M)
    if not done or "Non-2xx" in out:
        raise RuntimeError("wrk against %s: no count or refused reads:\n%s" % (stack.name, out))
    return int(done.group(1)), server1 - server0, pg1 - pg0


LOGGED = re.compile(r"LOG:  duration: ([0-9.]+) ms  (?:statement|execute [^:]*): (.*)$")


PLANNED = re.compile(r"LOG:  PLANNER STATISTICS")
PID = re.compile(r"\[([0-9]+)\]")


def logged_statements(stack, since):
    """The statements the cluster logged after byte `since` of its log, each with its time and the plans made for it
    (log_planner_stats, logged before the statement by the same backend), the number of plans in all, and the
    log's length."""
    with open(os.path.join(stack.pg_dir(), "server.log"), "rb") as f:
        f.seek(since)
        text = f.read()
    found, plans, planning = [], 0, {}
    for line in text.decode(errors="replace").splitlines():
        pid = PID.search(line)
        pid = pid.group(1) if pid else ""
        m = LOGGED.search(line)
        if m:
            found.append((m.group(2).strip(), float(m.group(1)), planning.pop(pid, 0)))
        elif PLANNED.search(line):
            plans += 1
            planning[pid] = planning.get(pid, 0) + 1
    return found, plans, since + len(text)


def log_size(stack):
    return os.path.getsize(os.path.join(stack.pg_dir(), "server.log"))


def statement_count(stack, reads):
    """Statements per read on a PostgreSQL stack: `reads` reads one after another, net of the node's own work over
    as long a time without reads."""
    stack.psql("ALTER SYSTEM SET log_min_duration_statement = 0")
    # Each plan PostgreSQL makes is logged too: a kept statement it plans again for every run shows here.
    stack.psql("ALTER SYSTEM SET log_planner_stats = on")
    stack.psql("SELECT pg_reload_conf()")
    try:
        # Every connection open and every kept statement prepared and past the runs after which PostgreSQL settles
        # on its plan for them (the first five are planned for their values).
        for _ in range(max(reads, 500)):
            request(stack.front_port, "GET", READ_PATH, None, stack.token)
        time.sleep(0.5)
        start = log_size(stack)
        began = time.monotonic()
        for _ in range(reads):
            status, body = request(stack.front_port, "GET", READ_PATH, None, stack.token)
            if status != 200:
                raise RuntimeError("%s: the read answered %d %s" % (stack.name, status, body[:200]))
        took = time.monotonic() - began
        time.sleep(0.5)
        during, plans, idle_start = logged_statements(stack, start)
        time.sleep(took)
        idle, idle_plans, _ = logged_statements(stack, idle_start)
    finally:
        stack.psql("ALTER SYSTEM RESET log_planner_stats")
        stack.psql("ALTER SYSTEM RESET log_min_duration_statement")
        stack.psql("SELECT pg_reload_conf()")
    # The reads' own statements, by text; the psql session's are not among them (logged before the start).
    # The driver names its prepared statements by a counter: each execution is shown as the text it prepared, which
    # the log gives with the execution (or with the PREPARE when that ran while the log was on).
    with open(os.path.join(stack.pg_dir(), "server.log"), "rb") as f:
        log_text = f.read().decode(errors="replace")
    prepared = dict(re.findall(r"PREPARE (qpsqlpstmt_[0-9a-f]+) AS (.*)$", log_text, re.M))
    counts, took_ms, planned = {}, {}, {}
    for text, ms, plans_made in during:
        m = re.match(r"EXECUTE (qpsqlpstmt_[0-9a-f]+)", text)
        if m:
            text = "EXECUTE " + prepared.get(m.group(1), m.group(1))
        text = re.sub(r"qpsqlpstmt_[0-9a-f]+", "qpsqlpstmt_N", text)
        counts[text] = counts.get(text, 0) + 1
        took_ms[text] = took_ms.get(text, 0.0) + ms
        planned[text] = planned.get(text, 0) + plans_made
    per_read = (len(during) - len(idle)) / reads
    print("statements: %d reads, %d statements logged meanwhile, %d over as long without reads: %.2f per read"
          " (target <= 5; load %s)" % (reads, len(during), len(idle), per_read, load()), flush=True)
    print("plans: %d made meanwhile, %d over as long without reads: %.2f per read"
          % (plans, idle_plans, (plans - idle_plans) / reads), flush=True)
    for text, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        if n >= reads / 2:
            print("  %6.2f per read, %5.1f us in PostgreSQL each, %4.2f plans each  %s"
                  % (n / reads, 1000 * took_ms[text] / n, planned[text] / n, text[:140]), flush=True)
    return per_read


def read_rounds(label, ours, ref, rounds, seconds, target):
    """Each round runs the two stacks in turn three times (the reference first in odd rounds), so that both meet
    the same moments of a loaded host; its rates are the sums over its three runs."""
    for s in (ref, ours):
        wrk(s, 1)  # every connection and thread warm
    ratios = []
    for n in range(rounds):
        order = (ref, ours) if n % 2 == 0 else (ours, ref)
        before = load()
        reads = {s.name: 0 for s in order}
        server = {s.name: 0.0 for s in order}
        pg = {s.name: 0.0 for s in order}
        for _ in range(3):
            for s in order:
                count, used, pg_used = wrk(s, seconds)
                reads[s.name] += count
                server[s.name] += used
                pg[s.name] += pg_used

        def figures(s):
            text = "%s %.0f req/s (%.1f us server CPU per read" % (
                s.name, reads[s.name] / (3 * seconds), 1e6 * server[s.name] / reads[s.name])
            if s.engine == "postgresql":
                text += ", %.1f us PostgreSQL CPU" % (1e6 * pg[s.name] / reads[s.name])
            return text + ")"
        ratios.append(reads[ours.name] / reads[ref.name])
        print("%s round %d: %s, %s, ratio %.3f (load %s -> %s)"
              % (label, n + 1, figures(ours), figures(ref), ratios[-1], before, load()), flush=True)
    print("%s: median read ratio %s / %s over %d rounds %.3f (target >= %s)"
          % (label, ours.name, ref.name, rounds, statistics.median(ratios), target), flush=True)


class Sender:
    """The demo users of scripts/try-send.sh on a stack, and timed sends of one file as its sender."""

    def __init__(self, stack, work):
        self.stack, self.work = stack, work
        env = dict(os.environ, ZULVAS_VAR_DIR=stack.var, SIZE_MIB="0.5")
        out = subprocess.run([os.path.join(ROOT, "scripts", "try-send.sh")], env=env, capture_output=True, text=True)
        if out.returncode != 0 and stack.engine == "postgresql" and "approver_power_check_failed" in out.stdout + out.stderr:
            # The approver's auditor role cannot be given through the API on PostgreSQL yet (the approver check
            # reads the workflow levels with SQLite's JSON functions): it is given in the database, as the send
            # test on PostgreSQL does. The users themselves and their passwords are in place.
            stack.psql("INSERT INTO user_role(user_id, role_id) SELECT u.id, r.id FROM app_user u, role r"
                       " WHERE u.username = 'approver' AND r.role_key = 'auditor'"
                       " AND r.scope IN ('builtin', 'platform') ON CONFLICT DO NOTHING")
        elif out.returncode != 0:
            raise RuntimeError("%s: try-send.sh could not prepare the users:\n%s%s"
                               % (stack.name, out.stdout[-2000:], out.stderr[-2000:]))
        with open(os.path.join(stack.var, "try-send-users.json")) as f:
            users = json.load(f)
        self.session = os.path.join(work, stack.name + "-sender-session.json")
        self.client(["login", "--url", "http://127.0.0.1:%d" % stack.front_port, "--user", "sender",
                     "--password-stdin"], stdin=users["sender"] + "\n")
        with open(self.session) as f:
            self.token = json.load(f)["token"]

    def client(self, args, stdin=None):
        env = dict(os.environ, ZULVAS_SESSION=self.session)
        out = subprocess.run([sys.executable, os.path.join(ROOT, "clients", "zulvas.py")] + args, env=env,
                             input=stdin, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("%s: zulvas %s failed (%d): %s%s"
                               % (self.stack.name, args[0], out.returncode, out.stdout[-1000:], out.stderr[-1000:]))
        return out.stdout

    def file_state(self, task):
        status, body = request(self.stack.front_port, "POST", OUT + "search", {"kw": task}, self.token)
        if status != 200:
            raise RuntimeError("%s: the task search answered %d %s" % (self.stack.name, status, body[:200]))
        for row in (json.loads(body).get("data") or {}).get("rows", []):
            if row.get("taskId") == task:
                files = row.get("fileList") or [{}]
                return row.get("status", ""), files[0].get("status", ""), row.get("errorCode", "")
        return "", "", ""

    def send(self, path):
        """Seconds from before the create until the file is ready."""
        started = time.monotonic()
        sent = json.loads(self.client(["--json", "send", path, "--to", "recipient", "--approver", "approver"]))
        task = sent["taskId"]
        deadline = time.monotonic() + 900
        while True:
            task_status, file_status, error = self.file_state(task)
            if file_status == "F":
                return time.monotonic() - started
            if task_status == "E" or time.monotonic() > deadline:
                raise RuntimeError("%s: task %s did not get ready: task %s, file %s %s"
                                   % (self.stack.name, task, task_status, file_status, error))
            time.sleep(0.05)


def settle(path):
    """The payload on the disk before either side is timed, so that neither pays for its write-back."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.sync()


def send_rounds(ours, ref, rounds, mib, work):
    payload = os.path.join(work, "send-%d.bin" % mib)
    with open(payload, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    senders = {s.name: Sender(s, work) for s in (ours, ref)}
    ratios = []
    for n in range(rounds):
        order = (ref, ours) if n % 2 == 0 else (ours, ref)
        before = load()
        took = {}
        for s in order:
            settle(payload)
            took[s.name] = senders[s.name].send(payload)
        ratios.append(took[ours.name] / took[ref.name])
        print("send round %d: %d MiB create to ready: %s %.2f s, %s %.2f s, ratio %.3f (load %s -> %s)"
              % (n + 1, mib, ours.name, took[ours.name], ref.name, took[ref.name], ratios[-1], before, load()),
              flush=True)
    print("send: median %d MiB create-to-ready time ratio %s / %s over %d rounds %.3f (target <= 1.2)"
          % (mib, ours.name, ref.name, rounds, statistics.median(ratios)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder (default build/)")
    parser.add_argument("--what", default="servers,engine,send")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3, help="seconds per read run")
    parser.add_argument("--send-mib", type=int, default=256)
    parser.add_argument("--reads", type=int, default=200, help="reads counted by statements")
    parser.add_argument("--placement", choices=("shared", "apart"), default="shared",
                        help="shared: nginx, clamd, PostgreSQL and wrk unpinned; apart: on cores of their own")
    args = parser.parse_args()
    what = set(args.what.split(","))
    if not what <= {"servers", "engine", "send", "statements"}:
        parser.error("--what takes servers, engine, send and statements")
    for tool in ("nginx", "wrk", "clamd", "taskset", "psql", "jq"):
        if not shutil.which(tool):
            print("postgresql_bench: %s is not installed (scripts/install-deps.sh --run)" % tool)
            return 1
    build = os.path.abspath(args.build)
    shared = None
    if args.placement == "apart":
        shared, first, second = apart_cores()
    else:
        first, second = half_cores()
    root = tempfile.mkdtemp(prefix="zpgb-", dir="/tmp")
    # As root, PostgreSQL runs as the postgres account, which must pass through to its cluster's folder.
    os.chmod(root, 0o711)
    stacks = {}
    try:
        names = set()
        if "servers" in what:
            names |= {"pg2", "pg1"}
        if what & {"engine", "send"}:
            names |= {"pg1", "sqlite"}
        if "statements" in what:
            names |= {"pg1"}
        made = {"pg2": ("postgresql", [first, second]), "pg1": ("postgresql", [first]), "sqlite": ("sqlite", [first])}
        print("build %s; load %s" % (build, load()), flush=True)
        for name in ("pg2", "pg1", "sqlite"):
            if name in names:
                stacks[name] = Stack(name, build, root, *made[name], shared=shared)
                stacks[name].start()
        if "servers" in what:
            read_rounds("servers", stacks["pg2"], stacks["pg1"], args.rounds, args.seconds, "1.6")
        if "engine" in what:
            read_rounds("engine", stacks["pg1"], stacks["sqlite"], args.rounds, args.seconds, "0.6")
        if "send" in what:
            send_rounds(stacks["pg1"], stacks["sqlite"], args.rounds, args.send_mib, root)
        if "statements" in what:
            statement_count(stacks["pg1"], args.reads)
    finally:
        for s in stacks.values():
            s.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
