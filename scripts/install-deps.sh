#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is present.
# With --run, only what building and running the local stack needs (scripts/run-server.sh): the build packages,
# nginx, clamd with sigtool, and python3 for scripts/try-send.sh; no test services.
set -euo pipefail
mode=all
if [ "${1:-}" = "--run" ]; then
  mode=run
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--run]" >&2
  exit 2
fi

# Configuring the build folder finds GoogleTest and Google Benchmark (the same folder builds the tests), so their
# headers belong to the build even when only the server is built.
packages=(
  qt6-base-dev libqt6sql6-sqlite libssl-dev libboost1.81-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev sqlite3
  ccache cmake g++ ninja-build curl jq openssl
  libeasyloggingpp-dev
)
# The local stack: the front proxy, the virus scanner (clamav brings sigtool, which builds the local signature
# set when no real signatures are installed) and the interpreter of the walkthrough script.
packages+=(nginx clamav-daemon clamav python3)
if [ "$mode" = all ]; then
  packages+=(wrk)
  # Test services, added as the areas that need them arrive.
  if [ -f "$(dirname "$0")/test-packages.txt" ]; then
    while read -r p; do
      [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p")
    done < "$(dirname "$0")/test-packages.txt"
  fi
fi

# The npm S3 server that checks Signature V4, for the S3 client tests (node modules under the build folder).
s3rver_prefix="${ZULVAS_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/npm"
if [ "$mode" = all ] && command -v npm >/dev/null && [ ! -d "$s3rver_prefix/node_modules/@20minutes/s3rver" ]; then
  mkdir -p "$s3rver_prefix"
  npm install --prefix "$s3rver_prefix" --no-audit --no-fund --loglevel=error @20minutes/s3rver@5.0.0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"

