#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is present.
set -euo pipefail

packages=(
  qt6-base-dev libqt6sql6-sqlite libssl-dev libboost1.81-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev sqlite3
  ccache cmake g++ ninja-build curl jq openssl wrk
  libeasyloggingpp-dev
)
# Test services, added as the areas that need them arrive.
if [ -f "$(dirname "$0")/test-packages.txt" ]; then
  while read -r p; do
    [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p")
  done < "$(dirname "$0")/test-packages.txt"
fi

# The npm S3 server that checks Signature V4, for the S3 client tests (node modules under the build folder).
s3rver_prefix="${ZULVAS_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/npm"
if command -v npm >/dev/null && [ ! -d "$s3rver_prefix/node_modules/@20minutes/s3rver" ]; then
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

