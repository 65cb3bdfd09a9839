#!/usr/bin/env bash
# The command-line client (clients/zulvas) against the real local stack (scripts/run-server.sh: nginx, clamd,
# encryption at rest, storage admission), chunks of 1 MiB:
#   - sign-in keeps a 0600 session; a send with --json is parsed; approve and receive give the same bytes back;
#   - a send killed after a few chunks is finished with nothing but the task id: the task's read lists the chunks
#     still missing, only those are PUT again (counted in nginx's access log), and the file comes back the same;
#   - a PUT of a chunk the server holds verified with `Expect: 100-continue` is answered 409 chunk_already_verified
#     before curl sends its body;
#   - a sign-in that asks for the SMS second factor reads the code after the password;
#   - exit codes: a usage error 2, a refusal by the server 3, a stopped server 75, no session 4.
# Usage: cli_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or sigtool is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" zcli nginx clamd sigtool jq sqlite3 python3 curl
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

# A share of the received file with an extract code waits for its own approval.
as sender --json share "$small_task" small.bin --code 4821 --approver approver --limit 2 >"$work/share.json" ||
  fail "share failed: $(cat "$work/share.json")"
[ -n "$(jq -r '.policyId // empty' "$work/share.json")" ] && [ -n "$(jq -r '.approvalRequestId // empty' "$work/share.json")" ] ||
  fail "share --json gives no policy or approval request: $(cat "$work/share.json")"

# A rejected send: the recipient is refused its download at once, not kept waiting.
head -c 100000 /dev/urandom >"$work/rejected.bin"
as sender --json send "$work/rejected.bin" --to recipient --approver approver >"$work/send-rejected.json" 2>/dev/null ||
  fail "the send to reject failed: $(cat "$work/send-rejected.json")"
rejected_task=$(jq -r .taskId "$work/send-rejected.json")
n=0
while [ "$(as sender --json status "$rejected_task" | jq -r .approvalStatus)" != pending ] && [ $n -lt 600 ]; do
  n=$((n + 1)); sleep 0.2
done
as approver --json reject "$rejected_task" --comment "not this one" >"$work/reject.json" ||
  fail "reject failed: $(cat "$work/reject.json")"
[ "$(as sender --json status "$rejected_task" | jq -r .approvalStatus)" = rejected ] ||
  fail "the rejected task does not read rejected: $(as sender status "$rejected_task")"
rc=0; as recipient --json receive "$rejected_task" --out "$work/in-rejected" --timeout 300 >"$work/receive-rejected.json" 2>&1 || rc=$?
[ $rc -eq 3 ] || fail "receiving a rejected task exited $rc, not 3: $(cat "$work/receive-rejected.json")"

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

# 3. Exit codes.
rc=0; as sender send "$work/small.bin" >/dev/null 2>"$work/usage.err" || rc=$?
[ $rc -eq 2 ] || fail "a send without --to exited $rc, not 2"
rc=0; as sender --json send "$work/small.bin" --to no-such-user-here >"$work/refused.json" 2>/dev/null || rc=$?
[ $rc -eq 3 ] || fail "a send to an unknown user exited $rc, not 3: $(cat "$work/refused.json")"
[ "$(jq -r .ok "$work/refused.json")" = false ] && [ -n "$(jq -r .err "$work/refused.json")" ] ||
  fail "a refusal with --json does not give ok:false and the code: $(cat "$work/refused.json")"
rc=0; as recipient approve "$small_task" >/dev/null 2>&1 || rc=$?
[ $rc -eq 3 ] || fail "approving a task with no pending request exited $rc, not 3"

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
