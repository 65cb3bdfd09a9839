#!/usr/bin/env bash
# Creates the local state folder given as $1 (data/, log/, keys/, mode 0700) and, when it has none yet, the local
# configuration $1/zulvas.json: absolute paths under $1, fresh random peppers and a fresh bootstrap password,
# encryption at rest on under a fresh master key ($1/keys/master.json), antivirus on against the clamd socket
# $1/clamav/clamd.sock that scripts/run-server.sh starts, and storage admission on with stop lines that fit a small
# disk (a create, chunk or commit that cannot be written is refused with 507 and the storage figures instead of being
# accepted and left waiting). Both files are written 0600; the password is printed once. An existing configuration
# is left as it is (scripts/run-server.sh adds the storage section to one that has none).
#
# Read only when the configuration is generated:
#   ZULVAS_PORT     the server's listen port (default 18081; the front proxy in front of it is what clients use)
#   ZULVAS_NODE_ID  the node id (default node-local); part of every stored path, so fixed once generated
#   ZULVAS_CORP_ID  the tenant's corp id (default local); nodes that send to each other use the same one
#   ZULVAS_DATA_STOP_LINE_BYTES, ZULVAS_SYSTEM_STOP_LINE_BYTES, ZULVAS_RECOVERY_HYSTERESIS_BYTES
#                   the storage section's stop lines (scripts/local-storage.sh gives their defaults)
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

port=${ZULVAS_PORT:-18081}
node_id=${ZULVAS_NODE_ID:-node-local}
corp_id=${ZULVAS_CORP_ID:-local}
master_key="$var/keys/master.json"

# The master key that wraps every file's content key: 16 bytes of wrap encryption key and 32 of wrap MAC key. It is
# made here, before the server starts, so that it exists (0600 in a 0700 folder) from the first run on; an existing
# key is never replaced, since every file encrypted under it would be lost.
if [ ! -e "$master_key" ]; then
  mkdir -p "$var/keys"
  chmod 0700 "$var/keys"
  (umask 077 && : > "$master_key.tmp")
  # printf is a shell builtin: the key never appears on a process's command line.
  printf '{"mode":"localSoftwareKey","version":1,"wrapEncKey":"%s","wrapMacKey":"%s"}\n' \
    "$(openssl rand -base64 16)" "$(openssl rand -base64 32 | tr -d '\n')" > "$master_key.tmp"
  chmod 0600 "$master_key.tmp"
  sync "$master_key.tmp" 2>/dev/null || true
  mv "$master_key.tmp" "$master_key"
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
  --arg nodeId "$node_id" \
  --arg corpId "$corp_id" \
  --argjson port "$port" \
  --arg dataRoot "$var/data" \
  --arg dbPath "$var/zulvas.db" \
  --arg masterKeyPath "$master_key" \
  --arg clamdSocket "$var/clamav/clamd.sock" \
  --argjson storage "$("$(dirname "$0")/local-storage.sh")" \
  '$ENV.ZULVAS_GEN_SESSION_PEPPER as $sessionPepper
  | $ENV.ZULVAS_GEN_PASSWORD_PEPPER as $passwordPepper
  | $ENV.ZULVAS_GEN_BOOTSTRAP_PASSWORD as $bootstrapPassword
  | {
    nodeId: $nodeId,
    listen: {host: "127.0.0.1", port: $port},
    tenant: {mode: "single", corpId: $corpId},
    dataRoot: $dataRoot,
    dbPath: $dbPath,
    auth: {sessionPepper: $sessionPepper, passwordPepper: $passwordPepper},
    bootstrap: {enabled: true, corpId: $corpId, username: "admin", password: $bootstrapPassword},
    crypto: {enabled: true, bulkProvider: "openssl", masterKeyPath: $masterKeyPath},
    antivirus: {enabled: true, mode: "localSocket", socketPath: $clamdSocket,
                timeoutMs: 300000, maxFileBytes: 2097152000},
    storage: $storage
  }' > "$tmp"
chmod 0600 "$tmp"
sync "$tmp" 2>/dev/null || true
mv "$tmp" "$config"
echo "Generated $config"
echo "Bootstrap administrator: corp \"$corp_id\", user \"admin\", password: $bootstrap_password"
echo "(shown only now; it is stored in $config; after the first sign-in set bootstrap.enabled to false"
echo " and remove bootstrap.password from that file)"
