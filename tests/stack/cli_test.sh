#!/usr/bin/env bash
# The command-line client (clients/zulvas) against the real local stack (scripts/run-server.sh: nginx, clamd,
# encryption at rest, storage admission), chunks of 1 MiB:
#   - sign-in keeps a 0600 session; a send with --json is parsed; approve and receive give the same bytes back;
#   - states read in words, their letters kept in --json;
#   - a share prints the link and the code for the outsider, takes the code from stdin only and refuses one that
#     is not 4 to 16 letters or digits before sending anything; `approvals` lists a send and a share waiting for
#     the approver, who approves the share by its request id, after which the link's policy takes the code;
#   - a send killed after a few chunks is finished with nothing but the task id: the task's read lists the chunks
#     still missing, only those are PUT again (counted in nginx's access log), and the file comes back the same;
#   - a send stopped with Ctrl-C (SIGINT) prints the command that finishes it; that command, run as printed, does,
#     and its progress bar starts at what the server already holds;
#   - the token goes only to the origin that issued it: a ZULVAS_URL naming another host, port or scheme gets
#     nothing (a listener there records every request);
#   - a PUT of a chunk the server holds verified with `Expect: 100-continue` is answered 409 chunk_already_verified
#     before curl sends its body;
#   - a sign-in that asks for the SMS second factor reads the code after the password;
#   - exit codes: a usage error 2, a refusal by the server 3 (with the recipient or the missing role named),
#     a stopped server 75, no session 4, a server certificate that cannot be verified 5.
# Usage: cli_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or sigtool is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" zcli nginx clamd sigtool jq sqlite3 python3 curl openssl script
var="$work/var"
zulvas="$root/clients/zulvas"

stack_pick_ports

ZULVAS_PORT="$server_port" "$root/scripts/local-config.sh" "$var" >/dev/null
# Small chunks; the SMS second factor's development provider, which writes each code into the server's log.
jq '.transfer = {chunkSize: 1048576} | .auth.sms = {enabled: true, provider: "devLog"}' "$var/zulvas.json" \
  > "$var/zulvas.json.tmp"
chmod 0600 "$var/zulvas.json.tmp"
mv "$var/zulvas.json.tmp" "$var/zulvas.json"

start_stack "$work/stack.out"
url="http://127.0.0.1:$front_port"
access_log="$var/log/nginx-access.log"

# The demo users (sender, recipient, approver with the auditor role) and their passwords, as try-send makes them.
ZULVAS_VAR_DIR="$var" SIZE_MIB=0.5 "$root/scripts/try-send.sh" >"$work/try-send.out" 2>&1 ||
  { echo "FAIL: try-send.sh could not prepare the users:"; cat "$work/try-send.out"; exit 1; }
corp=$(jq -r '.tenant.corpId // .bootstrap.corpId // "local"' "$var/zulvas.json")

# as <user> zulvas-arguments…: the client with that user's own session file.
as() {
  local user=$1
  shift
  ZULVAS_SESSION="$work/session-$user.json" "$zulvas" "$@"
}
for user in sender recipient approver; do
  jq -r --arg u "$user" '.[$u]' "$var/try-send-users.json" |
    as "$user" --json login --url "$url" --corp "$corp" --user "$user" --password-stdin >"$work/login-$user.json" ||
    fail "zulvas login as $user failed: $(cat "$work/login-$user.json")"
  [ "$(stat -c %a "$work/session-$user.json")" = 600 ] || fail "the session file of $user is not 0600"
  [ "$(jq -r .username "$work/login-$user.json")" = "$user" ] || fail "login --json does not name $user"
done

# approve_when_ready <task>: the request opens once the pipeline is through; bounded by attempts, not time.
approve_when_ready() {
  local task=$1 n=0
  while [ "$(as sender --json status "$task" | jq -r .approvalStatus)" != pending ]; do
    n=$((n + 1))
    [ $n -lt 600 ] || { fail "task $task never asked for its approval: $(as sender status "$task")"; return; }
    sleep 0.2
  done
  as approver --json approve "$task" --comment "cli test" >"$work/approve-$task.json" ||
    fail "approve $task failed: $(cat "$work/approve-$task.json")"
  [ "$(jq -r .status "$work/approve-$task.json")" = approved ] || fail "approve $task: $(cat "$work/approve-$task.json")"
}

# receive_same <task> <file>: downloads as the recipient and compares with what was sent.
receive_same() {
  local task=$1 file=$2 out="$work/in-$1"
  as recipient --json receive "$task" --out "$out" --timeout 300 >"$work/receive-$task.json" ||
    { fail "receive $task failed: $(cat "$work/receive-$task.json")"; return; }
  cmp -s "$file" "$out/$(basename "$file")" || fail "the file received of $task differs from the one sent"
  [ "$(jq -r '.files[0].sha256' "$work/receive-$task.json")" = "$(sha256sum "$file" | cut -d' ' -f1)" ] ||
    fail "receive --json does not give the file's SHA-256"
  [ "$(jq -r '.files[0].checked' "$work/receive-$task.json")" = true ] || fail "the server's SHA-256 was not checked"
}

# 1. A plain send of two files, one of three chunks (1 MiB, 1 MiB, 0.5 MiB), approved and received.
head -c 2621440 /dev/urandom >"$work/small.bin"
printf 'second file\n' >"$work/note.txt"
as sender --json send "$work/small.bin" "$work/note.txt" --to recipient --approver approver >"$work/send-small.json" 2>"$work/send-small.err" ||
  fail "send failed: $(cat "$work/send-small.json")"
small_task=$(jq -r .taskId "$work/send-small.json")
[ "$(jq -r '.files[0].chunkCnt' "$work/send-small.json")" = 3 ] || fail "the small file is not in three chunks"
[ "$(jq -r '.files[0].chunksSent' "$work/send-small.json")" = 3 ] || fail "the small send did not PUT three chunks"
[ "$(wc -l <"$work/send-small.json")" -eq 1 ] || fail "send --json printed more than one line"
[ "$(cat "$work/send-small.err")" = "task $small_task" ] || fail "send --json does not name the task on stderr"
approve_when_ready "$small_task"
receive_same "$small_task" "$work/small.bin"
cmp -s "$work/note.txt" "$work/in-$small_task/note.txt" || fail "the second file of the first send differs"

# The delivered task in words; the letters stay in --json.
as sender status "$small_task" >"$work/status-small.txt" || fail "status failed: $(cat "$work/status-small.txt")"
grep -q "^task $small_task (sent by you): delivered; approval: approved\$" "$work/status-small.txt" &&
  grep -q '^  F000001 small.bin: ready' "$work/status-small.txt" && ! grep -q 'status F\|: F$' "$work/status-small.txt" ||
  fail "status does not say the task's state in words: $(cat "$work/status-small.txt")"
[ "$(as sender --json status "$small_task" | jq -r '[.status, .files[0].status, .approvalStatus] | join(" ")')" = "F F approved" ] ||
  fail "status --json lost the state letters: $(as sender --json status "$small_task")"

# api_as <user> <route> <body>: a JSON call with that user's stored token.
api_as() {
  curl -sS "$url$2" -H "Authorization: Bearer $(jq -r .token "$work/session-$1.json")" -H 'Content-Type: application/json' -d "$3"
}
shares_of_sender() { api_as sender /api/v2/policies/file-access-policies/search '{"pageRow":500}' | jq '.data.total // (.data.rows | length)'; }

# A share of the received file with an extract code waits for its own approval; the link and the code are printed.
printf '4821\n' | as sender --json share "$small_task" small.bin --code-stdin --approver approver --limit 2 >"$work/share.json" ||
  fail "share failed: $(cat "$work/share.json")"
policy=$(jq -r '.policyId // empty' "$work/share.json")
share_request=$(jq -r '.approvalRequestId // empty' "$work/share.json")
[ -n "$policy" ] && [ -n "$share_request" ] || fail "share --json gives no policy or approval request: $(cat "$work/share.json")"
[ "$(jq -r .link "$work/share.json")" = "$url/#/extract/task/$policy" ] && [ "$(jq -r .extractCode "$work/share.json")" = 4821 ] ||
  fail "share --json does not give the link and the code: $(cat "$work/share.json")"
printf 'Kx7pQ2mZ\n' | as sender share "$small_task" small.bin --code-stdin --approver approver >"$work/share.txt" ||
  fail "share failed: $(cat "$work/share.txt")"
grep -q "^  link: $url/#/extract/task/FOP[0-9a-zA-Z]*\$" "$work/share.txt" && grep -q '^  code: Kx7pQ2mZ$' "$work/share.txt" ||
  fail "the share's output does not give the link and the code: $(cat "$work/share.txt")"
# The code rule, checked before anything is sent; a code on the command line is refused, never used.
shares_before=$(shares_of_sender)
for code in 12 abc 12345678901234567 ab-cd 'ab cd' 'Äbcd'; do
  rc=0
  printf '%s\n' "$code" | as sender share "$small_task" small.bin --code-stdin --approver approver >/dev/null 2>"$work/badcode.err" || rc=$?
  [ $rc -eq 2 ] && grep -q '4 to 16 characters, each a letter' "$work/badcode.err" ||
    fail "the code '$code' exited $rc: $(cat "$work/badcode.err")"
done
rc=0; as sender share "$small_task" small.bin --code 4821 --approver approver >/dev/null 2>"$work/argcode.err" || rc=$?
[ $rc -eq 2 ] && grep -q -- '--code-stdin' "$work/argcode.err" ||
  fail "a code on the command line exited $rc: $(cat "$work/argcode.err")"
[ "$(shares_of_sender)" = "$shares_before" ] || fail "a refused code still made a share ($shares_before, now $(shares_of_sender))"

# A rejected send: the recipient is refused its download at once, not kept waiting.
head -c 100000 /dev/urandom >"$work/rejected.bin"
as sender --json send "$work/rejected.bin" --to recipient --approver approver >"$work/send-rejected.json" 2>/dev/null ||
  fail "the send to reject failed: $(cat "$work/send-rejected.json")"
rejected_task=$(jq -r .taskId "$work/send-rejected.json")
n=0
while [ "$(as sender --json status "$rejected_task" | jq -r .approvalStatus)" != pending ] && [ $n -lt 600 ]; do
  n=$((n + 1)); sleep 0.2
done
# What waits for the approver: the send and the share, each with the command that decides it.
as approver --json approvals >"$work/approvals.json" || fail "approvals failed: $(cat "$work/approvals.json")"
jq -e --arg r "$share_request" --arg p "$policy" \
  '.requests[] | select(.requestId == $r and .approvalType == "file.outbound_policy" and .policyId == $p and .canDecide)' \
  "$work/approvals.json" >/dev/null || fail "approvals does not list the share request: $(cat "$work/approvals.json")"
jq -e --arg t "$rejected_task" '.requests[] | select(.targetId == $t and .approvalType == "task.send" and .status == "pending")' \
  "$work/approvals.json" >/dev/null || fail "approvals does not list the send waiting: $(cat "$work/approvals.json")"
as approver approvals >"$work/approvals.txt"
grep -q "^$share_request  share with an extract code: file " "$work/approvals.txt" && grep -q '^[0-9A-Z]*  send of files: rejected.bin$' "$work/approvals.txt" &&
  grep -q "decide: zulvas approve $share_request" "$work/approvals.txt" ||
  fail "approvals does not say what waits in words: $(cat "$work/approvals.txt")"
# The share approved by its request id; then the outsider's code opens it, the code of the unapproved share not.
as approver --json approve "$share_request" --comment "for the partner" >"$work/approve-share.json" ||
  fail "approving the share failed: $(cat "$work/approve-share.json")"
[ "$(jq -r '.status + " " + .approvalType + " " + .policyId' "$work/approve-share.json")" = "approved file.outbound_policy $policy" ] ||
  fail "approve of the share request: $(cat "$work/approve-share.json")"
pub() { curl -sS "$url$1" -H 'Content-Type: application/json' -d "$2"; }
[ -n "$(pub /api/public/v2/extract-links/extract-access/public-extract-verify-code \
         "{\"policyId\":\"$policy\",\"code\":\"4821\"}" | jq -r '.data.grantId // empty')" ] ||
  fail "the approved share's link and code give no grant"
waiting_policy=$(sed -n 's|^  link: .*/#/extract/task/||p' "$work/share.txt")
[ -z "$(pub /api/public/v2/extract-links/extract-access/public-extract-verify-code \
         "{\"policyId\":\"$waiting_policy\",\"code\":\"Kx7pQ2mZ\"}" | jq -r '.data.grantId // empty')" ] ||
  fail "a share that waits for its approval gave a grant"
as approver --json reject "$rejected_task" --comment "not this one" >"$work/reject.json" ||
  fail "reject failed: $(cat "$work/reject.json")"
[ "$(as sender --json status "$rejected_task" | jq -r .approvalStatus)" = rejected ] ||
  fail "the rejected task does not read rejected: $(as sender status "$rejected_task")"
rc=0; as recipient --json receive "$rejected_task" --out "$work/in-rejected" --timeout 300 >"$work/receive-rejected.json" 2>&1 || rc=$?
[ $rc -eq 3 ] || fail "receiving a rejected task exited $rc, not 3: $(cat "$work/receive-rejected.json")"
grep -q 'rejected by its approver' "$work/receive-rejected.json" ||
  fail "the refusal of a rejected task does not say so: $(cat "$work/receive-rejected.json")"

# 2. Killed after three chunks, resumed with nothing but the task id.
chunks=40
head -c $((chunks * 1048576 - 12345)) /dev/urandom >"$work/big.bin"
python3 - "$zulvas" "$work/session-sender.json" "$work/big.bin" "$work/killed.out" <<'PY' || fail "the kill step failed"
import os, signal, subprocess, sys
zulvas, session, path, out = sys.argv[1:]
env = dict(os.environ, ZULVAS_SESSION=session)
with open(out, "w") as stdout:
    p = subprocess.Popen([zulvas, "-v", "send", path, "--to", "recipient", "--approver", "approver"],
                         stdout=stdout, stderr=subprocess.PIPE, env=env, text=True)
    seen = 0
    for line in p.stderr:
        if line.startswith("sent chunk "):
            seen += 1
            if seen == 3:
                p.send_signal(signal.SIGKILL)
                break
    p.wait()
    sys.exit(0 if seen == 3 and p.returncode == -signal.SIGKILL else 1)
PY
big_task=$(sed -n 's/^task //p' "$work/killed.out")
[ -n "$big_task" ] || fail "the killed send did not print its task id"
as sender --json status "$big_task" >"$work/killed-status.json"
missing=$(jq -c '.files[0].missingChunkIndexes' "$work/killed-status.json")
held=$(jq -r --argjson n "$chunks" '[range($n)] - .files[0].missingChunkIndexes | length' "$work/killed-status.json")
if [ "$held" -lt 3 ] || [ "$held" -ge "$chunks" ]; then
  fail "after the kill the server holds $held of $chunks chunks (missing $missing); expected some but not all"
fi
big_file=$(jq -r '.files[0].fileId' "$work/killed-status.json")

# The held chunk 0 again, with Expect: 100-continue: the front refuses it with the chunk's own code. (nginx tests
# the expectation before it discards a refused body, so curl is told to go on and sends the body anyway.)
token=$(jq -r .token "$work/session-sender.json")
reservation=$(jq -r '.storageReservationId // ""' "$work/killed-status.json")
[ -n "$reservation" ] || fail "the sender's read of an uploading task does not name its storage reservation"
head -c 1048576 "$work/big.bin" >"$work/chunk0.bin"
expect=$(curl -sS -o "$work/expect.body" -D "$work/expect.headers" -X PUT --expect100-timeout 60 \
  -H 'Expect: 100-continue' -H "Authorization: Bearer $token" -H 'Accept: application/json' \
  -H 'Content-Type: application/octet-stream' -H "X-Vyr-Storage-Reservation: $reservation" \
  --data-binary @"$work/chunk0.bin" -w '%{http_code}' \
  "$url/file-channel/v1/task-upload/$corp/$big_task/$big_file/chunk/000000")
[ "$expect" = 409 ] || fail "a PUT of a held chunk with Expect: 100-continue answered $expect, not 409"
grep -qi '^X-Vyr-Error: chunk_already_verified' "$work/expect.headers" ||
  fail "the held chunk's refusal is not chunk_already_verified: $(cat "$work/expect.headers" "$work/expect.body")"

# Every chunk PUT leaves one PUT line in the access log (under the completion or refusal location it ends in);
# nothing else PUTs. The resume must PUT each missing chunk once and nothing more; the lines are counted after
# the download, long after the last PUT's line is written.
put_lines() { grep -c '"PUT ' "$access_log" || true; }
before=$(put_lines)
as sender --json send --resume "$big_task" "$work/big.bin" >"$work/resume.json" ||
  fail "send --resume failed: $(cat "$work/resume.json")"
expected_puts=$(jq '.files[0].missingChunkIndexes | length' "$work/killed-status.json")
[ "$(jq -r '.files[0].chunksSent' "$work/resume.json")" = "$expected_puts" ] || fail "resume --json: $(cat "$work/resume.json")"
[ "$(as sender --json status "$big_task" | jq -c '.files[0].missingChunkIndexes')" = "[]" ] ||
  fail "chunks are still missing after the resume"
approve_when_ready "$big_task"
receive_same "$big_task" "$work/big.bin"
after=$(put_lines)
[ $((after - before)) -eq "$expected_puts" ] ||
  fail "the resume PUT $((after - before)) chunks; the server was missing $expected_puts ($missing)"

# Stopped with Ctrl-C after three chunks: the send says how to finish it, and that command, run as printed (on a
# terminal, for the progress bar), finishes it; the bar starts at what the server already holds.
chunks2=20
head -c $((chunks2 * 1048576 - 777)) /dev/urandom >"$work/big two.bin"
python3 - "$zulvas" "$work/session-sender.json" "$work/big two.bin" "$work/sigint.out" "$work/sigint.err" <<'PY' ||
import os, signal, subprocess, sys
zulvas, session, path, out, err = sys.argv[1:]
env = dict(os.environ, ZULVAS_SESSION=session)
with open(out, "w") as stdout, open(err, "w") as stderr:
    p = subprocess.Popen([zulvas, "-v", "send", path, "--to", "recipient", "--approver", "approver"],
                         stdout=stdout, stderr=subprocess.PIPE, env=env, text=True)
    seen = 0
    for line in p.stderr:
        stderr.write(line)
        if line.startswith("sent chunk "):
            seen += 1
            if seen == 3:
                p.send_signal(signal.SIGINT)
                break
    stderr.write(p.stderr.read())
    p.wait()
    sys.exit(0 if seen == 3 and p.returncode == 130 else 1)
PY
  fail "the send stopped with SIGINT did not exit 130: $(cat "$work/sigint.err")"
int_task=$(sed -n 's/^task //p' "$work/sigint.out")
hint=$(sed -n 's/^  \(zulvas send --resume .*\)$/\1/p' "$work/sigint.err")
[ -n "$int_task" ] && [ "$hint" = "zulvas send --resume $int_task '$work/big two.bin'" ] ||
  fail "the interrupted send's hint is not the resume command: $(cat "$work/sigint.err")"
held2=$(as sender --json status "$int_task" | jq --argjson n "$chunks2" '$n - (.files[0].missingChunkIndexes | length)')
[ "$held2" -ge 3 ] && [ "$held2" -lt "$chunks2" ] || fail "after SIGINT the server holds $held2 of $chunks2 chunks"
mkdir -p "$work/bin"
ln -s "$zulvas" "$work/bin/zulvas"
rc=0
PATH="$work/bin:$PATH" ZULVAS_SESSION="$work/session-sender.json" script -qefc "$hint" "$work/resume.typescript" >/dev/null || rc=$?
[ $rc -eq 0 ] || fail "the printed resume command exited $rc: $(cat -v "$work/resume.typescript")"
[ "$(as sender --json status "$int_task" | jq -c '.files[0].missingChunkIndexes')" = "[]" ] ||
  fail "chunks are still missing after the printed resume command"
first=$(grep -ao '[0-9]*\.[0-9]%' "$work/resume.typescript" | head -1 | tr -d %)
python3 -c 'import sys; first, held, size = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]); sys.exit(0 if first >= int(held * 1048576 * 1000 / size) / 10 else 1)' \
  "${first:-0}" "$held2" $((chunks2 * 1048576 - 777)) ||
  fail "the resumed progress bar starts at ${first:-nothing}%, not at the $held2 of $chunks2 chunks held: $(cat -v "$work/resume.typescript")"

# 3. Exit codes.
rc=0; as sender send "$work/small.bin" >/dev/null 2>"$work/usage.err" || rc=$?
[ $rc -eq 2 ] || fail "a send without --to exited $rc, not 2"
rc=0; as sender --json send "$work/small.bin" --to no-such-user-here >"$work/refused.json" 2>/dev/null || rc=$?
[ $rc -eq 3 ] || fail "a send to an unknown user exited $rc, not 3: $(cat "$work/refused.json")"
[ "$(jq -r .ok "$work/refused.json")" = false ] && [ -n "$(jq -r .err "$work/refused.json")" ] ||
  fail "a refusal with --json does not give ok:false and the code: $(cat "$work/refused.json")"
jq -r .message "$work/refused.json" | grep -q 'no user no-such-user-here' ||
  fail "the refusal does not name the unknown recipient: $(cat "$work/refused.json")"
rc=0; as sender send "$work/small.bin" --to recipient,ghost-of-nobody >/dev/null 2>"$work/refused-two.err" || rc=$?
[ $rc -eq 3 ] && grep -q 'no user ghost-of-nobody on' "$work/refused-two.err" && ! grep -q 'no user recipient' "$work/refused-two.err" ||
  fail "a send to a known and an unknown recipient exited $rc: $(cat "$work/refused-two.err")"
rc=0; as recipient approve "$small_task" >/dev/null 2>"$work/not-approver.err" || rc=$?
[ $rc -eq 3 ] && grep -q 'does not hold the approver role' "$work/not-approver.err" ||
  fail "approving as a user who is no approver exited $rc: $(cat "$work/not-approver.err")"

# The token goes only to the origin that issued it. A listener records every request that reaches it (method, path
# and whether it carried an Authorization header), answering 401; listen <name> [cert key] starts one and sets
# listen_port.
listen() {
  local name=$1
  python3 - "$work/$name.log" "$work/$name.port" "${2:-}" "${3:-}" <<'PY' &
import http.server, os, ssl, sys, threading
log, port_file, cert, key = sys.argv[1:]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with open(log, "a") as f:
            f.write("%s %s authorization=%s\n" % (self.command, self.path,
                                                 "yes" if self.headers.get("Authorization") else "no"))
        body = b'{"err":"unauthorized"}'
        self.send_response(401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
open(log, "a").close()
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
threading.Timer(600, server.shutdown).start()  # never outlives the test by long
server.serve_forever()
PY
  listeners="$listeners $!"
  local n=0
  while [ ! -s "$work/$name.port" ] && [ $n -lt 300 ]; do n=$((n + 1)); sleep 0.1; done
  listen_port=$(cat "$work/$name.port")
}
listeners=""
listen elsewhere
elsewhere="http://127.0.0.1:$listen_port"
for other in "$elsewhere" "https://127.0.0.1:$listen_port" "http://localhost:$front_port" "https://127.0.0.1:$front_port"; do
  rc=0; ZULVAS_URL="$other" as sender --json status "$small_task" >"$work/elsewhere.json" 2>/dev/null || rc=$?
  [ $rc -eq 4 ] && [ "$(jq -r .err "$work/elsewhere.json")" = session_origin_mismatch ] ||
    fail "ZULVAS_URL=$other exited $rc, not 4 (session_origin_mismatch): $(cat "$work/elsewhere.json")"
done
[ ! -s "$work/elsewhere.log" ] || fail "the session's token went elsewhere: $(cat "$work/elsewhere.log")"
ZULVAS_URL="$url/" as sender --json status "$small_task" >"$work/same-origin.json" ||
  fail "ZULVAS_URL naming the session's own origin was refused: $(cat "$work/same-origin.json")"
# The listener does record: a sign-in there reaches it (with no token, as every sign-in).
printf 'not-a-password\n' | ZULVAS_SESSION="$work/session-elsewhere.json" "$zulvas" login --url "$elsewhere" --user x \
  --password-stdin >/dev/null 2>&1 || true
grep -q '^POST /api/public/v2/identity-session/sessions/login authorization=no$' "$work/elsewhere.log" ||
  fail "the listener recorded no sign-in: $(cat "$work/elsewhere.log")"

# A server certificate that cannot be verified has its own exit code; with its authority trusted the same sign-in
# reaches the server.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.crt" -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 || fail "openssl could not make a test certificate"
listen tls "$work/tls.crt" "$work/tls.key"
rc=0
printf 'not-a-password\n' | ZULVAS_SESSION="$work/session-tls.json" "$zulvas" --json login --url "https://127.0.0.1:$listen_port" \
  --user x --password-stdin >"$work/tls.json" 2>/dev/null || rc=$?
[ $rc -eq 5 ] && [ "$(jq -r .err "$work/tls.json")" = certificate_not_trusted ] ||
  fail "a self-signed server certificate exited $rc, not 5: $(cat "$work/tls.json")"
[ ! -s "$work/tls.log" ] || fail "a request went through the certificate that was not trusted: $(cat "$work/tls.log")"
rc=0
printf 'not-a-password\n' | SSL_CERT_FILE="$work/tls.crt" ZULVAS_SESSION="$work/session-tls.json" "$zulvas" login \
  --url "https://127.0.0.1:$listen_port" --user x --password-stdin >/dev/null 2>&1 || rc=$?
[ $rc -eq 4 ] && grep -q '^POST /api/public/v2/identity-session/sessions/login ' "$work/tls.log" ||
  fail "with the certificate trusted the sign-in exited $rc and the server saw: $(cat "$work/tls.log")"
for pid in $listeners; do kill "$pid" 2>/dev/null || true; done

# 4. The SMS second factor: the client asks for the code after the password (both read from stdin here).
admin_pass=$(jq -r .bootstrap.password "$var/zulvas.json")
admin_token=$(curl -sS "$url/api/public/v2/identity-session/sessions/login" -H 'Content-Type: application/json' \
  -d "$(jq -nc --arg p "$admin_pass" '{username: "admin", passwd: $p}')" | jq -r .data.token)
api_admin() {
  curl -sS "$url$1" -H "Authorization: Bearer $admin_token" -H 'Content-Type: application/json' -d "$2"
}
api_admin /api/v2/organization-access/users/create \
  '{"username":"smsuser","passwd":"Str0ng-Pass-sms!","name":"smsuser","mobile":"13800138000"}' >"$work/sms-user.json"
# The policy is switched on only when every active user has a mobile to send the code to.
for u in admin sender recipient approver; do
  api_admin /api/v2/organization-access/users/update "{\"id\":\"$u\",\"mobile\":\"13800138001\"}" >/dev/null
done
api_admin /api/v2/organization-access/account-security-policy/update '{"smsEnabled":true}' >"$work/sms-policy.json"
python3 - "$zulvas" "$work/session-smsuser.json" "$url" "$corp" "$var/log" >"$work/sms-login.json" <<'PY' ||
import glob, json, os, re, subprocess, sys, time
zulvas, session, url, corp, logs = sys.argv[1:]
def codes():
    found = []
    for path in glob.glob(os.path.join(logs, "*")):
        with open(path, errors="replace") as f:
            found += re.findall(r"sms devLog challengeId=(\S+) code=(\d{6})", f.read())
    return found
before = len(codes())
p = subprocess.Popen([zulvas, "--json", "login", "--url", url, "--corp", corp, "--user", "smsuser",
                      "--password-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                     env=dict(os.environ, ZULVAS_SESSION=session))
p.stdin.write("Str0ng-Pass-sms!\n")
p.stdin.flush()
found = []
for _ in range(600):  # the code is in the log once the login has answered; bounded by attempts
    found = codes()
    if len(found) > before or p.poll() is not None:
        break
    time.sleep(0.1)
if len(found) <= before:
    print(json.dumps({"error": "no SMS code in the server's log"}))
    p.kill()
    sys.exit(1)
out, _ = p.communicate(found[-1][1] + "\n", timeout=120)
sys.stdout.write(out)
sys.exit(p.returncode)
PY
  fail "the SMS sign-in failed: $(cat "$work/sms-user.json" "$work/sms-policy.json" "$work/sms-login.json")"
[ "$(jq -r .username "$work/sms-login.json" 2>/dev/null)" = smsuser ] || fail "the SMS sign-in: $(cat "$work/sms-login.json")"

kill -TERM "$stack_pid"
wait "$stack_pid" || true
stack_pid=""
rc=0; as sender --json status "$small_task" >"$work/stopped.json" 2>/dev/null || rc=$?
[ $rc -eq 75 ] || fail "status against a stopped server exited $rc, not 75"
[ "$(jq -r .exitCode "$work/stopped.json")" = 75 ] || fail "the stopped server's --json: $(cat "$work/stopped.json")"
as sender logout >/dev/null 2>&1 || fail "logout against a stopped server failed"
[ ! -e "$work/session-sender.json" ] || fail "logout left the session file"
rc=0; as sender status "$small_task" >/dev/null 2>&1 || rc=$?
[ $rc -eq 4 ] || fail "status without a session exited $rc, not 4"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "passed"
