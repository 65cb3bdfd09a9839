#!/usr/bin/env python3
"""Two servers of one node on one PostgreSQL cluster, the second as another host would run it: in a network and
pid namespace of its own (unshare --net --pid --fork --mount-proc), with a state folder of its own (its
configuration, a copy of the node's keys, its logs) and only the cluster's socket folder and the node's data folder
in common with the first. Nothing on this host's network reaches the second server; the test drives each directly
on its own port (the second through its namespace, nsenter).

  - each server is pid 1 of nothing but its own (the first is a plain process here; the second is pid 1 of its pid
    namespace and in a network namespace other than this one), and its port answers only inside that namespace;
  - both serve sign-in, and a session begun on either is good on the other;
  - a write on one is seen on the other: an account made through the first signs in through the second and is
    found there by a search in another letter case, and one made through the second is found through the first;
  - the cluster lists both as live instances of the node.

  servers_on_postgresql_hosts_test.py --build DIR

Exit 0 when every check holds, 1 otherwise, 77 (skipped, with the reason) without root, where unshare is refused,
or without PostgreSQL's server programs, curl, nsenter or ip. The work folder is kept and named after a failure.
"""
import argparse
import http.client
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "py"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from stacktest import Checks, free_port, port_answers, wait_until  # noqa: E402
import postgres_cluster  # noqa: E402

SKIP = 77
CORP = "corp-hosts"
LOGIN = "/api/public/v2/identity-session/sessions/login"
CREATE = "/api/v2/organization-access/users/create"
SEARCH = "/api/v2/organization-access/users/search"
# Brings the namespace's loopback up (a new network namespace has it down), then becomes the server.
IN_NAMESPACE = 'ip link set lo up && exec "$@"'
UNSHARE = ["unshare", "--net", "--pid", "--fork", "--mount-proc"]


def skip_reason():
    if os.geteuid() != 0:
        return "a network and pid namespace needs root"
    missing = [t for t in ("unshare", "nsenter", "ip", "curl") if not shutil.which(t)]
    if missing:
        return "not installed: " + ", ".join(missing)
    probe = subprocess.run(UNSHARE + ["sh", "-c", "ip link set lo up && test $$ -eq 1"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        return "unshare --net --pid --fork --mount-proc is refused here: " + (
            probe.stderr.strip() or "exit %d" % probe.returncode)
    if postgres_cluster.bin_dir() is None:
        return "PostgreSQL's server programs are not installed (scripts/install-deps.sh --run installs them)"
    return ""


class Host:
    """One server with its state folder; `namespaced` runs it as another host, reached through its namespace."""

    def __init__(self, name, var, port, namespaced):
        self.name, self.var, self.port, self.namespaced = name, var, port, namespaced
        self.config = os.path.join(var, "zulvas.json")
        self.log = os.path.join(var, "log")
        self.proc = None

    def start(self, binary):
        os.makedirs(self.log, exist_ok=True)
        args = [binary, "-c", self.config, "--port", str(self.port)]
        if self.namespaced:
            args = UNSHARE + ["sh", "-c", IN_NAMESPACE, "sh"] + args
        out = open(os.path.join(self.log, "server.out"), "ab")
        self.proc = subprocess.Popen(args, stdout=out, stderr=out, start_new_session=True,
                                     env=dict(os.environ, ZULVA_LOG_DIR=self.log))
        out.close()

    def server_pid(self):
        """The server process: the one started, or, in a namespace, the child unshare forked."""
        if not self.namespaced:
            return self.proc.pid
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def api(self, path, obj, token=None):
        """POSTs the JSON to the server on its own port, from inside its network namespace when it has one:
        (status, the answer's JSON or None)."""
        body = json.dumps(obj)
        headers = ["-H", "Content-Type: application/json", "-H", "Accept: application/json"]
        if token:
            headers += ["-H", "Authorization: Bearer " + token]
        if not self.namespaced:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                h = {"Content-Type": "application/json", "Accept": "application/json"}
                if token:
                    h["Authorization"] = "Bearer " + token
                c.request("POST", path, body=body.encode(), headers=h)
                r = c.getresponse()
                return r.status, parse(r.read())
            except (OSError, http.client.HTTPException):
                return 0, None
            finally:
                c.close()
        curl = ["nsenter", "--target", str(self.proc.pid), "--net", "curl", "-s", "--max-time", "60", "-o", "-",
                "-w", "\n%{http_code}", "-X", "POST"] + headers + ["--data-binary", body,
                                                                  "http://127.0.0.1:%d%s" % (self.port, path)]
        done = subprocess.run(curl, capture_output=True)
        text, _, code = done.stdout.rpartition(b"\n")
        return (int(code) if code.strip().isdigit() else 0), parse(text)

    def healthy(self):
        if not self.proc or self.proc.poll() is not None:
            return False
        if not self.namespaced:
            return port_answers(self.port)
        probe = subprocess.run(["nsenter", "--target", str(self.proc.pid), "--net", "curl", "-s", "-o", "/dev/null",
                                "-w", "%{http_code}", "--max-time", "2", "http://127.0.0.1:%d/health" % self.port],
                               capture_output=True, text=True)
        return probe.stdout.strip().isdigit() and 0 < int(probe.stdout) < 500

    def stop(self):
        if not self.proc:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(60)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None


def parse(raw):
    try:
        return json.loads(raw)
    except ValueError:
        return None


def data(answer):
    status, body = answer
    return (body or {}).get("data") or {} if status == 200 else {}


def tail(path, lines=20):
    try:
        with open(path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
    except OSError:
        return "(no %s)" % path


def make_config(work, first, second, connection):
    """The first host's configuration made by scripts/local-config.sh, turned to the cluster; the second host's is
    the same but for its own state folder (keys copied later, its clamd socket, no SQLite file)."""
    env = dict(os.environ, ZULVAS_PORT=str(first.port), ZULVAS_NODE_ID="node-hosts", ZULVAS_CORP_ID=CORP)
    subprocess.run([os.path.join(ROOT, "scripts", "local-config.sh"), first.var], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(first.config) as f:
        config = json.load(f)
    config.pop("dbPath", None)
    config["database"] = {"engine": "postgresql", "postgresql": {"connection": connection}}
    with open(first.config, "w") as f:
        json.dump(config, f, indent=2)
    os.makedirs(second.var)
    other = json.loads(json.dumps(config))
    other["crypto"]["masterKeyPath"] = os.path.join(second.var, "keys", "master.json")
    other["antivirus"]["socketPath"] = os.path.join(second.var, "clamav", "clamd.sock")
    with open(second.config, "w") as f:
        json.dump(other, f, indent=2)
    os.chmod(second.config, 0o600)
    return config


def sign_in(host, user, password):
    return data(host.api(LOGIN, {"username": user, "passwd": password})).get("token")


def make_user(host, admin, name):
    """An account made through `host`; its password, or None when the server refused it."""
    password = "Hs-7" + secrets.token_urlsafe(15)
    status, _ = host.api(CREATE, {"id": name, "passwd": password, "displayName": name.capitalize()}, admin)
    return password if status == 200 else None


def found(host, token, keyword):
    return sorted(r.get("username", "") for r in data(host.api(SEARCH, {"kw": keyword}, token)).get("rows", []))


def run_checks(binary, work, checks):
    pg_dir = os.path.join(work, "pg")
    started = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "support", "postgres_cluster.py"),
                              "start", pg_dir, "zulvas"], capture_output=True, text=True)
    if started.returncode != 0:
        raise RuntimeError("the cluster did not start: " + started.stderr.strip())
    connection = started.stdout.strip()
    first = Host("first host", os.path.join(work, "first"), free_port(), False)
    port = free_port()
    while port == first.port:
        port = free_port()
    second = Host("second host", os.path.join(work, "second"), port, True)
    hosts = [first, second]
    try:
        config = make_config(work, first, second, connection)
        password = config["bootstrap"]["password"]
        subprocess.run([binary, "-c", first.config, "--init-db"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, env=dict(os.environ, ZULVA_LOG_DIR=first.log))
        first.start(binary)
        if not wait_until(first.healthy, 120, 0.2):
            raise RuntimeError("the first server did not answer /health: " +
                               tail(os.path.join(first.log, "server.out")))
        # The same master key on every host, copied as an operator would.
        shutil.copytree(os.path.join(first.var, "keys"), os.path.join(second.var, "keys"))
        second.start(binary)
        if not wait_until(second.healthy, 120, 0.2):
            raise RuntimeError("the second server did not answer /health in its namespace: " +
                               tail(os.path.join(second.log, "server.out")))

        pid = second.server_pid()
        with open("/proc/%d/status" % pid) as f:
            nspid = [line.split()[1:] for line in f if line.startswith("NSpid:")][0]
        checks.expect(nspid[-1] == "1", "the second server is pid 1 of its own pid namespace (NSpid %s)"
                      % " ".join(nspid))
        checks.expect(os.readlink("/proc/%d/ns/net" % pid) != os.readlink("/proc/self/ns/net"),
                      "the second server is in a network namespace of its own")
        checks.expect(not port_answers(second.port),
                      "nothing answers on the second server's port on this host's network")

        tokens = {}
        for host in hosts:
            tokens[host.name] = sign_in(host, "admin", password)
            checks.expect(bool(tokens[host.name]), "the administrator signs in through the %s" % host.name)
        for host, other in ((first, second), (second, first)):
            token = tokens[other.name]
            checks.expect("admin" in found(host, token, "ADMIN"),
                          "a session begun on the %s reads through the %s" % (other.name, host.name))

        carol = make_user(first, tokens[first.name], "carol")
        checks.expect(carol is not None, "the first server makes the account carol")
        checks.expect(found(second, tokens[second.name], "CaRoL") == ["carol"],
                      "the second server finds carol, searched for in another letter case")
        checks.expect(bool(sign_in(second, "carol", carol or "")), "carol signs in through the second server")
        dave = make_user(second, tokens[second.name], "dave")
        checks.expect(dave is not None, "the second server makes the account dave")
        checks.expect(found(first, tokens[first.name], "DAVE") == ["dave"], "the first server finds dave")
        checks.expect(bool(sign_in(first, "dave", dave or "")), "dave signs in through the first server")

        psql = [os.path.join(postgres_cluster.bin_dir(), "psql"), "-X", "-q", "-At", connection, "-c",
                "SELECT count(*) FROM server_instance WHERE ended_at IS NULL"]
        live = subprocess.run(psql, capture_output=True, text=True, env=postgres_cluster.clean_env())
        checks.expect(live.stdout.strip() == "2", "the cluster lists two live instances of the node (%s)"
                      % (live.stdout.strip() or live.stderr.strip()))
    finally:
        for host in reversed(hosts):
            host.stop()
        postgres_cluster.stop(pg_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        return SKIP
    binary = os.path.join(os.path.abspath(args.build), "zulvas-drogon")
    work = tempfile.mkdtemp(prefix="zulvas-pg-hosts-")
    # PostgreSQL runs as the postgres account, which must pass through the work folder to its socket.
    os.chmod(work, 0o711)
    checks = Checks()
    started = time.monotonic()
    try:
        run_checks(binary, work, checks)
    except (RuntimeError, OSError, subprocess.SubprocessError, KeyError, IndexError) as e:
        checks.expect(False, "the run went on to its end: %s" % e)
    print("%d checks failed in %.0f s; load average %s" % (len(checks.failures), time.monotonic() - started,
                                                             open("/proc/loadavg").read().strip()))
    if checks.failures:
        print("the work folder is kept: " + work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
