"""What the Python stack tests (tests/crash, tests/faults) share: free ports, waiting for a condition, the local
test signature set and a clamd relay that can hold a verdict back or vanish like a stopped clamd."""

import os
import random
import shutil
import socket
import subprocess
import threading
import time


def free_port():
    """A free loopback port below the kernel's ephemeral range (32768 up), where any process's outgoing connection
    could take it between this choice and the bind of the part that is to listen on it."""
    while True:
        port = random.randrange(20000, 32768)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def port_answers(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def build_test_signatures(root, version, label):
    """The EICAR body signature packed as an unsigned daily.cud under root/db, so that clamd's VERSION reports a
    signature version and date (a verdict without them is not taken for clean). Returns the database folder."""
    sig = os.path.join(root, "sig")
    db = os.path.join(root, "db")
    for d in (sig, db, os.path.join(root, "tmp")):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(sig, "daily.ndb"), "w") as f:
        f.write("Eicar-Test-Signature:0:*:" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE".hex() + "\n")
    with open(os.path.join(sig, "COPYING"), "w") as f:
        f.write(label + " signatures\n")
    built = subprocess.run(["sigtool", "--unsigned", "--build=daily.cud", "--cvd-version=%d" % version,
                            "--datadir=."], cwd=sig, input=label.encode() + b"\n", capture_output=True, timeout=120)
    if built.returncode != 0:
        raise RuntimeError("sigtool failed: " + built.stderr.decode(errors="replace"))
    shutil.copy(os.path.join(sig, "daily.cud"), os.path.join(db, "daily.cud"))
    return db


def write_clamd_conf(root, db, socket_path, log_path, extra):
    """clamd.conf under root for a foreground clamd on socket_path; extra lines (limits, socket mode) follow."""
    conf = os.path.join(root, "clamd.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["Foreground yes", "DatabaseDirectory " + db, "LocalSocket " + socket_path,
                           "FixStaleSocket yes", "MaxThreads 4", "SelfCheck 0",
                           "TemporaryDirectory " + os.path.join(root, "tmp"),
                           "PidFile " + os.path.join(root, "clamd.pid"), "LogFile " + log_path] + extra) + "\n")
    return conf


def clamd_pings(socket_path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            s.connect(socket_path)
            s.sendall(b"zPING\0")
            return s.recv(16).startswith(b"PONG")
    except OSError:
        return False


class ClamdRelay:
    """The socket the server's configuration names, relaying each connection to clamd. While a hold is on, the
    verdict of a scan (an INSTREAM connection, or an INSTREAM on a kept session) is kept back until the hold is let
    go, so that a kill lands while the server waits for it, as with a slow clamd. `close()` takes the socket away as a stopped clamd does and cuts the
    relayed connections; `open()` brings it back."""

    def __init__(self, socket_path, clamd_path):
        self.socket_path, self.clamd_path = socket_path, clamd_path
        self.lock = threading.Lock()
        self.gate = None  # a held verdict waits for this event
        self.held = threading.Event()
        self.listener = None
        self.clients = set()

    def open(self):
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.socket_path)
        os.chmod(self.socket_path, 0o600)
        self.listener.listen(32)
        threading.Thread(target=self.accept_loop, args=(self.listener,), daemon=True).start()

    def close(self):
        if self.listener:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass
        with self.lock:
            clients, self.clients = self.clients, set()
        for c in clients:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.let_go()

    def hold(self):
        with self.lock:
            self.held.clear()
            self.gate = threading.Event()

    def let_go(self):
        with self.lock:
            if self.gate:
                self.gate.set()
            self.gate = None

    def accept_loop(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def hold_verdict(self, client, reply):
        """Keeps a verdict back while a hold is on; False when its connection was cut meanwhile."""
        with self.lock:
            gate = self.gate
        if gate is not None and reply:
            self.held.set()
            gate.wait(300)
        with self.lock:
            return client in self.clients

    def serve(self, client):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        with self.lock:
            self.clients.add(client)
        try:
            upstream.connect(self.clamd_path)
            first = client.recv(65536)
            if not first:
                return
            upstream.sendall(first)
            threading.Thread(target=self.pump, args=(client, upstream), daemon=True).start()
            if first.startswith(b"zINSTREAM"):
                reply = upstream.recv(65536)
                if not self.hold_verdict(client, reply):
                    return
                client.sendall(reply)
            elif first.startswith(b"zIDSESSION"):
                # A kept session: one command at a time, each reply numbered ("3: stream: OK"). The verdicts are
                # held back among its other replies.
                while True:
                    reply = upstream.recv(65536)
                    if not reply:
                        break
                    if (b": stream:" in reply or b"INSTREAM" in reply) and not self.hold_verdict(client, reply):
                        return
                    client.sendall(reply)
            self.pump(upstream, client)
        except OSError:
            pass
        finally:
            with self.lock:
                self.clients.discard(client)
            client.close()
            upstream.close()


class Checks:
    """The findings of a stack test: each printed as it is made, the failed ones kept for the verdict."""

    def __init__(self):
        self.failures = []

    def expect(self, ok, text):
        print(("ok: " if ok else "FAIL: ") + text, flush=True)
        if not ok:
            self.failures.append(text)
        return ok
