#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is present.
# With --run, only what building and running the local stack needs (scripts/run-server.sh): the build packages,
# nginx, clamd with sigtool, PostgreSQL, and python3 for scripts/try-send.sh; no test services.
# With --build, only what the build needs (scripts/run-server.sh installs those first and the rest of --run while
# the server builds).
# With --check after the mode, installs nothing and exits 1 when a package of the mode is missing (0 when none is).
set -euo pipefail
mode=all
check=0
case "${1:-}" in
  --run) mode=run; shift ;;
  --build) mode=build; shift ;;
esac
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [--run | --build] [--check]" >&2
  exit 2
fi

# Configuring the build folder finds GoogleTest and Google Benchmark (the same folder builds the tests), so their
# headers belong to the build even when only the server is built.
packages=(
  qt6-base-dev libqt6sql6-sqlite libssl-dev libboost1.81-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev sqlite3
  ccache cmake g++ ninja-build curl jq openssl
  libeasyloggingpp-dev
  libgcrypt20-dev
  prometheus-cpp-dev libcivetweb-dev libcurl4-openssl-dev
)
if [ "$mode" != build ]; then
  # The local stack: the front proxy, the virus scanner (clamav brings sigtool, which builds the local signature
  # set when no real signatures are installed) and the interpreter of the walkthrough script.
  packages+=(nginx clamav-daemon clamav python3)
  # The second database engine: Qt's PostgreSQL driver for the server, and PostgreSQL itself for the tests and a local
  # stack on it (each makes a private cluster of its own with initdb; the machine's own cluster is never used).
  packages+=(libqt6sql6-psql postgresql-15)
fi
if [ "$mode" = all ]; then
  packages+=(wrk)
  # Test services, added as the areas that need them arrive.
  if [ -f "$(dirname "$0")/test-packages.txt" ]; then
    while read -r p; do
      [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p")
    done < "$(dirname "$0")/test-packages.txt"
  fi
fi

# One query for all of them (a query a package took half a second at every start).
declare -A installed=()
while read -r p status; do
  [ "$status" = "install ok installed" ] && installed[${p%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "$check" = 1 ]; then
  [ ${#missing[@]} -eq 0 ]
  exit
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

# The node packages of the tests, pinned in package-lock.json (the S3 test server, the OpenAPI validator, the
# browser test runner, which drives Debian's chromium: no browser is downloaded). Installed again when the lock
# file changes.
if [ "$mode" = all ]; then
  if ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)' 2>/dev/null; then
    echo "the tests need Node.js 20 or later with npm (node --version: $(node --version 2>/dev/null || echo none))" >&2
    exit 1
  fi
  root=$(cd "$(dirname "$0")/.." && pwd)
  stamp="$root/node_modules/.zulvas-lock.sha256"
  want=$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
