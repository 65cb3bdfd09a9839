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

stack_pick_ports

start_stack "$work/stack.out"
url=$(sed -n 's/^zulvas is ready at //p' "$work/stack.out" | head -n 1)
password=$(jq -r .bootstrap.password "$var/zulvas.json")
[ "$(jq -r .tenant.corpId "$var/zulvas.json")" = local ] || fail "the local stack's corp id is not the page's \"local\""

python3 "$root/tests/stack/api_doc_commands.py" "$root/docs/api.md" "$url" "$password" "$page" ||
  fail "docs/api.md and the server disagree (the page's run is in $page)"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "passed"
