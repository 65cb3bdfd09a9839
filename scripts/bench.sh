#!/usr/bin/env bash
# Builds the benchmarks, which the test command leaves out. Without arguments: all of them (the target
# "benchmarks"). With a name: builds bench_<name> and runs it with the remaining arguments, e.g.
#   scripts/bench.sh bench_yvok --benchmark_repetitions=5
# ZULVAS_BUILD_DIR moves the build (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZULVAS_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
if [ $# -eq 0 ]; then
  ZULVAS_BUILD_DIR="$build" "$root/scripts/build.sh" --target benchmarks
  exit 0
fi
name=$1
shift
ZULVAS_BUILD_DIR="$build" "$root/scripts/build.sh" --target "$name"
exec "$build/$name" "$@"
