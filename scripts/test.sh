#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test; at the end (also after a failure) it prints how
# long each phase took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZULVAS_BUILD_DIR:-$root/build}
phases=()
report() {
  [ ${#phases[@]} -eq 0 ] && return
  echo "time per phase:"
  printf '  %s\n' "${phases[@]}"
}
trap report EXIT
# Runs a phase and notes its time, a failed one's too (with its exit status), before the failure ends the script.
phase() {
  local name=$1 started=$SECONDS rc=0
  shift
  "$@" || rc=$?
  phases+=("$(printf '%-10s %5d s' "$name" $((SECONDS - started)))$([ "$rc" -eq 0 ] || echo " (failed: exit $rc)")")
  return "$rc"
}
phase packages "$root/scripts/install-deps.sh"
phase configure "$root/scripts/build.sh" --configure-only
phase build "$root/scripts/build.sh"
cd "$build"
# More tests at once than there are cores (ZULVAS_TEST_JOBS cores: the machine's unless set), with the cores handed
# out in hundredths: each test claims what it keeps busy (RESOURCE_GROUPS in tests/CMakeLists.txt), so the tests that
# mostly wait leave their share to others and no more is claimed than the machine has. The largest claim is 2.8
# cores, so a machine of fewer than three gets three cores' worth all the same.
cores=${ZULVAS_TEST_JOBS:-$(nproc)}
hundredths=$((cores * 100 > 300 ? cores * 100 : 300))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "cores", "slots": %d}]}]}\n' "$hundredths" \
  > "$build/ctest-cores.json"
phase tests ctest --output-on-failure -j $((cores * 3)) --resource-spec-file "$build/ctest-cores.json" --timeout 900
