#!/usr/bin/env bash
# docs/api.md as a reader follows it: scripts/run-server.sh brings up the local stack (clamd, the server built in
# the given build folder, nginx) with a private state folder on free ports, and api_doc_commands.py runs the
# page's shell commands against it in order (sign-in, users, policy, two tasks, manifest, chunks, acknowledgements,
# commit, search, approval, download, extract share) and compares what they print with the page's samples.
# Usage: api_doc_commands_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or another tool the page
# uses is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" zad nginx clamd jq python3 curl sha256sum dd
var="$work/var"
page="$work/page"
mkdir -p "$page"

read -r front_port server_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

ZULVAS_VAR_DIR="$var" ZULVAS_SIGNATURES=local "$root/scripts/run-server.sh" --build "$build" --no-install --no-build \
  --front-port "$front_port" --port "$server_port" >"$work/stack.out" 2>&1 &
stack_pid=$!
i=0
while ! grep -q '^zulvas is ready at ' "$work/stack.out"; do
  if ! kill -0 "$stack_pid" 2>/dev/null || [ $i -ge 3000 ]; then
    echo "FAIL: the stack did not become ready:"; cat "$work/stack.out"
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
url=$(sed -n 's/^zulvas is ready at //p' "$work/stack.out" | head -n 1)
password=$(jq -r .bootstrap.password "$var/zulvas.json")
[ "$(jq -r .tenant.corpId "$var/zulvas.json")" = local ] || fail "the local stack's corp id is not the page's \"local\""

python3 "$root/tests/stack/api_doc_commands.py" "$root/docs/api.md" "$url" "$password" "$page" ||
  fail "docs/api.md and the server disagree (the page's run is in $page)"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "passed"
