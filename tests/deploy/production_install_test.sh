#!/usr/bin/env bash
# The production install of deploy/README.md, run in a temporary root: the commands of its numbered steps are taken
# from the README itself, moved under the root ($R/etc/zulvas, $R/var/lib/zulvas, ...), run as the user running the
# test instead of zulvas, and with systemctl replaced by starting and stopping the built server here (the start
# waits with the unit's own readiness probe). What each step must leave behind is checked: the folders and their
# modes, the master key and its backup, a configuration the server loads, a database, a server that answers, the
# bootstrap administrator, the TLS front rendered from the template answering over HTTPS, an online backup of the
# running server's database, and a restore after losing the database and the data folder. Usage: $0 <build folder>
# errtrace: the ERR trap that marks a failed step also fires inside the functions a step runs.
set -Euo pipefail
build=${1:?usage: $0 <build folder>}
src=$(cd "$(dirname "$0")/../.." && pwd)
readme="$src/deploy/README.md"
for tool in jq sqlite3 curl openssl nginx python3 tar; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
binary="$build/zulvas-drogon"
[ -x "$binary" ] || { echo "FAIL: no server binary at $binary"; exit 1; }
work=$(mktemp -d /tmp/zulvas-install-XXXXXX)
R="$work/root"
mkdir -p "$R"
server_pid=""
nginx_pid=""
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null
  if [ "$failures" -gt 0 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
front_port=$(free_port)
user=$(id -un)
group=$(id -gn)

# The fenced blocks of each numbered step of the production install, one file per step.
awk -v out="$work/step" '
  /^## Production install/ { inside = 1; next }
  inside && /^## / { inside = 0 }
  !inside { next }
  /^[0-9]+\. \*\*/ { step = $1 + 0; next }
  /^ *```/ { fenced = !fenced; next }
  fenced && step { sub(/^ +/, ""); print > (out "-" step ".sh") }
' "$readme"
# Moves a step under the root and onto this user; systemctl for the server becomes the functions below.
relocate() {
  sed -e "s#/usr/local/bin/zulvas-drogon#$binary#g" \
      -e "s#\\([ '=:\"]\\)/\\(etc/zulvas\\|var/lib/zulvas\\|var/log/zulvas\\|var/backups/zulvas\\)#\\1$R/\\2#g" \
      -e "s#\\(^\\|[ '=]\\)deploy/#\\1$src/deploy/#g" \
      -e "s#-o \\(root\\|zulvas\\) -g zulvas#-o $user -g $group#g" \
      -e "s#chown root:zulvas#chown $user:$group#g" \
      -e "s#runuser -u zulvas -- ##g" \
      -e "s#systemctl stop zulvas#stop_server#g; s#systemctl start zulvas#start_server#g" \
      -e "s#systemctl restart zulvas#restart_server#g" \
      -e '/systemd-tmpfiles\|systemctl\|debconf\|apt-get\|\/etc\/systemd\|\/usr\/lib\/\|\/etc\/clamav\|\/etc\/nginx/d' "$1"
}
run_step() {
  [ -s "$work/step-$1.sh" ] || { fail "deploy/README.md has no commands for step $1"; return; }
  relocate "$work/step-$1.sh" > "$work/run-$1.sh"
  # Nothing of the host outside the temporary root may be written: a step still naming a system path is not run.
  local outside
  outside=$(sed -e "s#$R/##g" -e "s#$work/##g" -e "s#$src/##g" -e "s#$binary##g" "$work/run-$1.sh" |
            grep -E "(^|[ '=:\"])/(etc|var|usr|media|run|srv|opt|home|root)/" || true)
  if [ -n "$outside" ]; then
    fail "step $1 still names a path outside the temporary root; not run: $outside"
    return
  fi
  # In this shell, not a subshell, so that a server the step starts is the one this test stops; any command of the
  # step that fails marks it failed.
  step_failed=0
  trap 'step_failed=1' ERR
  # shellcheck disable=SC1090
  . "$work/run-$1.sh" > "$work/run-$1.out" 2>&1
  trap - ERR
  [ "$step_failed" = 0 ] || fail "step $1 failed: $(tail -n 5 "$work/run-$1.out")"
}
probe=$(sed -n 's/^ExecStartPost=//p' "$src/deploy/systemd/zulvas.service" | sed "s#127.0.0.1:18080#127.0.0.1:$port#")
grep -q "127.0.0.1:$port/api/health" <<<"$probe" || fail "the unit's readiness probe does not ask 127.0.0.1:18080/api/health"
start_server() {
  ZULVA_LOG_DIR="$R/var/log/zulvas" "$binary" -c "$R/etc/zulvas/zulvas.json" >> "$work/server.out" 2>&1 &
  server_pid=$!
  # The unit's readiness probe, as systemd would run it after starting the server (TimeoutStartSec bounds it); a
  # server that exits ends the wait here, as systemd would see its main process go.
  timeout 180 bash -c "$probe" &
  local probe_pid=$!
  while kill -0 "$probe_pid" 2>/dev/null; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      kill -TERM "$probe_pid" 2>/dev/null
      wait "$probe_pid" 2>/dev/null
      server_pid=""
      echo "the server exited: $(tail -n 5 "$work/server.out")"
      return 1
    fi
    sleep 0.2
  done
  wait "$probe_pid" || { echo "the server did not answer: $(tail -n 5 "$work/server.out")"; return 1; }
}
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" && wait "$server_pid"
    server_pid=""
  fi
  return 0
}
restart_server() { stop_server && start_server; }
mode_of() { stat -c '%a' "$1" 2>/dev/null || echo missing; }
sign_in() {
  local password
  password=$1
  curl -sS --max-time 10 "http://127.0.0.1:$port/api/public/v2/identity-session/sessions/login" \
    -H 'Content-Type: application/json' \
    -d "$(jq -cn --arg p "$password" --arg c "$(jq -r .tenant.corpId "$R/etc/zulvas/zulvas.json")" \
          '{corpId: $c, username: "admin", passwd: $p}')" | jq -r '.data.role // .err // "no answer"'
}

# Step 1: every library the server links comes with a package of the README's list (or one they depend on).
packages=$(sed -n 's/^ *apt-get install --no-install-recommends //p' "$readme" | head -n 1)
[ -n "$packages" ] || fail "deploy/README.md lists no packages"
if command -v apt-cache >/dev/null && command -v dpkg >/dev/null && [ -n "$packages" ]; then
  # shellcheck disable=SC2086
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $packages 2>/dev/null | sed -n 's/^\([^ <][^ :]*\).*/\1/p' | sort -u > "$work/closure"
  ldd "$binary" | awk '$3 ~ /^\// { print $3 }' | while read -r lib; do
    pkg=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -z "$pkg" ] && continue
    grep -qx "$pkg" "$work/closure" || echo "$pkg"
  done > "$work/unlisted"
  [ -s "$work/unlisted" ] && fail "the server links libraries of packages step 1 does not install: $(tr '\n' ' ' < "$work/unlisted")"
fi

# Step 3: the folders.
run_step 3
for want in "etc/zulvas 750" "etc/zulvas/tls 750" "var/lib/zulvas 750" "var/lib/zulvas/data 750" \
            "var/log/zulvas 750" "var/lib/zulvas/secrets 700"; do
  set -- $want
  [ "$(mode_of "$R/$1")" = "$2" ] || fail "/$1 is $(mode_of "$R/$1"), not $2"
done

# Step 4: the master key, and a backup that is the same key.
run_step 4
key="$R/var/lib/zulvas/secrets/master.key"
[ "$(mode_of "$key")" = 600 ] || fail "the master key is $(mode_of "$key"), not 600"
[ "$(jq -r .mode "$key" 2>/dev/null)" = localSoftwareKey ] &&
  [ "$(jq -r .wrapEncKey "$key" | base64 -d 2>/dev/null | wc -c)" = 16 ] &&
  [ "$(jq -r .wrapMacKey "$key" | base64 -d 2>/dev/null | wc -c)" = 32 ] ||
  fail "the master key is not a local software key of 16 + 32 bytes: $(head -c 40 "$key" 2>&1)"
mkdir -p "$R/media/keys"
install -m 0600 "$key" "$R/media/keys/zulvas-master.key" && cmp -s "$key" "$R/media/keys/zulvas-master.key" ||
  fail "the master key backup differs"

# Step 5: the configuration; here the node listens on a free port and scans nothing (no clamd in this test).
run_step 5
config="$R/etc/zulvas/zulvas.json"
[ "$(mode_of "$config")" = 640 ] || fail "zulvas.json is $(mode_of "$config"), not 640"
jq -e '(.auth.sessionPepper | length) == 64 and (.auth.passwordPepper | length) == 64 and .bootstrap.enabled and
       (.bootstrap.password | length) >= 16 and .crypto.enabled' "$config" > /dev/null ||
  fail "zulvas.json lacks the peppers, the bootstrap password or encryption"
bootstrap_password=$(jq -r .bootstrap.password "$config")
jq --arg r "$R" --argjson port "$port" --argjson storage "$("$src/scripts/local-storage.sh")" '
  .listen.port = $port | .antivirus.enabled = false | .dataRoot = $r + .dataRoot | .dbPath = $r + .dbPath
  | .crypto.masterKeyPath = $r + .crypto.masterKeyPath | .storage = (.storage + $storage)' \
  "$config" > "$config.new" && chmod 0640 "$config.new" && mv "$config.new" "$config"
[ "$(jq -r .storage.controlStatePath "$config")" = "$R/var/lib/zulvas/storage-control-state.json" ] ||
  fail "storage.controlStatePath is $(jq -r .storage.controlStatePath "$config"), not under /var/lib/zulvas"
# The server refuses a configuration it cannot use: its crypto round trip over this key proves both.
"$binary" -c "$config" --crypto-healthcheck > "$work/healthcheck.out" 2>&1 ||
  fail "--crypto-healthcheck refused the configuration: $(tail -n 3 "$work/healthcheck.out")"

# Step 7: the database; the server starts and the unit's probe says it answers.
run_step 7
sqlite3 "$R/var/lib/zulvas/zulvas.db" "SELECT count(*) FROM sqlite_master WHERE type = 'table'" 2>/dev/null |
  grep -qv '^0$' || fail "step 7 did not initialise the database"
[ "$(mode_of "$R/var/lib/zulvas/zulvas.db")" = 600 ] || fail "the database is $(mode_of "$R/var/lib/zulvas/zulvas.db"), not 600"
start_server || fail "the server did not start with the installed configuration"
[ "$(sign_in "$bootstrap_password")" = admin ] || fail "the bootstrap administrator cannot sign in"

# Step 8: the TLS front from the template, answering over HTTPS with the front's certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=files.example.test -days 2 \
  -addext subjectAltName=DNS:files.example.test -keyout "$R/etc/zulvas/tls/front.key" \
  -out "$R/etc/zulvas/tls/front.pem" > /dev/null 2>&1 || fail "no test certificate"
chmod 0600 "$R/etc/zulvas/tls/front.key"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
"$src/scripts/render-nginx-site.sh" LISTEN="127.0.0.1:$front_port" SERVER="127.0.0.1:$port" \
  EVENT_SERVER="127.0.0.1:$port" DATA_ROOT="$R/var/lib/zulvas/data" ACCESS_LOG="$work/nginx/logs/access.log" \
  TLS_CERTIFICATE="$R/etc/zulvas/tls/front.pem" TLS_CERTIFICATE_KEY="$R/etc/zulvas/tls/front.key" \
  CONN_PER_ADDRESS=256 +TLS +ERROR_BRIDGE +CONN_LIMIT \
  < "$src/deploy/nginx/zulvas.conf.template" > "$work/nginx/zulvas.conf" || fail "the site did not render"
cat > "$work/nginx/nginx.conf" <<NGINX
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
$([ "$(id -u)" -eq 0 ] && echo "user $user $group;")
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx/tmp;
  include $work/nginx/zulvas.conf;
}
NGINX
if nginx -t -q -p "$work/nginx" -c "$work/nginx/nginx.conf" > "$work/nginx-t.out" 2>&1; then
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" > /dev/null 2>&1 &
  nginx_pid=$!
  code=$(curl -sS -o /dev/null -w '%{http_code}' --retry 20 --retry-delay 1 --retry-connrefused --max-time 5 \
           --cacert "$R/etc/zulvas/tls/front.pem" --resolve "files.example.test:$front_port:127.0.0.1" \
           "https://files.example.test:$front_port/api/health")
  [ "$code" = 200 ] || fail "the TLS front answered /api/health with $code"
  kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""
else
  fail "nginx refused the rendered site: $(cat "$work/nginx-t.out")"
fi

# Step 9: the bootstrap off, the server restarted; the administrator stays.
run_step 9
jq -e '.bootstrap.enabled == false and .bootstrap.password == ""' "$config" > /dev/null ||
  fail "step 9 left the bootstrap on"
[ "$(mode_of "$config")" = 640 ] || fail "step 9 left zulvas.json $(mode_of "$config"), not 640"
[ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null || fail "the server did not come back after step 9"
[ "$(sign_in "$bootstrap_password")" = admin ] || fail "the administrator is gone after the bootstrap was turned off"

# Step 10: the online backup of the running server, and the data folder.
echo "a stored file" > "$R/var/lib/zulvas/data/restore-marker"
run_step 10
kill -0 "$server_pid" 2>/dev/null || fail "the server stopped during the backup"
[ "$(sqlite3 "$R/var/backups/zulvas/zulvas.db" 'PRAGMA integrity_check' 2>&1)" = ok ] ||
  fail "the database backup is not whole"
[ "$(sqlite3 "$R/var/backups/zulvas/zulvas.db" 'PRAGMA journal_mode' 2>&1)" = wal ] ||
  fail "the database backup is not in WAL mode like the original"
[ "$(mode_of "$R/var/backups/zulvas")" = 700 ] || fail "the backup folder is $(mode_of "$R/var/backups/zulvas"), not 700"

# Step 11: the database and the data folder are lost; the restore brings back a server that answers, knows its
# administrator and has its files.
stop_server
rm -rf "$R/var/lib/zulvas/data" "$R/var/lib/zulvas/zulvas.db" "$R/var/lib/zulvas/zulvas.db-wal" \
  "$R/var/lib/zulvas/zulvas.db-shm"
run_step 11
[ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null || fail "the restored server is not running"
[ "$(sign_in "$bootstrap_password")" = admin ] || fail "the restored database has no administrator"
[ "$(cat "$R/var/lib/zulvas/data/restore-marker" 2>&1)" = "a stored file" ] || fail "the data folder was not restored"
[ "$(mode_of "$R/var/lib/zulvas/zulvas.db")" = 600 ] || fail "the restored database is $(mode_of "$R/var/lib/zulvas/zulvas.db")"
stop_server

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; server console: $work/server.out"
  exit 1
fi
echo "production install: all checks passed"
