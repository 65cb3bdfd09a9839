#!/usr/bin/env bash
# Configures and builds everything into build/ (ninja, ccache when present). --configure-only stops after the
# configuration; other arguments go to the build (a target: --target zulvas-drogon).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZULVAS_BUILD_DIR:-$root/build}
jobs=${ZULVAS_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Relative paths in the cache keys: checkouts in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${ZULVAS_BUILD_TYPE:-RelWithDebInfo}"
fi
if [ "${1:-}" = --configure-only ]; then
  exit 0
fi
cmake --build "$build" -j "$jobs" "$@"
