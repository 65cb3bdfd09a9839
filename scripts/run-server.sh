#!/usr/bin/env bash
# Brings up the whole local stack in the foreground and keeps it running until Ctrl-C or SIGTERM, which stop all
# of it: a private clamd, zulvas-drogon, and nginx as the front proxy that clients talk to (it also serves the web
# client of web/ at /). Installs the Debian packages running needs (scripts/install-deps.sh --run), builds the
# server target only, and keeps its state under one folder (default var/, git-ignored):
#   zulvas.json        the server configuration, generated once by scripts/local-config.sh (0600): fresh peppers
#                      and bootstrap password, encryption at rest on, antivirus on against the clamd below,
#                      storage admission on with stop lines for a small disk (ZULVAS_DATA_STOP_LINE_BYTES ...,
#                      scripts/local-storage.sh)
#   keys/master.json   the master key that wraps the content keys (0600; losing it loses every stored file)
#   zulvas.db          the database (initialised on the first run); data/ the stored files
#   clamav/            clamd.conf, clamd.sock, and db/ with the local signature set when no real one is installed
#   nginx/             nginx.conf and site.conf (rendered on every start from deploy/nginx/zulvas.conf.template)
#   log/               zulvas-drogon.log (the server), server.out (its console), clamd.log, nginx-error.log,
#                      nginx-access.log
#   front.url          the address clients use, written once everything answers (read by scripts/try-send.sh)
# When all parts answer it prints one line "zulvas is ready at <URL>", the bootstrap password (first run only) and
# the walkthrough's path.
#
# Options (each also settable by environment; the option wins):
#   --var DIR          ZULVAS_VAR_DIR     the state folder (default var/ in the checkout)
#   --build DIR        ZULVAS_BUILD_DIR   the build folder (default build/ in the checkout)
#   --front-port N     ZULVAS_FRONT_PORT  nginx's port on 127.0.0.1, the clients' address (default 18080)
#   --port N           ZULVAS_PORT        the server's own port on 127.0.0.1 behind nginx (default: listen.port of
#                                         the configuration, which is generated with 18081)
#   --node-id ID       ZULVAS_NODE_ID     the node id written into a new configuration (default node-local)
#   --corp-id ID       ZULVAS_CORP_ID     the corp id written into a new configuration (default local)
#   --no-install       ZULVAS_NO_INSTALL=1  do not check or install packages
#   --no-build         ZULVAS_NO_BUILD=1    use the server binary as built
#                      ZULVAS_SIGNATURES=local  clamd uses the local test signature set even when
#                                           /var/lib/clamav holds real signatures (default auto: those when present)
#                      ZULVAS_TENANT_QUOTA_BYTES=N  the tenant's storage quota, set on each start (default: a
#                                           quota nobody has changed is fitted once to the data volume's size less
#                                           its stop line)
# Two stacks run side by side with different state folders and ports, e.g.
#   scripts/run-server.sh --var var/b --front-port 28080 --port 28081 --node-id node-b
# A node front for peer nodes (deploy/nginx/zulvas-node.conf.template) in the same nginx, when its values are given:
#   ZULVAS_NODE_FRONT_VALUES="NODE_LISTEN=... NODE_SERVER=... ..."  ZULVAS_NODE_FRONT_SECTIONS="PEER_CHUNKS ..."
#   (values without blanks; scripts/run-two-nodes.sh sets them)
# Office previews: with ZULVAS_OFFICE_SPOOL set (an absolute folder), the server hands Office documents to the
# conversion spool there; the worker mode must run beside it, e.g.
#   build/zulvas-drogon --office-preview-worker --office-preview-spool "$ZULVAS_OFFICE_SPOOL" \
#       --office-preview-executable /usr/lib/libreoffice/program/soffice
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

var=${ZULVAS_VAR_DIR:-$root/var}
build=${ZULVAS_BUILD_DIR:-$root/build}
front_port=${ZULVAS_FRONT_PORT:-18080}
server_port=${ZULVAS_PORT:-}
no_install=${ZULVAS_NO_INSTALL:-0}
no_build=${ZULVAS_NO_BUILD:-0}
node_id=${ZULVAS_NODE_ID:-}
corp_id=${ZULVAS_CORP_ID:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --var) var=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --front-port) front_port=${2:?}; shift 2 ;;
    --port) server_port=${2:?}; shift 2 ;;
    --node-id) node_id=${2:?}; shift 2 ;;
    --corp-id) corp_id=${2:?}; shift 2 ;;
    --no-install) no_install=1; shift ;;
    --no-build) no_build=1; shift ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done

say() { printf '[run-server] %s\n' "$*"; }
die() { printf '[run-server] error: %s\n' "$*" >&2; exit 1; }

valid_port() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]; }
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

valid_port "$front_port" || die "bad front port: $front_port"
[ -z "$server_port" ] || valid_port "$server_port" || die "bad server port: $server_port"

mkdir -p "$var"
var=$(cd "$var" && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
binary="$build/zulvas-drogon"
config="$var/zulvas.json"

# One stack per state folder.
exec 9>"$var/.run-server.lock"
flock -n 9 || die "another run-server.sh is using $var (stop it first, or give this one its own --var)"

started=$SECONDS
if [ "$no_install" != 1 ]; then
  "$root/scripts/install-deps.sh" --run
fi
if [ "$no_build" != 1 ]; then
  say "building zulvas-drogon in $build"
  ZULVAS_BUILD_DIR="$build" "$root/scripts/build.sh" --target zulvas-drogon
fi
[ -x "$binary" ] || die "no server binary at $binary (build it: scripts/build.sh --target zulvas-drogon)"
for tool in nginx clamd sigtool curl jq python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh --run installs it)"
done

# The configuration, generated once; its output (with the bootstrap password) is shown when everything is ready.
first_run_notice=$(
  [ -z "$server_port" ] || export ZULVAS_PORT="$server_port"
  [ -z "$node_id" ] || export ZULVAS_NODE_ID="$node_id"
  [ -z "$corp_id" ] || export ZULVAS_CORP_ID="$corp_id"
  exec "$root/scripts/local-config.sh" "$var"
)
if [ -n "$node_id" ] && [ "$(jq -r '.nodeId' "$config")" != "$node_id" ]; then
  die "$config has node id $(jq -r '.nodeId' "$config"), not $node_id: a node id is fixed once its state exists"
fi
if [ -z "$(jq -r '.antivirus.socketPath // empty' "$config")" ]; then
  die "$config was written by an earlier version of this script: it names no clamd socket (antivirus.socketPath)" \
      "and no master key. Move $var away and start again, or add the crypto and antivirus sections" \
      "scripts/local-config.sh writes"
fi
if [ "$(jq -r '.crypto.enabled // false' "$config")" != true ]; then
  say "WARNING: encryption at rest is off in $config (crypto.enabled): files are stored as plain bytes"
fi
# Storage admission: a configuration from before it was part of the local stack gets the section
# scripts/local-config.sh writes (stop lines that fit a small disk, see scripts/local-storage.sh); one that turned it
# off is kept, with a warning.
if [ "$(jq -r 'has("storage")' "$config")" != true ]; then
  storage_section=$("$root/scripts/local-storage.sh")
  (umask 077 && jq --argjson storage "$storage_section" '. + {storage: $storage}' "$config" > "$config.tmp")
  chmod 0600 "$config.tmp"
  mv "$config.tmp" "$config"
  say "added storage admission to $config: $storage_section"
elif [ "$(jq -r '.storage.admissionEnabled // false' "$config")" != true ]; then
  say "WARNING: storage admission is off in $config (storage.admissionEnabled): on a full disk uploads are" \
      "accepted and then wait instead of being refused with 507"
fi
# The server listens where its configuration says (listen.host, listen.port); --port / ZULVAS_PORT override the port.
port_args=()
if [ -n "$server_port" ]; then
  port_args=(--port "$server_port")
else
  server_port=$(jq -r '.listen.port // 18081' "$config")
fi
server_host=$(jq -r '.listen.host // "127.0.0.1"' "$config")
case "$server_host" in 0.0.0.0|"") server_host=127.0.0.1 ;; esac
valid_port "$server_port" || die "bad listen.port in $config: $server_port"
[ "$server_port" != "$front_port" ] || die "the server and the front proxy cannot share port $front_port"
data_root=$(jq -r '.dataRoot' "$config")
db_path=$(jq -r '.dbPath // empty' "$config")
clamd_socket=$(jq -r '.antivirus.socketPath' "$config")
for p in "$server_port" "$front_port"; do
  port_answers "$p" && die "port $p on 127.0.0.1 is in use (another stack?); choose others with --port / --front-port"
done
# A Unix socket path must fit in 108 bytes.
[ ${#clamd_socket} -lt 100 ] || die "the clamd socket path $clamd_socket is too long for a Unix socket; use a shorter --var"

log="$var/log"
mkdir -p "$log" "$var/clamav/tmp" "$var/nginx/tmp"
export ZULVA_LOG_DIR="$log"

# A new database is initialised; so is a file an earlier failed initialisation left without tables (it rolls
# back completely). An existing schema is left to the server's version check.
if [ -n "$db_path" ]; then
  if [ ! -e "$db_path" ] ||
     [ -z "$(sqlite3 "$db_path" "SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1")" ]; then
    say "initialising $db_path"
    "$binary" -c "$config" --init-db >>"$log/server.out" 2>&1 ||
      die "--init-db failed; see $log/server.out"
  fi
fi

# The tenant's storage quota. The database seeds it with 1 GiB, which a send of about 300 MiB fills (a send reserves
# about 3.3 times its size while it is in flight): a quota nobody has changed yet is fitted to the data volume, its
# size less its stop line (storage.dataStopLineBytes), so that the disk, not the quota, is what limits the local
# stack. ZULVAS_TENANT_QUOTA_BYTES sets it instead, on every start it is given. Later changes by an administrator
# (the Administration screen, /api/v2/files/storage-policy/update) are kept.
fit_tenant_quota() {
  [ -n "$db_path" ] && [ -e "$db_path" ] || return 0
  local corp quota fixed=0 size stop_line
  corp=$(jq -r '.tenant.corpId // .bootstrap.corpId // "local"' "$config")
  if [ -n "${ZULVAS_TENANT_QUOTA_BYTES:-}" ]; then
    [[ "$ZULVAS_TENANT_QUOTA_BYTES" =~ ^[1-9][0-9]*$ ]] ||
      die "ZULVAS_TENANT_QUOTA_BYTES must be a whole number of bytes above 0, not \"$ZULVAS_TENANT_QUOTA_BYTES\""
    quota=$ZULVAS_TENANT_QUOTA_BYTES
    fixed=1
  else
    size=$(df -B1 --output=size "$data_root" 2>/dev/null | tail -n 1 | tr -d ' ')
    stop_line=$(jq -r '.storage.dataStopLineBytes // 67108864' "$config")
    [[ "$size" =~ ^[0-9]+$ ]] && [[ "$stop_line" =~ ^[0-9]+$ ]] || return 0
    quota=$((size - stop_line))
    [ "$quota" -gt 0 ] || return 0
  fi
  # The corp id reaches SQL as a quoted literal; corp ids are letters, digits, '.', '_' and '-'.
  [[ "$corp" =~ ^[A-Za-z0-9._-]+$ ]] || return 0
  local where="tenant_id = (SELECT id FROM tenant_corp WHERE corp_id = '$corp')"
  [ "$fixed" = 1 ] || where="$where AND created_at = updated_at"
  local changed
  changed=$(sqlite3 -cmd '.timeout 10000' "$db_path" \
    "UPDATE tenant_storage_policy SET quota_bytes = $quota, updated_at = MAX(strftime('%s','now'), created_at + 1)
     WHERE $where AND quota_bytes <> $quota; SELECT changes();" 2>>"$log/server.out") ||
    die "could not set the storage quota of tenant $corp in $db_path; see $log/server.out"
  if [ "${changed:-0}" -gt 0 ]; then
    say "storage quota of tenant $corp: $quota bytes ($([ "$fixed" = 1 ] && echo "ZULVAS_TENANT_QUOTA_BYTES" ||
      echo "the data volume less its stop line"))"
  fi
}
fit_tenant_quota

if [ -n "${ZULVAS_OFFICE_SPOOL:-}" ]; then
  mkdir -p -m 0750 "$ZULVAS_OFFICE_SPOOL"
  export ZULVA_OFFICE_PREVIEW_SPOOL_ROOT="$ZULVAS_OFFICE_SPOOL"
fi

# --- clamd: the system's signature databases when installed, else a local set that carries a version ----------
clam="$var/clamav"
signatures=${ZULVAS_SIGNATURES:-auto}
case "$signatures" in auto|local) ;; *) die "ZULVAS_SIGNATURES is auto or local, not $signatures" ;; esac
if [ "$signatures" = auto ] &&
   { compgen -G "/var/lib/clamav/*.cvd" >/dev/null || compgen -G "/var/lib/clamav/*.cld" >/dev/null; }; then
  signature_dir=/var/lib/clamav
  local_signatures=0
else
  signature_dir="$clam/db"
  local_signatures=1
  if [ ! -s "$signature_dir/daily.cud" ]; then
    # The EICAR test signature as a body signature, packed into an unsigned database container with a version:
    # the server takes a verdict as evidence only when clamd reports its signature version and date.
    src=$(mktemp -d "$clam/tmp/sig.XXXXXX")
    printf 'Eicar-Test-Signature:0:*:%s\n' \
      "$(printf 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE' | od -An -tx1 | tr -d ' \n')" > "$src/daily.ndb"
    printf 'local test signatures\n' > "$src/COPYING"
    (cd "$src" && printf 'run-server\n' | sigtool --unsigned --build=daily.cud --cvd-version=1 --datadir=. \
       >"$log/sigtool.out" 2>&1) || die "sigtool could not build the local signature set; see $log/sigtool.out"
    mkdir -p "$signature_dir"
    mv "$src/daily.cud" "$signature_dir/daily.cud"
    rm -rf "$src"
  fi
fi
# Files up to the server's antivirus.maxFileBytes are streamed whole; clamd refuses (never passes) what is larger.
cat > "$clam/clamd.conf" <<EOF
# Written by scripts/run-server.sh on every start.
Foreground yes
DatabaseDirectory $signature_dir
LocalSocket $clamd_socket
LocalSocketMode 600
FixStaleSocket yes
StreamMaxLength 2000M
MaxFileSize 2000M
MaxScanSize 2000M
AlertExceedsMax yes
MaxThreads 4
SelfCheck 0
TemporaryDirectory $clam/tmp
PidFile $clam/clamd.pid
LogFile $log/clamd.log
LogTime yes
EOF

# --- nginx: the front-proxy site rendered from the template -----------------------------------------------------
ngx="$var/nginx"
nginx_user=""
if [ "$(id -u)" -eq 0 ]; then
  # Workers run as this user, not nobody: they store the uploaded chunks the server then reads.
  nginx_user="user $(id -un) $(id -gn);"
fi
# Plain HTTP on loopback: nothing leaves the machine, and curl needs no certificate options (see README.md).
# shellcheck disable=SC2086
"$root/scripts/render-nginx-site.sh" \
  LISTEN="127.0.0.1:$front_port" SERVER="$server_host:$server_port" EVENT_SERVER="$server_host:$server_port" \
  DATA_ROOT="$data_root" ACCESS_LOG="$log/nginx-access.log" CONN_PER_ADDRESS="${ZULVAS_CONN_PER_ADDRESS:-256}" \
  WEB_ROOT="$root/web" +PLAIN +ERROR_BRIDGE +CONN_LIMIT +WEB_CLIENT \
  < "$root/deploy/nginx/zulvas.conf.template" > "$ngx/site.conf.tmp" ||
  die "the front-proxy template did not render (scripts/render-nginx-site.sh)"
mv "$ngx/site.conf.tmp" "$ngx/site.conf"
node_include=""
if [ -n "${ZULVAS_NODE_FRONT_VALUES:-}" ]; then
  # shellcheck disable=SC2086
  "$root/scripts/render-nginx-site.sh" $ZULVAS_NODE_FRONT_VALUES \
    $(for s in ${ZULVAS_NODE_FRONT_SECTIONS:-}; do printf '+%s ' "$s"; done) \
    < "$root/deploy/nginx/zulvas-node.conf.template" > "$ngx/node-site.conf.tmp" ||
    die "the node-front template did not render with ZULVAS_NODE_FRONT_VALUES / ZULVAS_NODE_FRONT_SECTIONS"
  mv "$ngx/node-site.conf.tmp" "$ngx/node-site.conf"
  node_include="include $ngx/node-site.conf;"
fi
cat > "$ngx/nginx.conf" <<EOF
# Written by scripts/run-server.sh on every start.
daemon off;
master_process on;
# One worker per core, each with room for thousands of connections: clients that hold connections open without
# finishing a request (they lose them after client_header_timeout) must not crowd the others out.
worker_processes auto;
worker_rlimit_nofile 16384;
$nginx_user
pid $ngx/nginx.pid;
error_log $log/nginx-error.log warn;
events { worker_connections 8192; }
http {
    access_log $log/nginx-access.log;
    client_body_temp_path $ngx/tmp/body 1 2;
    proxy_temp_path $ngx/tmp/proxy;
    fastcgi_temp_path $ngx/tmp/fastcgi;
    uwsgi_temp_path $ngx/tmp/uwsgi;
    scgi_temp_path $ngx/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    include $ngx/site.conf;
    $node_include
}
EOF
nginx -t -q -e "$log/nginx-error.log" -p "$ngx/" -c "$ngx/nginx.conf" 2>"$log/nginx-check.out" ||
  die "nginx refuses the generated configuration: $(tail -n 3 "$log/nginx-check.out")"

# --- start, in order, and stop everything on the way out ---------------------------------------------------------
clamd_pid=""
server_pid=""
nginx_pid=""
stop_all() {
  trap - EXIT INT TERM
  rm -f "$var/front.url"
  local pid
  for pid in $nginx_pid $server_pid $clamd_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # Each part is waited for (they are this shell's children, so nothing is left to PID 1); a part still there
  # after 30 s is killed.
  for pid in $nginx_pid $server_pid $clamd_pid; do
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_all' EXIT
trap 'echo; say "stopping"; stop_all; exit 130' INT
trap 'say "stopping"; stop_all; exit 143' TERM

# Waits up to $2 seconds for the check $3...; fails at once when the process $1 has exited.
wait_for() {
  local pid=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
clamd_ask() {
  python3 - "$clamd_socket" "$1" <<'PY'
import socket, sys
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2)
    s.connect(sys.argv[1])
    s.sendall(b"z" + sys.argv[2].encode() + b"\0")
    reply = b""
    while not reply.endswith(b"\0"):
        part = s.recv(256)
        if not part:
            break
        reply += part
    print(reply.rstrip(b"\0").decode(errors="replace"))
except OSError:
    sys.exit(1)
PY
}
clamd_pings() { [ "$(clamd_ask PING 2>/dev/null)" = PONG ]; }
answers_health() { curl -sf -o /dev/null --max-time 2 "http://$1/health"; }

say "starting clamd ($([ $local_signatures = 1 ] && echo "local test signatures" || echo "signatures in $signature_dir"))"
clamd -c "$clam/clamd.conf" >/dev/null 2>&1 &
clamd_pid=$!
wait_for "$clamd_pid" 300 clamd_pings || die "clamd did not answer PING at $clamd_socket; see $log/clamd.log"
clamd_version=$(clamd_ask VERSION || true)
case "$clamd_version" in
  */*/*) ;;
  *) die "clamd reports no signature version ($clamd_version): every scan would end as virus_scan_error" ;;
esac

say "starting zulvas-drogon on $server_host:$server_port (console: $log/server.out)"
console_start=$(( $(stat -c %s "$log/server.out" 2>/dev/null || echo 0) + 1 ))
"$binary" -c "$config" "${port_args[@]}" >>"$log/server.out" 2>&1 &
server_pid=$!
wait_for "$server_pid" 180 answers_health "$server_host:$server_port" ||
  die "zulvas-drogon did not answer on $server_host:$server_port; the end of $log/server.out:
$(tail -n 20 "$log/server.out")"

say "starting nginx on 127.0.0.1:$front_port"
nginx -e "$log/nginx-error.log" -p "$ngx/" -c "$ngx/nginx.conf" 2>>"$log/nginx-error.log" &
nginx_pid=$!
wait_for "$nginx_pid" 30 answers_health "127.0.0.1:$front_port" ||
  die "nginx did not pass /health through on 127.0.0.1:$front_port; see $log/nginx-error.log"

url="http://127.0.0.1:$front_port"
printf '%s\n' "$url" > "$var/front.url"
if [ "$local_signatures" = 1 ]; then
  cat <<EOF
[run-server] WARNING: clamd runs with the local test signature set only: it knows the EICAR test file and lets
[run-server]   every real virus through. Real signatures must be installed for production: run freshclam (as root)
[run-server]   so that /var/lib/clamav holds the main/daily/bytecode databases; the next start uses them.
[run-server]   (local set: $signature_dir/daily.cud)
EOF
fi
# The server's own start-up warnings (clamd, encryption, scan time-out), from its console of this start.
tail -c "+$console_start" "$log/server.out" | grep -a 'startup warning' | head -n 5 | sed 's/^/[run-server] server: /' || true
say "clamd: $clamd_version; up in $((SECONDS - started)) s"
echo "zulvas is ready at $url"
if [ -n "$first_run_notice" ]; then
  printf '%s\n' "$first_run_notice" | grep -a 'Bootstrap administrator' || true
  printf '%s\n' "$first_run_notice" | grep -a -A1 '(shown only now' || true
fi
try_send="scripts/try-send.sh"
[ "$var" = "$root/var" ] || try_send="ZULVAS_VAR_DIR=$var $try_send"
echo "API walkthrough: $root/docs/api.md  (a first send from another terminal: $try_send)"
echo "Ctrl-C stops the stack."

# Runs until a signal, or until one part stops on its own (which stops the rest).
set +e
wait -n "$clamd_pid" "$server_pid" "$nginx_pid"
code=$?
for name in clamd server nginx; do
  pid_var="${name}_pid"
  if ! kill -0 "${!pid_var}" 2>/dev/null; then
    say "error: $name stopped on its own (exit $code); stopping the rest (logs in $log)" >&2
    break
  fi
done
exit 1
