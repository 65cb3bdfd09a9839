#!/usr/bin/env bash
# scripts/run-server.sh on a machine that lacks the packages running needs: the build's packages are installed
# first, the rest (nginx, clamd, PostgreSQL) in the background while the server builds, and the stack starts its
# first part only once they are in. Run on a copy of the scripts whose install-deps.sh and build.sh are stand-ins
# that note when they start and end (no package is installed, nothing is built: the server of the given build
# folder runs). Checks that the install and the build overlap and clamd starts after the packages, that a failed
# install stops the start with apt's last lines and the log's path, that a stop during the install waits for apt
# to end and ends the build, and that with nothing missing the build runs in the foreground as before.
# Usage: run_server_packages_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or sigtool is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" zrp nginx clamd sigtool jq sqlite3 python3 curl
stack_pick_ports

copy="$work/root"
mkdir -p "$copy"
cp -r "$root/scripts" "$root/deploy" "$root/web" "$copy/"
marks="$work/marks"
cat > "$copy/scripts/install-deps.sh" <<STUB
#!/usr/bin/env bash
case "\$*" in
  --build) exit 0 ;;
  "--run --check") [ "\${STUB_MISSING:-1}" = 0 ]; exit ;;
  --run)
    echo "apt-start \$(date +%s.%N)" >> "$marks"
    sleep "\${STUB_APT_SECONDS:-3}"
    [ "\${STUB_APT_RC:-0}" = 0 ] || echo "E: the stand-in apt failed"
    echo "apt-end \$(date +%s.%N)" >> "$marks"
    exit "\${STUB_APT_RC:-0}" ;;
esac
exit 2
STUB
cat > "$copy/scripts/build.sh" <<STUB
#!/usr/bin/env bash
echo "build-start \$(date +%s.%N)" >> "$marks"
sleep "\${STUB_BUILD_SECONDS:-3}"
echo "build-end \$(date +%s.%N)" >> "$marks"
STUB
chmod +x "$copy/scripts/install-deps.sh" "$copy/scripts/build.sh"

mark() { sed -n "s/^$1 //p" "$marks" | tail -n 1; }
before() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$1" "$2"; }
# run_stack <state folder> <console>: the copy's run-server.sh in the background (stack_pid).
run_stack() {
  : > "$marks"
  ZULVAS_SIGNATURES=local "$copy/scripts/run-server.sh" --var "$1" --build "$build" --front-port "$front_port" \
    --port "$server_port" >"$2" 2>&1 &
  stack_pid=$!
}
wait_ready() {
  local i=0
  while ! grep -q '^zulvas is ready at ' "$1"; do
    kill -0 "$stack_pid" 2>/dev/null && [ $i -lt 1200 ] || { fail "the stack did not become ready:"; cat "$1"; return 1; }
    sleep 0.1
    i=$((i + 1))
  done
}
stop_stack() {
  kill -TERM "$stack_pid"
  wait "$stack_pid" || true
  stack_pid=""
}

# The install and the build side by side; clamd (a package of running) only after the install.
run_stack "$work/var1" "$work/one.out"
if wait_ready "$work/one.out"; then
  before "$(mark build-start)" "$(mark apt-end)" || fail "the build did not start before the install ended"
  before "$(mark apt-start)" "$(mark build-end)" || fail "the install did not start before the build ended"
  grep -n 'waiting for the packages running needs\|starting clamd' "$work/one.out" | head -n 1 |
    grep -q 'waiting for the packages' || fail "clamd started before the packages were waited for"
  grep -q "apt's output: $work/var1/log/install-deps.out" "$work/one.out" || fail "the install's log is not named"
  stop_stack
fi

# A failed install stops the start with apt's last lines.
rc=0
: > "$marks"
STUB_APT_RC=100 ZULVAS_SIGNATURES=local "$copy/scripts/run-server.sh" --var "$work/var2" --build "$build" \
  --front-port "$front_port" --port "$server_port" >"$work/two.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "a failed install ended the start with $rc, not 1"
grep -q 'E: the stand-in apt failed' "$work/two.out" || fail "apt's last lines are not shown"
grep -q "installing the packages running needs failed (exit 100); see $work/var2/log/install-deps.out" \
  "$work/two.out" || fail "the failure does not name the install's log"
! grep -q 'starting clamd' "$work/two.out" || fail "clamd started after a failed install"

# A stop during the install waits for apt and ends the build.
STUB_APT_SECONDS=4 STUB_BUILD_SECONDS=30 run_stack "$work/var3" "$work/three.out"
for _ in $(seq 1 100); do [ -n "$(mark apt-start)" ] && [ -n "$(mark build-start)" ] && break; sleep 0.1; done
kill -TERM "$stack_pid"
rc=0
wait "$stack_pid" || rc=$?
stack_pid=""
ended=$(date +%s.%N)
[ "$rc" -eq 143 ] || fail "a stop during the install ended with $rc, not 143"
[ -n "$(mark apt-end)" ] && before "$(mark apt-end)" "$ended" || fail "the stop did not wait for the install to end"
[ -z "$(mark build-end)" ] || fail "the build went on to its end after the stop"
sleep 1
pgrep -f "$copy/scripts/build.sh" >/dev/null && fail "the build still runs after the stop"

# Nothing missing: no install, the build in the foreground after clamd's start, as before.
STUB_MISSING=0 run_stack "$work/var4" "$work/four.out"
if wait_ready "$work/four.out"; then
  [ -z "$(mark apt-start)" ] || fail "an install ran with nothing missing"
  grep -n 'starting clamd\|building zulvas-drogon' "$work/four.out" | head -n 1 | grep -q 'starting clamd' ||
    fail "with nothing missing the build did not wait for clamd's start"
  stop_stack
fi

[ "$failures" -eq 0 ] || exit 1
echo "run-server.sh installs the packages of running beside the build"
