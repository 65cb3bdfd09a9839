# The opening of a stack test, sourced by each: stack_test_begin <build folder> <folder prefix> <tool...> skips
# with 77 when a tool is missing, fails without a server binary, and makes a short private folder ($work; clamd's
# Unix socket path must stay under 108 bytes). fail counts a failed check; on exit the stack the test started
# ($stack_pid, when set) is stopped and the folder removed, or kept and named after a failure.

stack_test_begin() {
  build=${1:?usage: $0 <build folder>}
  local prefix=${2:?}
  shift 2
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed (scripts/install-deps.sh --run installs it)"
      exit 77
    fi
  done
  [ -x "$build/zulvas-drogon" ] || { echo "FAIL: no server binary in $build"; exit 1; }
  work=$(mktemp -d "/tmp/$prefix-XXXXXX")
  stack_pid=""
  failures=0
  trap stack_test_finish EXIT
}

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stack_test_finish() {
  if [ -n "$stack_pid" ] && kill -0 "$stack_pid" 2>/dev/null; then
    kill -TERM "$stack_pid"
    wait "$stack_pid" 2>/dev/null || true
  fi
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "state kept in $work"; fi
}
