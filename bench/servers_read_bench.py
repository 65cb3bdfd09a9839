#!/usr/bin/env python3
"""One server behind nginx, as `scripts/run-server.sh --servers 1` runs it, for two builds side by side: this one
(--build) and a reference (--reference, e.g. the build of the commit before a change). Each build's stack is made
from its own checkout (the source folder its CMakeCache.txt names): the configuration of its scripts/local-config.sh,
its server, and nginx with its deploy/nginx/zulvas.conf.template rendered +PLAIN; no clamd (reads scan nothing).

  read   the administrator's signed-in read of the current user (GET .../sessions/read-current-user with a bearer
         session) through nginx, wrk at 64 connections (4 threads), `--seconds` per run; per round the two stacks
         run in turn three times (the reference first in odd rounds, this build first in even ones), --rounds
         rounds. Printed per round: both rates with the server's processor time per read, the ratio this /
         reference and the load average; last the median ratio (target >= 0.95).
  gate   the gate bench (bench/bench_gate.cpp, the front proxy's auth sub-request) of each build, in turn, --rounds
         times: its gate rate and the ratio this / reference per round, and the median (target >= 0.95).
  idle   both stacks idle: each server's processor time (utime + stime of /proc/<pid>/stat) over `--idle-seconds`
         after a 10 s settle, as a share of one core; the heartbeat thread and the lease renewals are in it.

  bench/servers_read_bench.py --build build --reference /work/bench-old/build [--what read,gate,idle]
      [--rounds 5] [--seconds 5] [--idle-seconds 60]

Needs nginx, wrk and jq; Python standard library only. Everything it makes lives under a temporary folder, removed
at the end.
"""
import argparse
import http.client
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

READ_PATH = "/api/v2/identity-session/sessions/read-current-user"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def source_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError("no CMAKE_HOME_DIRECTORY in %s/CMakeCache.txt" % build)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.2)
    return False


def request(port, method, path, body=None, token=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    except OSError:
        return 0, b""
    finally:
        c.close()


class Stack:
    """One build's server and nginx in `root`."""

    def __init__(self, name, build, root):
        self.name, self.build = name, os.path.abspath(build)
        self.source = source_of(self.build)
        self.root = os.path.join(root, name)
        self.server_port, self.front_port = free_port(), free_port()
        self.procs = []
        self.token = None

    def start(self):
        var = os.path.join(self.root, "var")
        env = dict(os.environ, ZULVAS_PORT=str(self.server_port))
        subprocess.run([os.path.join(self.source, "scripts", "local-config.sh"), var], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        config = os.path.join(var, "zulvas.json")
        with open(config) as f:
            password = json.load(f)["bootstrap"]["password"]
        binary = os.path.join(self.build, "zulvas-drogon")
        env = dict(os.environ, ZULVA_LOG_DIR=os.path.join(var, "log"))
        subprocess.run([binary, "-c", config, "--init-db"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        out = open(os.path.join(var, "log", "server.out"), "ab")
        self.server = subprocess.Popen([binary, "-c", config, "--port", str(self.server_port)], env=env, stdout=out,
                                       stderr=out)
        self.procs.append(self.server)
        if not wait_until(lambda: request(self.server_port, "GET", "/health")[0] == 200, 120):
            raise RuntimeError("%s: the server did not answer /health" % self.name)
        ngx = os.path.join(self.root, "nginx")
        os.makedirs(os.path.join(ngx, "tmp"))
        with open(os.path.join(self.source, "deploy", "nginx", "zulvas.conf.template"), "rb") as t:
            site = subprocess.run([os.path.join(self.source, "scripts", "render-nginx-site.sh"),
                                   "LISTEN=127.0.0.1:%d" % self.front_port,
                                   "SERVER=127.0.0.1:%d" % self.server_port,
                                   "EVENT_SERVER=127.0.0.1:%d" % self.server_port,
                                   "DATA_ROOT=" + os.path.join(var, "data"),
                                   "ACCESS_LOG=" + os.path.join(ngx, "access.log"), "+PLAIN", "+ERROR_BRIDGE"],
                                  stdin=t, capture_output=True, check=True).stdout.decode()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        conf = ("daemon off;\nmaster_process on;\nworker_processes auto;\n%spid %s/nginx.pid;\n"
                "error_log %s/error.log warn;\nevents { worker_connections 8192; }\nhttp {\n    access_log off;\n"
                "    client_body_temp_path %s/tmp/body;\n    proxy_temp_path %s/tmp/proxy;\n"
                "    fastcgi_temp_path %s/tmp/fastcgi;\n    uwsgi_temp_path %s/tmp/uwsgi;\n"
                "    scgi_temp_path %s/tmp/scgi;\n    default_type application/octet-stream;\n%s}\n"
                % ((user, ngx) + (ngx,) * 6 + (site,)))
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(conf)
        self.procs.append(subprocess.Popen(["nginx", "-p", ngx + "/", "-c", os.path.join(ngx, "nginx.conf")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_until(lambda: request(self.front_port, "GET", "/health")[0] == 200, 30):
            raise RuntimeError("%s: nginx did not pass /health through" % self.name)
        status, body = request(self.front_port, "POST", "/api/public/v2/identity-session/sessions/login",
                               {"username": "admin", "passwd": password})
        data = json.loads(body or b"{}").get("data") or {}
        self.token = data.get("token") or data.get("jwt")
        if status != 200 or not self.token:
            raise RuntimeError("%s: the administrator could not sign in: %s %s" % (self.name, status, body[:200]))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGQUIT if p is not self.server else signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def wrk(stack, seconds):
    """One wrk run of the read against the stack: the requests it counted and the server's processor seconds."""
    cpu = cpu_seconds(stack.server.pid)
    out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % seconds, "-H", "Authorization: Bearer " + stack.token,
                          "http://127.0.0.1:%d%s" % (stack.front_port, READ_PATH)], capture_output=True,
                         text=True).stdout
    done = re.search(r"^\s*([0-9]+) requests in", out, re.M)
    if not done or "Non-2xx" in out:
        raise RuntimeError("wrk: no count or refused reads:\n" + out)
    return int(done.group(1)), cpu_seconds(stack.server.pid) - cpu


def read_rounds(ours, ref, rounds, seconds):
    """Each round runs the two stacks in turn three times (the reference first in odd rounds), so that both meet
    the same moments of a loaded host; its rates are the sums over its three runs."""
    for s in (ref, ours):
        wrk(s, 1)  # every connection and thread warm
    ratios = []
    for n in range(rounds):
        order = (ref, ours) if n % 2 == 0 else (ours, ref)
        before = load()
        reads = {s.name: 0 for s in order}
        cpu = {s.name: 0.0 for s in order}
        for _ in range(3):
            for s in order:
                count, used = wrk(s, seconds)
                reads[s.name] += count
                cpu[s.name] += used
        ratios.append(reads["this"] / reads["reference"])
        print("read round %d: this %.0f req/s (%.1f us server CPU per read), reference %.0f req/s (%.1f us), "
              "ratio %.3f (load %s -> %s)"
              % (n + 1, reads["this"] / (3 * seconds), 1e6 * cpu["this"] / reads["this"],
                 reads["reference"] / (3 * seconds), 1e6 * cpu["reference"] / reads["reference"], ratios[-1], before,
                 load()), flush=True)
    print("read: median ratio this / reference %.3f over %d rounds (target >= 0.95)"
          % (statistics.median(ratios), rounds), flush=True)


def gate_rate(build, seconds):
    out = subprocess.run([os.path.join(build, "bench", "bench_gate"), str(seconds)], capture_output=True,
                         text=True, timeout=900).stdout
    rate = re.search(r"^gate\s+\(file_not_ready[^)]*\):\s+([0-9.]+) req/s", out, re.M)
    if not rate:
        raise RuntimeError("bench_gate of %s printed no gate rate:\n%s" % (build, out[-2000:]))
    return float(rate.group(1))


def gate_rounds(ours, ref, rounds, seconds):
    ratios = []
    for n in range(rounds):
        order = ((ref, "reference"), (ours, "this")) if n % 2 == 0 else ((ours, "this"), (ref, "reference"))
        before = load()
        rates = {name: gate_rate(build, seconds) for build, name in order}
        ratios.append(rates["this"] / rates["reference"])
        print("gate round %d: this %.0f req/s, reference %.0f req/s, ratio %.3f (load %s -> %s)"
              % (n + 1, rates["this"], rates["reference"], ratios[-1], before, load()), flush=True)
    print("gate: median ratio this / reference %.3f over %d rounds (target >= 0.95)"
          % (statistics.median(ratios), rounds), flush=True)


def idle(stacks, seconds):
    time.sleep(10)
    before = load()
    start = {s.name: cpu_seconds(s.server.pid) for s in stacks}
    t0 = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - t0
    for s in stacks:
        used = cpu_seconds(s.server.pid) - start[s.name]
        print("idle: %s server %.2f s of processor time in %.0f s, %.2f %% of one core (load %s -> %s)"
              % (s.name, used, took, 100.0 * used / took, before, load()), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="this build folder")
    parser.add_argument("--reference", required=True, help="the reference build folder")
    parser.add_argument("--what", default="read,gate,idle")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3, help="seconds per read run and per bench_gate part")
    parser.add_argument("--idle-seconds", type=int, default=60)
    args = parser.parse_args()
    what = set(args.what.split(","))
    for tool in ("nginx", "wrk", "jq"):
        if not shutil.which(tool):
            print("servers_read_bench: %s is not installed" % tool)
            return 1
    root = tempfile.mkdtemp(prefix="zulvas-servers-bench-")
    stacks = []
    try:
        ours, ref = Stack("this", args.build, root), Stack("reference", args.reference, root)
        print("this: %s (source %s); reference: %s (source %s)" % (ours.build, ours.source, ref.build, ref.source))
        if what & {"read", "idle"}:
            for s in (ref, ours):
                stacks.append(s)
                s.start()
        if "idle" in what:
            idle(stacks, args.idle_seconds)
        if "read" in what:
            read_rounds(ours, ref, args.rounds, args.seconds)
        for s in stacks:
            s.stop()
        stacks = []
        if "gate" in what:
            gate_rounds(os.path.abspath(args.build), os.path.abspath(args.reference), args.rounds, args.seconds)
    finally:
        for s in stacks:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
