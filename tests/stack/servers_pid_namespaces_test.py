#!/usr/bin/env python3
"""Two servers of a node, each as pid 1 of a pid namespace of its own (unshare --pid --fork --mount-proc), as two
containers of one host run them: on the node's one database and data folder, behind its one nginx (the client front
and the node front over both). Two such nodes, node-a sending to node-b over mutual TLS, as
scripts/run-two-nodes.sh sets them up; the stack of each is the fault test's (tests/faults/fault_test.py).

Both servers of a node are pid 1, so a claim that named a pid would be taken by the other as its own. On node-a,
with archiving on, LOCAL files are sent to a local recipient, approved and downloaded, REMOTE files to
recipient@node-b, approved, pulled by node-b and downloaded there, and STORED files to an object-storage recipient
(the npm S3 server over HTTPS), approved and delivered. Counted afterwards, every piece of work ran once:
  - each file's finalize on its node: one file.finalize_started and one file.finalized event;
  - the backend jobs: one archive job per send (archiving is on), ended "succeeded" on its first attempt, and one
    archive record per file;
  - the transfers: node-b holds each sent file once, and node-a's node front served each chunk of it once;
  - the deliveries: one delivery job per stored send, "succeeded" on its first attempt, and one object per file in
    the store with the file's bytes;
  - node-a's node front passed peer requests to both its servers;
  - each node's two live instances are pid 1 of two different pid namespaces.

  servers_pid_namespaces_test.py --build DIR

Exit 0 when every check holds, 1 otherwise, 77 (skipped, with the reason) without root, without unshare or where
the kernel refuses a pid namespace, or without nginx, clamd, sigtool, openssl, jq, node or the npm S3 server (npm ci).
The work folder is kept and named after a failure.
"""
import argparse
import hashlib
import importlib.util
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "py"))
from stacktest import Checks  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCAL = 3
REMOTE = 2
STORED = 2
SKIP = 77
S3RVER = os.path.join(ROOT, "node_modules", "@20minutes", "s3rver")


def load_fault_test():
    spec = importlib.util.spec_from_file_location("fault_test", os.path.join(ROOT, "tests", "faults",
                                                                             "fault_test.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def skip_reason():
    if os.geteuid() != 0:
        return "a pid namespace needs root"
    if not shutil.which("unshare"):
        return "unshare is not installed (util-linux)"
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", "test $$ -eq 1"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "unshare --pid --fork --mount-proc is refused here: " + (probe.stderr.strip() or "exit %d" %
                                                                         probe.returncode)
    missing = [t for t in ("nginx", "clamd", "sigtool", "openssl", "jq", "node") if not shutil.which(t)]
    if missing:
        return "not installed: " + ", ".join(missing)
    if not os.path.isdir(S3RVER):
        return "the npm S3 server is not installed (npm ci; scripts/install-deps.sh installs it)"
    return ""


class Store:
    """The npm S3 server over HTTPS (tests/support/s3rver/run-s3rver.js), its bucket "bkt", under a certificate of
    an authority of its own made here."""

    def __init__(self, ft, root):
        self.root = root
        self.ca = os.path.join(root, "ca.pem")
        os.makedirs(root)
        cert, key = os.path.join(root, "site.pem"), os.path.join(root, "site.key")
        ft.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", os.path.join(root, "ca.key"), "-out", self.ca, "-days", "30", "-subj", "/CN=store ca",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"])
        ft.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", os.path.join(root, "site.csr"), "-subj", "/CN=localhost"])
        ext = os.path.join(root, "site.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        ft.run(["openssl", "x509", "-req", "-in", os.path.join(root, "site.csr"), "-CA", self.ca, "-CAkey",
                os.path.join(root, "ca.key"), "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext])
        self.objects = os.path.join(root, "objects")
        os.makedirs(self.objects)
        self.proc = subprocess.Popen(["node", os.path.join(ROOT, "tests", "support", "s3rver", "run-s3rver.js"),
                                      self.objects, cert, key], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, NODE_PATH=os.path.join(ROOT, "node_modules")))
        ft.CLEANUP.push("S3 server", self.stop)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("listening "):
            raise RuntimeError("the npm S3 server did not start: %r" % line)
        self.origin = "https://localhost:%s" % line.split()[1]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def object_files(self):
        """The stored objects' data files under the bucket (s3rver keeps each object in a file of its own)."""
        found = []
        for d, _, files in os.walk(os.path.join(self.objects, "bkt")):
            found += [os.path.join(d, n) for n in files if n.endswith("._S3rver_object")]
        return found


def store_send(ft, stack, judge, size, recipient_id):
    """A send to the object-storage recipient: the fault test's Send, created as such a send."""
    class StoreSend(ft.Send):
        def create_body(self):
            body = super().create_body()
            del body["recipients"], body["dst"]
            body.update({"recipientType": "object_storage", "objectStorageRecipientId": recipient_id})
            return body
    # The object-storage approval has two levels, as the cross-node one has.
    return StoreSend(stack, judge, size, approvers=("carol", "dave"))


def start_nodes(ft, work, build):
    """node-b and node-a, each with two servers in pid namespaces of their own; answers them with their users."""
    pki = os.path.join(work, "pki")
    os.makedirs(pki)
    ft.make_pki(pki, ("node-a", "node-b"))
    store = Store(ft, os.path.join(work, "store"))
    stacks = {}
    for nid in ("node-b", "node-a"):
        port = ft.free_port()
        node = ft.node_patch(pki, port)

        def patch(config, stack, node=node):
            node(config, stack)
            os.makedirs(stack.archive_root, exist_ok=True)
            config.setdefault("archive", {})["rootDir"] = stack.archive_root
            config["objectStorageRecipients"] = {"allowedEndpointOrigins": [store.origin],
                                                 "allowedPrivateIps": ["127.0.0.1", "::1"],
                                                 "trustedCaPath": store.ca, "pollIntervalMs": 250}
        st = ft.Stack(work, build, nid, nid, patch=patch, servers=2)
        st.node_port = port
        for member in st.servers:
            member.args = ["unshare", "--pid", "--fork", "--mount-proc"] + member.args
        st.node_site = ft.render("zulvas-node.conf.template", {
            "NODE_LISTEN": "127.0.0.1:%d" % port, "NODE_SERVER": "127.0.0.2:%d" % st.server_ports[0],
            "MORE_NODE_SERVERS": " ".join("server 127.0.0.2:%d;" % p for p in st.server_ports[1:]),
            "NODE_CERTIFICATE": "%s/%s.pem" % (pki, nid), "NODE_CERTIFICATE_KEY": "%s/%s.key" % (pki, nid),
            "NODE_CLIENT_CA": st.var + "/tls/trusted-ca.pem", "NODE_CRL": st.var + "/tls/peers.crl",
            "DATA_ROOT": st.data_root}, ["PEER_CHUNKS", "CRL", "MORE_NODE_SERVERS"])
        ft.CLEANUP.push(nid + " stack", st.stop)
        st.start()
        stacks[nid] = st
    a, b = stacks["node-a"], stacks["node-b"]
    for st in (a, b):
        ft.sign_in(st)
    for st, peer in ((a, b), (b, a)):
        with open("%s/%s-bundle.pem" % (pki, peer.node_id)) as f:
            pem = f.read()
        ans = ft.Client(st.front_port).api("/api/v2/nodes-routing/nodes/create",
                                           {"id": peer.node_id, "addr": "https://127.0.0.1:%d" % peer.node_port,
                                            "tlsCertificatePem": pem, "enabled": True}, st.tokens["admin"])
        if not ans.data().get("routeReady"):
            raise RuntimeError("%s did not take %s as a ready peer: %s %s" % (st.node_id, peer.node_id, ans.short(),
                                                                            ans.body[:300]))
    ft.make_user(b, "recipient")
    for name in ("sender", "recipient"):
        ft.make_user(a, name)
    for name in ("approver", "carol", "dave"):
        ft.make_user(a, name, ["user", "auditor"])
    admin = ft.Client(a.front_port)
    ans = admin.api("/api/v2/files/archive-policies/update", {"enabled": True, "archiveLocalSends": True},
                    a.tokens["admin"])
    if ans.status != 200:
        raise RuntimeError("archive-policies/update: %s %s" % (ans.short(), ans.body[:200]))
    ans = admin.api("/api/v2/files/object-storage-recipients/create",
                    {"name": "Store", "endpoint": store.origin, "region": "us-east-1", "bucket": "bkt",
                     "prefix": "out", "accessKeyId": "S3RVER", "secretAccessKey": "S3RVER"}, a.tokens["admin"])
    recipient_id = ans.data().get("recipientId")
    if ans.status != 201 or not recipient_id:
        raise RuntimeError("object-storage-recipients/create: %s %s" % (ans.short(), ans.body[:300]))
    ans = admin.api("/api/v2/files/object-storage-recipients/set-enabled",
                    {"recipientId": recipient_id, "enabled": True, "expectedVersion": 1}, a.tokens["admin"])
    if ans.status != 200:
        raise RuntimeError("object-storage-recipients/set-enabled: %s %s" % (ans.short(), ans.body[:300]))
    return a, b, store, recipient_id


def send_all(ft, a, b, recipient_id, checks):
    judge = ft.Judge([a.var, b.var])
    local = [ft.Send(a, judge, 3 * ft.MIB + 4096 * i) for i in range(LOCAL)]
    stored = [store_send(ft, a, judge, ft.MIB + 4096 * i, recipient_id) for i in range(STORED)]
    remote = [ft.Send(a, judge, 2 * ft.CHUNK + 4096 * i, recipient="recipient@node-b", approvers=("carol", "dave"),
                      snapshot={"username": "recipient", "dstNode": "node-b", "displayText": "Recipient",
                                "department": "", "title": ""}) for i in range(REMOTE)]
    for s in local + remote + stored:
        s.upload()
    for s in local + remote + stored:
        ft.wait_until(lambda s=s: s.file_status()[0] in ("F", "E"), 300, 0.5)
        s.approve_all()
    for s in local:
        ft.wait_until(lambda s=s: s.task_status()[0] in ("F", "E", "C"), 300, 0.5)
        sha, n = s.download()
        checks.expect(sha == s.sha and n == s.size, "local file %s downloads byte-identical" % s.file)

    def received(s):
        rows = b.db("SELECT tf.status FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE t.task_id=?",
                    (s.task,))
        return [r[0] for r in rows]
    for s in remote:
        ft.wait_until(lambda s=s: received(s) == ["F"], 600, 0.5)
        if checks.expect(received(s) == ["F"], "node-b holds the file of %s ready (%s)" % (s.task, received(s))):
            sha, n = s.download(stack=b, token=b.tokens["recipient"])
            checks.expect(sha == s.sha and n == s.size, "node-b's copy of %s downloads byte-identical" % s.task)
    delivery = "SELECT j.status FROM object_delivery_job j JOIN task t ON t.id=j.task_pk WHERE t.task_id=?"
    for s in stored:
        ft.wait_until(lambda s=s: [r[0] for r in a.db(delivery, (s.task,))] in (
            ["succeeded"], ["failed"], ["partial"], ["cancelled"]), 300, 0.5)
    checks.expect(not judge.misleading and not judge.unsafe,
                  "no misleading or unsafe answer: %s" % (judge.misleading + judge.unsafe)[:5])
    return local, remote, stored


def count_once(ft, a, b, store, local, remote, stored, checks):
    for st in (a, b):
        rows = st.db("SELECT pid, pid_namespace FROM server_instance WHERE ended_at IS NULL")
        checks.expect(len(rows) == 2 and all(r[0] == 1 for r in rows) and len({r[1] for r in rows}) == 2,
                      "%s: two live instances, each pid 1 of a pid namespace of its own: %s" % (st.node_id, rows))
    events = ("SELECT (SELECT COUNT(*) FROM task_event e WHERE e.file_pk=tf.id AND "
              "e.event_type='file.finalize_started'), (SELECT COUNT(*) FROM task_event e WHERE e.file_pk=tf.id AND "
              "e.event_type='file.finalized') FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.task_id=?")
    for s in local + remote:
        checks.expect(a.db(events, (s.task,)) == [(1, 1)],
                      "node-a finalized %s once: %s" % (s.task, a.db(events, (s.task,))))
    for s in remote:
        checks.expect(b.db(events, (s.task,)) == [(1, 1)],
                      "node-b finalized its copy of %s once: %s" % (s.task, b.db(events, (s.task,))))
        checks.expect(b.db("SELECT COUNT(*) FROM task WHERE task_id=?", (s.task,)) == [(1,)],
                      "node-b holds the transfer of %s once" % s.task)
    # The archive jobs (one per approved send) run on either server; a job run twice would show a second attempt
    # or a second record.
    jobs = "SELECT subject_id, status, attempt_count FROM backend_job WHERE job_type='archive_task'"
    ft.wait_until(lambda: len(a.db(jobs)) >= LOCAL + REMOTE and
                  all(r[1] in ("succeeded", "failed", "cancelled") for r in a.db(jobs)), 300, 0.5)
    subjects = [r[0] for r in a.db(jobs)]
    checks.expect(len(subjects) == len(set(subjects)), "no send has two archive jobs: %s" % sorted(subjects))
    for s in local + remote:
        rows = [r[1:] for r in a.db(jobs) if r[0] == s.task]
        checks.expect(rows == [("succeeded", 1)], "node-a ran the archive job of %s once, to success: %s"
                      % (s.task, rows))
        rows = a.db("SELECT status FROM file_archive_record WHERE task_id=? AND file_id=?", (s.task, s.file))
        checks.expect(rows == [("success",)], "one archive record of %s: %s" % (s.task, rows))
    # Every chunk pull node-b made reached node-a's node front once: a transfer run twice pulls its chunks twice.
    # The front's log of members (port|status|member|uri) has the pull apart from its auth sub-request, under the
    # chunk's path in the data folder that nginx served.
    pulls = {}
    with open(os.path.join(a.log_dir, "nginx-members.log"), errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("|")
            if len(parts) == 4 and parts[0] == str(a.node_port) and parts[1] == "200" and "/chunk/" in parts[3]:
                pulls[parts[3]] = pulls.get(parts[3], 0) + 1
    for s in remote:
        mine = {p: n for p, n in pulls.items() if s.task in p}
        checks.expect(len(mine) == len(s.chunks) and all(n == 1 for n in mine.values()),
                      "node-a served each of the %d chunks of %s once: %s" % (len(s.chunks), s.task,
                                                                          sorted(mine.values())))
    # Each delivery to the store ran once: one job, one attempt, one object per file with the file's bytes.
    delivery = "SELECT j.status, j.attempt_count FROM object_delivery_job j JOIN task t ON t.id=j.task_pk " \
               "WHERE t.task_id=?"
    for s in stored:
        rows = a.db(delivery, (s.task,))
        checks.expect(rows == [("succeeded", 1)], "node-a delivered %s to the store once: %s" % (s.task, rows))
    objects = {}
    for path in store.object_files():
        with open(path, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        objects[sha] = objects.get(sha, 0) + 1
    checks.expect(sorted(objects.get(s.sha, 0) for s in stored) == [1] * STORED and len(objects) == STORED,
                  "the store holds each delivered file once and nothing else: %d objects" % sum(objects.values()))
    reached = a.members_reached(a.node_port)
    checks.expect(all("127.0.0.2:%d" % p in reached for p in a.server_ports),
                  "node-a's node front passed peer requests to both its servers: %s" % reached)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        return SKIP
    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "zulvas-drogon"), os.X_OK):
        print("FAIL: no server binary in %s" % build)
        return 1
    ft = load_fault_test()
    work = tempfile.mkdtemp(prefix="zpidns-")
    checks = Checks()
    started = time.monotonic()
    try:
        a, b, store, recipient_id = start_nodes(ft, work, build)
        local, remote, stored = send_all(ft, a, b, recipient_id, checks)
        count_once(ft, a, b, store, local, remote, stored, checks)
    except (ft.CaseError, RuntimeError, OSError, subprocess.SubprocessError, KeyError, sqlite3.Error) as e:
        checks.expect(False, "%s: %s" % (type(e).__name__, e))
    finally:
        ft.CLEANUP.run_all()
    print("%d checks failed in %.0f s; load average %s" % (len(checks.failures), time.monotonic() - started,
                                                          " ".join(open("/proc/loadavg").read().split()[:3])))
    if checks.failures:
        print("work folder kept: %s" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
