#!/usr/bin/env bash
# The README's two first steps against each other: scripts/run-server.sh brings up the local stack (clamd, the
# server built in the given build folder, nginx) with a private state folder on free ports, and scripts/try-send.sh
# sends a file of three chunks through it. Checks that the send answers "OK <sha256 of the file>", that the file
# was scanned by clamd with a signature version and is stored encrypted, that the bootstrap password is shown on
# the first start only, that a second start on the same state sends again with the users it made, that SIGTERM
# stops every part, and that try-send then names the step that failed and what to do.
# Usage: try_send_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or sigtool is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" zts nginx clamd sigtool jq sqlite3 python3 curl
var="$work/var"

stack_pick_ports

stop_stack() {
  kill -TERM "$stack_pid"
  local rc=0
  wait "$stack_pid" || rc=$?
  stack_pid=""
  [ "$rc" -eq 143 ] || fail "run-server.sh ended with $rc on SIGTERM, not 143"
}

# Three chunks of 1 MiB, 1 MiB and 0.5 MiB: the manifest's root pairs the lone third leaf with itself. The
# configuration is made first (as run-server.sh would) so that the chunk size can be set small.
ZULVAS_PORT="$server_port" "$root/scripts/local-config.sh" "$var" >/dev/null
jq '.transfer = {chunkSize: 1048576}' "$var/zulvas.json" > "$var/zulvas.json.tmp"
chmod 0600 "$var/zulvas.json.tmp"
mv "$var/zulvas.json.tmp" "$var/zulvas.json"
rm -f "$var/zulvas.json.tmp"

# The bootstrap password is shown on a configuration's first start: this one was made above, so run-server.sh
# shows it only when it made the configuration itself (checked on a second state folder below).
start_stack "$work/first.out"
grep -q "^zulvas is ready at http://127.0.0.1:$front_port\$" "$work/first.out" ||
  fail "the ready line does not name the front proxy's address"
[ "$(grep -c '^zulvas is ready at ' "$work/first.out")" -eq 1 ] || fail "the ready line is not printed exactly once"
grep -q "Real signatures must be installed for production" \
  "$work/first.out" || fail "no warning about the local test signatures"

run_try_send() {
  local out=$1
  local rc=0
  ZULVAS_VAR_DIR="$var" SIZE_MIB=2.5 TRY_SEND_TIMEOUT=300 "$root/scripts/try-send.sh" >"$out" 2>&1 || rc=$?
  echo "$rc"
}
rc=$(run_try_send "$work/send1.out")
if [ "$rc" -ne 0 ] || ! grep -Eq '^OK [0-9a-f]{64}$' "$work/send1.out"; then
  fail "try-send.sh did not answer OK (exit $rc):"; cat "$work/send1.out"
fi
grep -q 'in 3 chunk(s)' "$work/send1.out" || fail "the file was not sent in three chunks"

sql() { sqlite3 -cmd '.timeout 10000' "$var/zulvas.db" "$1"; }
# The file was scanned by clamd with a versioned database, and what is stored is the cipher of what was sent.
sent_sha=$(sed -n 's/^OK //p' "$work/send1.out")
[ "$(sql "SELECT status || '|' || signature_version FROM antivirus_scan_record WHERE sha256='$sent_sha' OR file_pk IN
     (SELECT file_pk FROM task_file_crypto WHERE plain_sha256='$sent_sha') ORDER BY id DESC LIMIT 1")" = "clean|1" ] ||
  fail "no clean scan with signature version 1 for the sent file"
cipher=$(sql "SELECT cipher_rel_path FROM task_file_crypto WHERE plain_sha256='$sent_sha' LIMIT 1")
if [ -z "$cipher" ] || [ ! -s "$(jq -r .dataRoot "$var/zulvas.json")/$cipher" ]; then
  fail "the sent file is not stored encrypted"
fi
# The local signature set finds the test signature's text anywhere in a stream, and nothing in a clean one.
scan() {
  python3 - "$var/clamav/clamd.sock" "$1" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
data = sys.argv[2].encode()
s.sendall(b"zINSTREAM\0" + struct.pack(">I", len(data)) + data + struct.pack(">I", 0))
reply = b""
while not reply.endswith(b"\0"):
    part = s.recv(256)
    if not part:
        break
    reply += part
print(reply.rstrip(b"\0").decode())
PY
}
[[ "$(scan "minutes EICAR-STANDARD-ANTIVIRUS-TEST-FILE end")" == *"Eicar-Test-Signature"*FOUND ]] ||
  fail "the local signature set does not find the test signature"
[ "$(scan "quarterly figures")" = "stream: OK" ] || fail "the local signature set does not pass a clean stream"
[ "$(stat -c %a "$var/keys/master.json")" = 600 ] || fail "the master key file is not 0600"
[ "$(stat -c %a "$var/try-send-users.json")" = 600 ] || fail "the demo users' passwords are not kept 0600"

stop_stack
for part in "$var/nginx/nginx.pid" "$var/clamav/clamd.pid" "$var/front.url"; do
  [ ! -e "$part" ] || fail "$part is left after the stop"
done
for port in "$front_port" "$server_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "port $port still answers after the stop"; fi
done
rc=0
ZULVAS_VAR_DIR="$var" "$root/scripts/try-send.sh" >"$work/stopped.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "try-send.sh against a stopped stack exited $rc, not 1"
grep -q '^FAILED at step: find the stack' "$work/stopped.out" && grep -q 'what to do: .*run-server.sh' \
  "$work/stopped.out" || { fail "try-send.sh does not say what failed and what to do:"; cat "$work/stopped.out"; }

# A second start on the same state: no password shown, the users and their stored passwords reused.
start_stack "$work/second.out"
! grep -q 'Bootstrap administrator' "$work/second.out" || fail "the second start shows the bootstrap password"
rc=$(run_try_send "$work/send2.out")
[ "$rc" -eq 0 ] && grep -Eq '^OK [0-9a-f]{64}$' "$work/send2.out" || { fail "the second send failed:"; cat "$work/send2.out"; }
! grep -q 'created user\|reset the password' "$work/send2.out" || fail "the second send did not reuse the users"
stop_stack

# A state folder the stack makes itself shows the password once, the one stored in its configuration.
var="$work/fresh"
start_stack "$work/fresh.out"
password=$(jq -r .bootstrap.password "$var/zulvas.json")
[ "$(grep -c -F "password: $password" "$work/fresh.out")" -eq 1 ] || fail "the first start does not show the password"
grep -q "$root/docs/api.md" "$work/fresh.out" || fail "the walkthrough's path is not shown"
stop_stack

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "passed"
