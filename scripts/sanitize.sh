#!/usr/bin/env bash
# Builds the server and the tests with a sanitizer, runs the integration tests and a loaded local stack under it,
# and prints the reports that have a frame in the project's sources (the others, inside Qt, glib or the C library
# alone, are counted). The reports of every process stay in <build>/sanitizer-reports/<time>/.
#
#   scripts/sanitize.sh [--sanitize thread|address,undefined] [--tests REGEX] [--unit REGEX] [--no-tests]
#                       [--no-stack] [--no-build] [--rounds N] [--jobs N]
#
#   --sanitize S   ZULVAS_SANITIZE  thread (default; build folder build-tsan) or address,undefined (build-asan)
#   --build DIR    ZULVAS_SANITIZE_BUILD_DIR  the build folder instead
#   --tests REGEX  only the integration tests matching REGEX (ctest -L integration -R REGEX)
#   --no-tests     no integration tests
#   --unit REGEX   also the unit tests matching REGEX (ctest -R REGEX -LE 'integration|stack')
#   --no-stack     no local stack
#   --rounds N     files each of the stack's 4 senders sends (default 3, SIZE_MIB default 4)
#   --no-build     use the build as it is
#   --jobs N       ZULVAS_JOBS  compile jobs (default 6: a sanitizer build is heavy on a shared machine);
#                  ZULVAS_CTEST_JOBS  tests at once (default 4)
#   ZULVAS_SANITIZE_FRONT_PORT  the stack's front port (default 28480; the server listens on the next one)
#   ZULVAS_SANITIZE_LEAKS=1     AddressSanitizer also reports leaks at exit (off: the server leaves some memory
#                               to the process's end on purpose)
# Exit status: 0 when no report has a project frame, 1 when one has, 2 on a usage or build error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

sanitize=${ZULVAS_SANITIZE:-thread}
build=${ZULVAS_SANITIZE_BUILD_DIR:-}
tests_regex=""
run_tests=1
unit_regex=""
run_stack=1
rounds=3
do_build=1
jobs=${ZULVAS_JOBS:-6}
ctest_jobs=${ZULVAS_CTEST_JOBS:-4}
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --tests) tests_regex=${2:?}; shift 2 ;;
    --no-tests) run_tests=0; shift ;;
    --unit) unit_regex=${2:?}; shift 2 ;;
    --no-stack) run_stack=0; shift ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "sanitize: unknown option $1" >&2; usage ;;
  esac
done
case "$sanitize" in
  thread) kind=tsan ;;
  address,undefined|undefined,address|address|undefined) kind=asan ;;
  *) echo "sanitize: --sanitize is thread or address,undefined, not $sanitize" >&2; exit 2 ;;
esac
build=${build:-$root/build-$kind}
say() { printf 'sanitize: %s\n' "$*"; }

if [ "$do_build" = 1 ]; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULVAS_SANITIZE="$sanitize" >/dev/null ||
      { echo "sanitize: cmake could not configure $build" >&2; exit 2; }
  fi
  configured=$(sed -n 's/^ZULVAS_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
  [ "$configured" = "$sanitize" ] ||
    { echo "sanitize: $build is configured with ZULVAS_SANITIZE='$configured', not $sanitize" >&2; exit 2; }
  say "building $build with $sanitize ($jobs jobs)"
  ZULVAS_BUILD_DIR="$build" ZULVAS_JOBS="$jobs" "$root/scripts/build.sh" || { echo "sanitize: build failed" >&2; exit 2; }
fi
[ -x "$build/zulvas-drogon" ] || { echo "sanitize: no server in $build (run without --no-build)" >&2; exit 2; }

reports="$build/sanitizer-reports/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$reports"
# Every sanitized process of the run (test programs, the servers they start, the stack's server) writes its
# reports to <name>.<pid> here instead of its console, and goes on after a report; a ThreadSanitizer report does
# not change the exit status (the tests check the server's own).
export TSAN_OPTIONS="log_path=$reports/tsan halt_on_error=0 exitcode=0 history_size=4 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="log_path=$reports/asan detect_leaks=${ZULVAS_SANITIZE_LEAKS:-0} ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="log_path=$reports/ubsan print_stacktrace=1 halt_on_error=0 ${UBSAN_OPTIONS:-}"
# Qt's own event dispatcher instead of glib's: glib is not instrumented either, and its wake-ups only add reports
# without a project frame.
export QT_NO_GLIB=1

status_line=()
if [ "$run_tests" = 1 ]; then
  say "integration tests${tests_regex:+ matching $tests_regex} ($ctest_jobs at once)"
  args=(--test-dir "$build" -L integration -j "$ctest_jobs" --output-on-failure)
  [ -n "$tests_regex" ] && args+=(-R "$tests_regex")
  if ctest "${args[@]}" >"$reports/ctest-integration.out" 2>&1; then
    status_line+=("integration tests: all passed")
  else
    status_line+=("integration tests: $(grep -E 'tests passed|No tests were found' "$reports/ctest-integration.out" |
      tail -n 1) (see $reports/ctest-integration.out)")
  fi
fi
if [ -n "$unit_regex" ]; then
  say "unit tests matching $unit_regex"
  if ctest --test-dir "$build" -R "$unit_regex" -LE 'integration|stack' -j "$ctest_jobs" --output-on-failure \
       >"$reports/ctest-unit.out" 2>&1; then
    status_line+=("unit tests: all passed")
  else
    status_line+=("unit tests: $(grep -E 'tests passed|No tests were found' "$reports/ctest-unit.out" |
      tail -n 1) (see $reports/ctest-unit.out)")
  fi
fi

if [ "$run_stack" = 1 ]; then
  front_port=${ZULVAS_SANITIZE_FRONT_PORT:-28480}
  stack_var="$build/sanitize-var"
  say "local stack in $stack_var on 127.0.0.1:$front_port, 4 senders x $rounds files of ${SIZE_MIB:-4} MiB"
  # The configuration run-server.sh would generate, with stop lines that fit beside a build on a shared disk: the
  # default (10 GiB free on the data volume) would hold every file back as waiting for space.
  # (Its first run prints the bootstrap password, which stays in the configuration for try-send.sh.)
  ZULVAS_PORT=$((front_port + 1)) "$root/scripts/local-config.sh" "$stack_var" >/dev/null
  jq '.storage = ((.storage // {}) + {dataStopLineBytes: 268435456, systemStopLineBytes: 268435456})' \
    "$stack_var/zulvas.json" >"$stack_var/zulvas.json.tmp"
  chmod 0600 "$stack_var/zulvas.json.tmp"
  mv "$stack_var/zulvas.json.tmp" "$stack_var/zulvas.json"
  ZULVAS_NO_INSTALL=1 ZULVAS_NO_BUILD=1 ZULVAS_SIGNATURES=local \
    "$root/scripts/run-server.sh" --var "$stack_var" --build "$build" --front-port "$front_port" \
    --port $((front_port + 1)) >"$reports/stack.out" 2>&1 &
  stack_pid=$!
  stop_stack() {
    kill -TERM "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  }
  trap stop_stack EXIT
  # The server under the sanitizer starts in tens of seconds.
  for _ in $(seq 600); do
    [ -s "$stack_var/front.url" ] && break
    kill -0 "$stack_pid" 2>/dev/null || break
    sleep 1
  done
  if [ -s "$stack_var/front.url" ]; then
    export ZULVAS_VAR_DIR="$stack_var" SIZE_MIB=${SIZE_MIB:-4}
    sent=1
    failed=0
    # The first send creates the users; then four senders at once. A send that hangs ends after 15 minutes.
    timeout 900 "$root/scripts/try-send.sh" >"$reports/try-send-0.out" 2>&1 || failed=1
    pids=()
    for s in 1 2 3 4; do
      (
        for r in $(seq "$rounds"); do
          timeout 900 "$root/scripts/try-send.sh" >"$reports/try-send-$s-$r.out" 2>&1 || echo failed
        done
      ) >"$reports/try-send-$s.status" &
      pids+=($!)
    done
    wait "${pids[@]}" || true
    failed=$((failed + $(cat "$reports"/try-send-*.status | grep -c failed || true)))
    sent=$((sent + 4 * rounds))
    status_line+=("local stack: $((sent - failed)) of $sent sends OK (outputs in $reports/try-send-*.out)")
  else
    status_line+=("local stack: did not come up; see $reports/stack.out")
  fi
  stop_stack
  trap - EXIT
fi

found=0
python3 "$root/tests/support/sanitizer_harness/project_reports.py" "$reports" || found=$?
for line in "${status_line[@]}"; do say "$line"; done
[ "$found" = 0 ] || exit 1
