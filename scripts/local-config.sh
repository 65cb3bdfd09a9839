#!/usr/bin/env bash
# Creates the local state folder given as $1 (data/, log/, mode 0700) and, when it has none yet, the local
# configuration $1/zulvas.json: absolute paths under $1, fresh random peppers and a fresh bootstrap password,
# written 0600; the password is printed once. An existing configuration is left as it is.
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <state folder>" >&2
  exit 2
fi
mkdir -p "$1"
var=$(cd "$1" && pwd)
config="$var/zulvas.json"
mkdir -p "$var/data" "$var/log"
chmod 0700 "$var"

if [ -e "$config" ]; then
  exit 0
fi

session_pepper=$(openssl rand -hex 32)
password_pepper=$(openssl rand -hex 32)
bootstrap_password=$(openssl rand -base64 24 | tr -d '\n/+=')
tmp="$config.tmp"
rm -f "$tmp"
# The file holds secrets: create it 0600 before anything is written into it. The secrets reach jq
# through its environment, never its command line (which every local user can read in ps).
(umask 077 && : > "$tmp")
ZULVAS_GEN_SESSION_PEPPER="$session_pepper" \
ZULVAS_GEN_PASSWORD_PEPPER="$password_pepper" \
ZULVAS_GEN_BOOTSTRAP_PASSWORD="$bootstrap_password" \
jq -n \
  --arg dataRoot "$var/data" \
  --arg dbPath "$var/zulvas.db" \
  '$ENV.ZULVAS_GEN_SESSION_PEPPER as $sessionPepper
  | $ENV.ZULVAS_GEN_PASSWORD_PEPPER as $passwordPepper
  | $ENV.ZULVAS_GEN_BOOTSTRAP_PASSWORD as $bootstrapPassword
  | {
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
echo "(shown only now; it is stored in $config; after the first sign-in set bootstrap.enabled to false"
echo " and remove bootstrap.password from that file)"
