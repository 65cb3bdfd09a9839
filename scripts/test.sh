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
phase() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  phases+=("$(printf '%-10s %5d s' "$name" $((SECONDS - started)))")
}
phase packages "$root/scripts/install-deps.sh"
phase configure "$root/scripts/build.sh" --configure-only
phase build "$root/scripts/build.sh"
cd "$build"
phase tests ctest --output-on-failure -j "${ZULVAS_TEST_JOBS:-$(nproc)}" --timeout 900
