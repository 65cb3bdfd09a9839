#!/usr/bin/env bash
# Installs the dependencies, builds, and starts zulvas-drogon on 127.0.0.1:18080 with a local configuration under
# var/ (git-ignored). The first run generates var/zulvas.json with fresh random peppers and bootstrap password
# (mode 0600, scripts/local-config.sh) and prints the password once; later runs reuse the file. A new database is
# initialised first.
# ZULVAS_VAR_DIR and ZULVAS_BUILD_DIR move the local state and the build elsewhere (default var/ and build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
var=${ZULVAS_VAR_DIR:-$root/var}
build=${ZULVAS_BUILD_DIR:-$root/build}
config="$var/zulvas.json"
binary="$build/zulvas-drogon"

"$root/scripts/install-deps.sh"
ZULVAS_BUILD_DIR="$build" "$root/scripts/build.sh"

export ZULVA_LOG_DIR="$var/log"

"$root/scripts/local-config.sh" "$var"

# A new database is initialised; so is a file an earlier failed initialisation left without tables (it rolls
# back completely). An existing schema is left to the server's version check.
db_path=$(jq -r '.dbPath // empty' "$config")
if [ -n "$db_path" ]; then
  if [ ! -e "$db_path" ] ||
     [ -z "$(sqlite3 "$db_path" "SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1")" ]; then
    "$binary" -c "$config" --init-db
  fi
fi

# Office previews: with ZULVAS_OFFICE_SPOOL set (an absolute folder), the server hands Office documents to the
# conversion spool there; the worker mode must run beside it, e.g.
#   build/zulvas-drogon --office-preview-worker --office-preview-spool "$ZULVAS_OFFICE_SPOOL" \
#       --office-preview-executable /usr/lib/libreoffice/program/soffice
if [ -n "${ZULVAS_OFFICE_SPOOL:-}" ]; then
  mkdir -p -m 0750 "$ZULVAS_OFFICE_SPOOL"
  export ZULVA_OFFICE_PREVIEW_SPOOL_ROOT="$ZULVAS_OFFICE_SPOOL"
fi

exec "$binary" -c "$config"
