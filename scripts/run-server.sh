#!/usr/bin/env bash
# Installs the dependencies, builds, and starts zulvas-drogon on 127.0.0.1:18080 with a local configuration under
# var/ (git-ignored). The first run generates var/zulvas.json with fresh random peppers and bootstrap password
# (mode 0600) and prints the password once; later runs reuse the file. A new database is initialised first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
var="$root/var"
config="$var/zulvas.json"
binary="$root/build/zulvas-drogon"

"$root/scripts/install-deps.sh"
ZULVAS_BUILD_DIR="$root/build" "$root/scripts/build.sh"

mkdir -p "$var" "$var/data" "$var/log"
chmod 0700 "$var"
export ZULVA_LOG_DIR="$var/log"

if [ ! -e "$config" ]; then
  session_pepper=$(openssl rand -hex 32)
  password_pepper=$(openssl rand -hex 32)
  bootstrap_password=$(openssl rand -base64 24 | tr -d '\n/+=')
  tmp="$config.tmp"
  rm -f "$tmp"
  # The file holds secrets: create it 0600 before anything is written into it.
  (umask 077 && : > "$tmp")
  jq -n \
    --arg dataRoot "$var/data" \
    --arg dbPath "$var/zulvas.db" \
    --arg sessionPepper "$session_pepper" \
    --arg passwordPepper "$password_pepper" \
    --arg bootstrapPassword "$bootstrap_password" \
    '{
      nodeId: "node-local",
      listen: {host: "127.0.0.1", port: 18080},
      tenant: {mode: "single", corpId: "local"},
      dataRoot: $dataRoot,
      dbPath: $dbPath,
      auth: {sessionPepper: $sessionPepper, passwordPepper: $passwordPepper},
      bootstrap: {enabled: true, corpId: "local", username: "admin", password: $bootstrapPassword}
    }' > "$tmp"
  chmod 0600 "$tmp"
  sync "$tmp" 2>/dev/null || true
  mv "$tmp" "$config"
  echo "Generated $config"
  echo "Bootstrap administrator: corp \"local\", user \"admin\", password: $bootstrap_password"
  echo "(shown only now; it is stored in $config)"
  unset session_pepper password_pepper bootstrap_password
fi

db_path=$(jq -r '.dbPath // empty' "$config")
if [ -n "$db_path" ] && [ ! -e "$db_path" ]; then
  "$binary" -c "$config" --init-db
fi

exec "$binary" -c "$config"
