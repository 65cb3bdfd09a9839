#!/usr/bin/env python3
"""The command-line client (clients/zulvas) against a stand-in front that gives chosen answers, for the replies a
real stack does not give on demand: the server's refusal of an extract code put in words, the code asked at a
terminal without echo, a refused client certificate (495, 496) with its own exit code, and the origin rule's equal
and unequal addresses.

Usage: cli_replies_test.py <source folder>. Exits 0 when every case passes."""
import http.server
import json
import os
import pty
import subprocess
import sys
import tempfile
import threading

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
ZULVAS = os.path.join(ROOT, "clients", "zulvas")

TASK = "01TESTTASK0000000000000000"
TASK_ROW = {"taskId": TASK, "status": "F", "stage": "E", "approvalStatus": "approved",
            "fileList": [{"fileId": "F000001", "name": "plans.pdf", "size": 10, "status": "F", "stage": "E"}]}


class Front(http.server.ThreadingHTTPServer):
    """Answers (status, body) from `replies` by path; records every request with its Authorization header."""

    def __init__(self, replies):
        self.replies = replies
        self.seen = []
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append((self.command, self.path, self.headers.get("Authorization", ""), body))
        status, reply = self.server.replies.get(self.path, (404, {"err": "not_found"}))
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = answer

    def log_message(self, *args):
        pass


failures = []


def check(ok, text):
    if not ok:
        failures.append(text)
        print("FAIL: " + text)


def run(session_file, args, stdin="", env=None):
    e = dict(os.environ, ZULVAS_SESSION=session_file)
    e.pop("ZULVAS_URL", None)
    e.update(env or {})
    p = subprocess.run([ZULVAS] + args, input=stdin, capture_output=True, text=True, env=e, timeout=60)
    return p.returncode, p.stdout, p.stderr


def at_terminal(session_file, args, answers):
    """Runs the client on a pseudo-terminal (its own session, so the terminal is its stdin), typing one answer
    after each prompt; answers (exit code, everything the terminal showed)."""
    master, slave = pty.openpty()
    env = dict(os.environ, ZULVAS_SESSION=session_file)
    env.pop("ZULVAS_URL", None)
    p = subprocess.Popen([ZULVAS] + args, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True)
    os.close(slave)
    shown = b""
    answered = 0  # what the terminal showed up to the last answer: each answer waits for a prompt of its own
    pending = list(answers)
    while True:
        try:
            piece = os.read(master, 4096)
        except OSError:  # the client ended and closed the terminal
            break
        if not piece:
            break
        shown += piece
        if pending and shown[answered:].rstrip().endswith(b":"):
            os.write(master, (pending.pop(0) + "\n").encode())
            answered = len(shown)
    os.close(master)
    return p.wait(timeout=60), shown.decode(errors="replace"), ""


def session(folder, url, name="session.json"):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        json.dump({"url": url, "token": "tok-123", "username": "alice", "corpId": "local"}, f)
    os.chmod(path, 0o600)
    return path


def main():
    with tempfile.TemporaryDirectory() as folder:
        search = (200, {"data": {"rows": [TASK_ROW]}})
        # The server's refusals of a share's code, whatever their exact code names, are put in the words of the
        # rule; other refusals keep their own code.
        for code, words in (("bad_extract_code", "4 to 16 characters, each a letter"),
                            ("bad_extract_code:form", "4 to 16 characters, each a letter"),
                            ("extract_code_required", "4 to 16 characters, each a letter"),
                            ("permission_denied", "may not share this file")):
            front = Front({"/api/v2/transfers/outbound-transfers/search": search,
                           "/api/v2/policies/file-access-policies/set": (400 if "code" in code else 403,
                                                                         {"err": code})})
            path = session(folder, front.url)
            rc, out, err = run(path, ["share", TASK, "plans.pdf", "--code-stdin"], stdin="abcd\n")
            check(rc == 3 and code in err and words in err,
                  "the share refusal %s: exit %d, %r (want 3 and %r)" % (code, rc, err, words))
            sent = [json.loads(b) for m, p, a, b in front.seen if p.endswith("/set")]
            check(len(sent) == 1 and sent[0].get("extractCode") == "abcd",
                  "the share of %s did not send the code read from stdin: %r" % (code, sent))
            front.shutdown()

        # Without --code-stdin the code is asked at the terminal, twice; two different answers share nothing.
        for answers, want_rc, want_sent in ((["Zq8wRt5k", "Zq8wRt5k"], 0, ["Zq8wRt5k"]),
                                            (["Zq8wRt5k", "Zq8wRt5x"], 2, [])):
            front = Front({"/api/v2/transfers/outbound-transfers/search": search,
                           "/api/v2/policies/file-access-policies/set": (202, {"data": {
                               "policyId": "FOP1", "approvalRequestId": "R1", "approvalStatus": "pending"}})})
            rc, out, err = at_terminal(session(folder, front.url), ["share", TASK, "plans.pdf"], answers)
            sent = [json.loads(b).get("extractCode") for m, p, a, b in front.seen if p.endswith("/set")]
            check(rc == want_rc and sent == want_sent,
                  "the code asked at the terminal (%s): exit %d, sent %r: %r" % (answers, rc, sent, out))
            if want_rc == 0:
                check("link: %s/#/extract/task/FOP1" % front.url in out and "code: Zq8wRt5k" in out,
                      "the share at a terminal does not print the link and the code: %r" % out)
                check(out.count("Zq8wRt5k") == 1, "the code was echoed while typed: %r" % out)
            front.shutdown()

        # A refused client certificate: exit 5 and the server's code, not "try again later".
        for status in (495, 496):
            front = Front({"/api/v2/transfers/outbound-transfers/search": (status, {"err": "client_certificate"})})
            rc, out, err = run(session(folder, front.url), ["--json", "status", TASK])
            check(rc == 5 and json.loads(out or "{}").get("exitCode") == 5,
                  "HTTP %d exited %d, not 5: %r %r" % (status, rc, out, err))
            front.shutdown()

        # The origin rule: the same origin written another way gets the token; any other origin gets nothing.
        front = Front({"/api/v2/transfers/outbound-transfers/search": search})
        port = front.server_address[1]
        path = session(folder, front.url)
        for same in (front.url + "/", "HTTP://127.0.0.1:%d" % port, front.url + "/some/path"):
            front.seen.clear()
            rc, out, err = run(path, ["status", TASK], env={"ZULVAS_URL": same})
            check(rc == 0 and front.seen and all(a == "Bearer tok-123" for _, _, a, _ in front.seen),
                  "ZULVAS_URL=%s (the session's origin) exited %d: %r" % (same, rc, err))
        for other in ("http://localhost:%d" % port, "https://127.0.0.1:%d" % port, "http://127.0.0.1:%d" % (port + 1),
                      "ftp://127.0.0.1:%d" % port):
            front.seen.clear()
            rc, out, err = run(path, ["status", TASK], env={"ZULVAS_URL": other})
            check(rc == 4 and "session_origin_mismatch" in err and not front.seen,
                  "ZULVAS_URL=%s exited %d and the front saw %r: %r" % (other, rc, front.seen, err))
        # A session signed in on the default port matches the address with the port written out.
        default = session(folder, "http://127.0.0.1", "default.json")
        rc, out, err = run(default, ["status", TASK], env={"ZULVAS_URL": "http://127.0.0.1:80/"})
        check("session_origin_mismatch" not in err, "the default port written out is another origin: %r" % err)
        front.shutdown()

    if failures:
        print("%d case(s) failed" % len(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
