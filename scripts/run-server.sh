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
#   postgresql/        with --postgresql: the node's private PostgreSQL cluster (data/, its Unix socket, port,
#                      server.log), the database "zulvas" in it
#   clamav/            clamd.conf, clamd.sock, and db/ with the local signature set when no real one is installed
#   nginx/             nginx.conf and site.conf (rendered on every start from deploy/nginx/zulvas.conf.template)
#   log/               zulvas-drogon.log (the server), server.out (its console), clamd.log, nginx-error.log,
#                      nginx-access.log; with --servers N above 1, server-<i>/ holds those two of server i
#   front.url          the address clients use, written once everything answers (read by scripts/try-send.sh)
#   servers.json       the server processes, written once they answer and after each restart: one entry per server
#                      ({"index", "instanceId", "pid", "port"}); run-server.pid the pid of this script
# When all parts answer it prints one line "zulvas is ready at <URL>", the bootstrap password (first run only) and
# the walkthrough's path.
#
# Options (each also settable by environment; the option wins):
#   --var DIR          ZULVAS_VAR_DIR     the state folder (default var/ in the checkout)
#   --build DIR        ZULVAS_BUILD_DIR   the build folder (default build/ in the checkout)
#   --front-port N     ZULVAS_FRONT_PORT  nginx's port on 127.0.0.1, the clients' address (default 18080)
#   --port N           ZULVAS_PORT        the server's own port on 127.0.0.1 behind nginx (default: listen.port of
#                                         the configuration, which is generated with 18081)
#   --servers N        ZULVAS_SERVERS     server processes of the node (default 1), on ports --port ... --port+N-1,
#                                         all on the same configuration, database and data folder, behind one
#                                         nginx upstream; scripts/rolling-restart.sh restarts them one at a time
#   --postgresql       ZULVAS_POSTGRESQL=1  run the node on PostgreSQL: a private cluster under postgresql/ (initdb
#                                         once, trust on a Unix socket in that folder, no TCP listener, a free
#                                         port naming the socket), started before the servers and stopped with
#                                         the stack, reused by later starts; every server of --servers N uses it.
#                                         The configuration is switched to it (database.engine), so later starts
#                                         run on it with or without the option. A SQLite database already in the
#                                         folder is moved into the new cluster once (--copy-db-to-postgresql) and
#                                         left in place
#   --node-id ID       ZULVAS_NODE_ID     the node id written into a new configuration (default node-local)
#   --corp-id ID       ZULVAS_CORP_ID     the corp id written into a new configuration (default local)
#   --no-install       ZULVAS_NO_INSTALL=1  do not check or install packages
#   --no-build         ZULVAS_NO_BUILD=1    use the server binary as built
#                      ZULVAS_SIGNATURES=local  clamd uses the local test signature set even when
#                                           /var/lib/clamav holds real signatures (default auto: those when present)
#                      ZULVAS_DRAIN_TIMEOUT=S  how long a rolling restart waits for the requests a server has under
#                                           way to end before it stops the server anyway (default 600 s)
#                      ZULVAS_TENANT_QUOTA_BYTES=N  the tenant's storage quota, set on each start (default: a
#                                           quota nobody has changed is fitted once to the data volume's size less
#                                           its stop line)
# Two stacks run side by side with different state folders and ports, e.g.
#   scripts/run-server.sh --var var/b --front-port 28080 --port 28081 --node-id node-b
# A node front for peer nodes (deploy/nginx/zulvas-node.conf.template) in the same nginx, when its values are given:
#   ZULVAS_NODE_FRONT_VALUES="NODE_LISTEN=... NODE_SERVER=... ..."  ZULVAS_NODE_FRONT_SECTIONS="PEER_CHUNKS ..."
#   (values without blanks; scripts/run-two-nodes.sh sets them). NODE_SERVER's host with each server's port makes
#   the node listeners of the upstream, so that with --servers N peers reach every server.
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
servers=${ZULVAS_SERVERS:-1}
drain_timeout=${ZULVAS_DRAIN_TIMEOUT:-600}
postgresql=${ZULVAS_POSTGRESQL:-0}
while [ $# -gt 0 ]; do
  case "$1" in
    --var) var=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --front-port) front_port=${2:?}; shift 2 ;;
    --port) server_port=${2:?}; shift 2 ;;
    --servers) servers=${2:?}; shift 2 ;;
    --node-id) node_id=${2:?}; shift 2 ;;
    --corp-id) corp_id=${2:?}; shift 2 ;;
    --postgresql) postgresql=1; shift ;;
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
[[ "$servers" =~ ^[1-9][0-9]*$ ]] && [ "$servers" -le 32 ] || die "--servers takes 1 to 32, not $servers"
[[ "$drain_timeout" =~ ^[1-9][0-9]*$ ]] || die "ZULVAS_DRAIN_TIMEOUT is whole seconds above 0, not $drain_timeout"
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
# On a machine without them, the packages only running needs (nginx, clamd, PostgreSQL: most of a minute of apt)
# install while the server builds: the build's packages first, then the rest in the background in a session of its
# own, its output in log/install-deps.out; the build then runs in the background too, and the stack waits for the
# packages before its first part (await_packages), failing with apt's last lines when they did not install. apt
# is never cut short: a stop waits for it.
install_pid=""
build_pid=""
stop_background() {
  if [ -n "$build_pid" ]; then
    kill -TERM -- "-$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
    build_pid=""
  fi
  if [ -n "$install_pid" ]; then
    say "waiting for the package installation to end (apt is not cut short; see $var/log/install-deps.out)"
    wait "$install_pid" 2>/dev/null || true
    install_pid=""
  fi
}
await_packages() {
  [ -n "$install_pid" ] || return 0
  say "waiting for the packages running needs (scripts/install-deps.sh --run)"
  local rc=0
  wait "$install_pid" || rc=$?
  install_pid=""
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "$var/log/install-deps.out" >&2
    die "installing the packages running needs failed (exit $rc); see $var/log/install-deps.out, mend it and run" \
        "scripts/install-deps.sh --run"
  fi
}
trap 'stop_background' EXIT
trap 'echo; stop_background; exit 130' INT
trap 'stop_background; exit 143' TERM
if [ "$no_install" != 1 ]; then
  "$root/scripts/install-deps.sh" --build
  if ! "$root/scripts/install-deps.sh" --run --check; then
    mkdir -p "$var/log"
    say "installing the packages running needs while the server builds (apt's output: $var/log/install-deps.out)"
    setsid "$root/scripts/install-deps.sh" --run > "$var/log/install-deps.out" 2>&1 < /dev/null &
    install_pid=$!
    if [ "$no_build" != 1 ]; then
      say "building zulvas-drogon in $build"
      ZULVAS_BUILD_DIR="$build" setsid "$root/scripts/build.sh" --target zulvas-drogon < /dev/null &
      build_pid=$!
    fi
  fi
fi
for tool in curl jq; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh --run installs it)"
done

# The configuration, generated once; its output (with the bootstrap password) is shown when everything is ready.
first_run_notice=$(
  [ -z "$server_port" ] || export ZULVAS_PORT="$server_port"
  [ -z "$node_id" ] || export ZULVAS_NODE_ID="$node_id"
  [ -z "$corp_id" ] || export ZULVAS_CORP_ID="$corp_id"
  exec "$root/scripts/local-config.sh" "$var"
)
# The configuration's values read below, in one run of jq (a run each took a twentieth of a second): cfg[key].
declare -A cfg=()
while IFS=$'\t' read -r key value; do
  cfg[$key]=$value
done < <(jq -r '{nodeId: .nodeId, socketPath: (.antivirus.socketPath // ""), crypto: (.crypto.enabled // false),
    hasStorage: has("storage"), admission: (.storage.admissionEnabled // false), port: (.listen.port // 18081),
    host: (.listen.host // "127.0.0.1"), dataRoot: .dataRoot, dbPath: (.dbPath // ""),
    engine: (.database.engine // "sqlite"), connection: (.database.postgresql.connection // "")}
  | to_entries[] | "\(.key)\t\(.value)"' "$config")
[ ${#cfg[@]} -gt 0 ] || die "$config cannot be read (jq: not a JSON object?)"
if [ -n "$node_id" ] && [ "${cfg[nodeId]}" != "$node_id" ]; then
  die "$config has node id ${cfg[nodeId]}, not $node_id: a node id is fixed once its state exists"
fi
if [ -z "${cfg[socketPath]}" ]; then
  die "$config was written by an earlier version of this script: it names no clamd socket (antivirus.socketPath)" \
      "and no master key. Move $var away and start again, or add the crypto and antivirus sections" \
      "scripts/local-config.sh writes"
fi
if [ "${cfg[crypto]}" != true ]; then
  say "WARNING: encryption at rest is off in $config (crypto.enabled): files are stored as plain bytes"
fi
# Storage admission: a configuration from before it was part of the local stack gets the section
# scripts/local-config.sh writes (stop lines that fit a small disk, see scripts/local-storage.sh); one that turned it
# off is kept, with a warning.
if [ "${cfg[hasStorage]}" != true ]; then
  storage_section=$("$root/scripts/local-storage.sh")
  (umask 077 && jq --argjson storage "$storage_section" '. + {storage: $storage}' "$config" > "$config.tmp")
  chmod 0600 "$config.tmp"
  mv "$config.tmp" "$config"
  say "added storage admission to $config: $storage_section"
elif [ "${cfg[admission]}" != true ]; then
  say "WARNING: storage admission is off in $config (storage.admissionEnabled): on a full disk uploads are" \
      "accepted and then wait instead of being refused with 507"
fi
# The server listens where its configuration says (listen.host, listen.port); --port / ZULVAS_PORT override the port.
port_args=()
if [ -n "$server_port" ]; then
  port_args=(--port "$server_port")
else
  server_port=${cfg[port]}
fi
server_host=${cfg[host]}
case "$server_host" in 0.0.0.0|"") server_host=127.0.0.1 ;; esac
valid_port "$server_port" || die "bad listen.port in $config: $server_port"
# Server i listens on server_port + i.
server_ports=()
for ((i = 0; i < servers; i++)); do
  server_ports+=($((server_port + i)))
done
valid_port "${server_ports[-1]}" || die "$servers servers from port $server_port run past port 65535"
for p in "${server_ports[@]}"; do
  [ "$p" != "$front_port" ] || die "a server and the front proxy cannot share port $front_port"
done
data_root=${cfg[dataRoot]}
db_path=${cfg[dbPath]}

# --- PostgreSQL: the private cluster of --postgresql (or of a configuration an earlier --postgresql switched) ---
pg_dir="$var/postgresql"
pg_port=""
pg_bin=""
private_postgresql=0
engine=${cfg[engine]}
if [ "$postgresql" = 1 ] ||
   { [ "$engine" = postgresql ] &&
     [[ "${cfg[connection]}" == *"host='$pg_dir'"* ]]; }; then
  private_postgresql=1
elif [ "$engine" = postgresql ]; then
  die "$config runs the node on a PostgreSQL server of its own (database.postgresql.connection); this script runs" \
      "a node on SQLite or on its private cluster (--postgresql) only"
fi
# initdb, pg_ctl and postgres refuse to run as root: as root they run as the postgres account, which owns the folder.
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$pg_dir" && setpriv --reuid=postgres --regid=postgres --clear-groups -- env LC_ALL=C "$@")
  else
    (cd "$pg_dir" && env LC_ALL=C "$@")
  fi
}
pg_psql() { "$pg_bin/psql" -X -q -At -h "$pg_dir" -p "$pg_port" -U zulvas -v ON_ERROR_STOP=1 "$@"; }
postgresql_running() { as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" status >/dev/null 2>&1; }
start_postgresql() {
  local d major=0
  # The newest major version installed.
  for d in /usr/lib/postgresql/*/bin; do
    local m=${d#/usr/lib/postgresql/}
    m=${m%/bin}
    [[ "$m" =~ ^[0-9]+$ ]] && [ "$m" -gt "$major" ] || continue
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && [ -x "$d/psql" ]; then pg_bin=$d; major=$m; fi
  done
  [ -n "$pg_bin" ] || die "PostgreSQL's server programs are not installed (scripts/install-deps.sh --run installs them)"
  [[ "$pg_dir" != *"'"* ]] || die "the state folder's path $var holds a quote, which a connection text cannot carry"
  # The socket is postgresql/.s.PGSQL.<port>, and a Unix socket path must fit in 108 bytes.
  [ ${#pg_dir} -lt 88 ] || die "the PostgreSQL socket folder $pg_dir is too long for a Unix socket; use a shorter --var"
  mkdir -p "$pg_dir"
  chmod 0700 "$pg_dir"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 ||
      die "run as root, PostgreSQL needs the postgres account (its Debian package makes it)"
    chown postgres:postgres "$pg_dir"
    # The postgres account must pass through the state folder (0700) to reach its own: the postgres group alone
    # is let through, without listing it.
    chgrp postgres "$var"
    chmod 0710 "$var"
    setpriv --reuid=postgres --regid=postgres --clear-groups -- test -x "$pg_dir" ||
      die "the postgres account cannot reach $pg_dir: a folder above $var does not let it through"
  fi
  if [ ! -s "$pg_dir/data/PG_VERSION" ]; then
    say "making the PostgreSQL cluster in $pg_dir"
    # Trust on the socket only: the folder (0700) is what keeps others out, and there is no TCP listener.
    as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -U zulvas --auth=trust --encoding=UTF8 --locale=C \
      >"$log/postgresql-initdb.out" 2>&1 || die "initdb failed; see $log/postgresql-initdb.out"
  fi
  if postgresql_running && [ -s "$pg_dir/port" ]; then
    pg_port=$(cat "$pg_dir/port")
    say "using the PostgreSQL cluster already running in $pg_dir (port $pg_port)"
  else
    # The port only names the socket (there is no TCP listener); the one of the last start is kept while no one
    # listens on it, so that the configuration's connection text stays as it is.
    pg_port=$(cat "$pg_dir/port" 2>/dev/null || true)
    if ! valid_port "${pg_port:-x}" || port_answers "$pg_port"; then
      pg_port=$((20000 + RANDOM % 12768))
      while port_answers "$pg_port"; do pg_port=$((20000 + RANDOM % 12768)); done
    fi
    printf '%s\n' "$pg_port" > "$pg_dir/port"
    say "starting PostgreSQL in $pg_dir (port $pg_port)"
    # Each server holds one connection per thread that used the database, a few dozen under load; PostgreSQL's
    # default of 100 would refuse the servers of a larger --servers.
    as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$pg_dir' -p $pg_port \
          -c max_connections=$((servers * 64 + 20))" start >/dev/null ||
      die "PostgreSQL did not start; see $pg_dir/server.log"
  fi
  if [ -z "$(pg_psql -d postgres -c "SELECT 1 FROM pg_database WHERE datname = 'zulvas'")" ]; then
    pg_psql -d postgres -c 'CREATE DATABASE zulvas' || die "could not make the database zulvas in $pg_dir"
  fi
}
# A fast stop: PostgreSQL ends its sessions, writes a checkpoint and leaves a cluster that starts without recovery.
stop_postgresql() {
  [ "$private_postgresql" = 1 ] && [ -n "$pg_bin" ] && [ -e "$pg_dir/data/postmaster.pid" ] || return 0
  as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
    say "PostgreSQL in $pg_dir did not stop; see $pg_dir/server.log"
}
# One statement on the node's database; rows one a line, columns apart by "|".
db_query() {
  if [ "$engine" = postgresql ]; then
    pg_psql -d zulvas -c "$1"
  else
    sqlite3 -cmd '.timeout 10000' "$db_path" "$1"
  fi
}
clamd_socket=${cfg[socketPath]}
for p in "${server_ports[@]}" "$front_port"; do
  port_answers "$p" && die "port $p on 127.0.0.1 is in use (another stack?); choose others with --port / --front-port"
done
# A Unix socket path must fit in 108 bytes.
[ ${#clamd_socket} -lt 100 ] || die "the clamd socket path $clamd_socket is too long for a Unix socket; use a shorter --var"

await_packages
for tool in nginx clamd sigtool python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh --run installs it)"
done

log="$var/log"
mkdir -p "$log" "$var/clamav/tmp" "$var/nginx/tmp"
export ZULVA_LOG_DIR="$log"

if [ "$private_postgresql" = 1 ]; then
  trap 'stop_background; stop_postgresql' EXIT
  start_postgresql
  connection="host='$pg_dir' port=$pg_port dbname=zulvas user=zulvas"
  if [ "$engine" != postgresql ] ||
     [ "${cfg[connection]}" != "$connection" ]; then
    (umask 077 && jq --arg c "$connection" '.database = {engine: "postgresql", postgresql: {connection: $c}}' \
       "$config" > "$config.tmp")
    chmod 0600 "$config.tmp"
    mv "$config.tmp" "$config"
    [ "$engine" = postgresql ] || say "the node now runs on PostgreSQL ($config: database.engine)"
    engine=postgresql
  fi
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
# render_front [i]: site.conf with every server in the upstream; server i, when given, is kept there as "down", so
# that nginx sends it nothing new (a rolling restart drains it so).
render_front() {
  local drained=${1:--1} i member first="" more=()
  for ((i = 0; i < servers; i++)); do
    member="$server_host:${server_ports[i]}"
    [ "$i" != "$drained" ] || member="$member down"
    if [ "$i" -eq 0 ]; then first=$member; else more+=("server $member;"); fi
  done
  local upstream=(SERVER="$first" EVENT_SERVER="$first")
  [ ${#more[@]} -eq 0 ] || upstream+=(MORE_SERVERS="${more[*]}" +MORE_SERVERS)
  "$root/scripts/render-nginx-site.sh" \
    LISTEN="127.0.0.1:$front_port" "${upstream[@]}" \
    DATA_ROOT="$data_root" ACCESS_LOG="$log/nginx-access.log" CONN_PER_ADDRESS="${ZULVAS_CONN_PER_ADDRESS:-256}" \
    WEB_ROOT="$root/web" +PLAIN +ERROR_BRIDGE +CONN_LIMIT +WEB_CLIENT \
    < "$root/deploy/nginx/zulvas.conf.template" > "$ngx/site.conf.tmp" || return 1
  mv "$ngx/site.conf.tmp" "$ngx/site.conf"
}
render_front || die "the front-proxy template did not render (scripts/render-nginx-site.sh)"
# render_node_front [i]: node-site.conf from ZULVAS_NODE_FRONT_VALUES / ZULVAS_NODE_FRONT_SECTIONS. Its NODE_SERVER
# names the first server's node listener; with several servers the others, on the same host at their own ports,
# follow in MORE_NODE_SERVERS, and server i, when given, is kept there as "down" as in render_front.
render_node_front() {
  local drained=${1:--1} i value node_host="" values=() member more=()
  for value in $ZULVAS_NODE_FRONT_VALUES; do
    case "$value" in
      NODE_SERVER=*) node_host=${value#NODE_SERVER=}; node_host=${node_host%:*} ;;
      *) values+=("$value") ;;
    esac
  done
  [ -n "$node_host" ] || return 1
  for ((i = 0; i < servers; i++)); do
    member="$node_host:${server_ports[i]}"
    [ "$i" != "$drained" ] || member="$member down"
    if [ "$i" -eq 0 ]; then values+=("NODE_SERVER=$member"); else more+=("server $member;"); fi
  done
  [ ${#more[@]} -eq 0 ] || values+=("MORE_NODE_SERVERS=${more[*]}" +MORE_NODE_SERVERS)
  # shellcheck disable=SC2046
  "$root/scripts/render-nginx-site.sh" "${values[@]}" \
    $(for s in ${ZULVAS_NODE_FRONT_SECTIONS:-}; do printf '+%s ' "$s"; done) \
    < "$root/deploy/nginx/zulvas-node.conf.template" > "$ngx/node-site.conf.tmp" || return 1
  mv "$ngx/node-site.conf.tmp" "$ngx/node-site.conf"
}
node_include=""
if [ -n "${ZULVAS_NODE_FRONT_VALUES:-}" ]; then
  render_node_front ||
    die "the node-front template did not render with ZULVAS_NODE_FRONT_VALUES / ZULVAS_NODE_FRONT_SECTIONS" \
        "(NODE_SERVER=host:port among the values)"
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
server_pids=()
nginx_pid=""
stop_all() {
  trap - EXIT INT TERM USR1
  stop_background
  rm -f "$var/front.url" "$var/servers.json" "$var/run-server.pid" "$var/rolling-restart.log"
  local pid
  for pid in $nginx_pid "${server_pids[@]}" $clamd_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # Each part is waited for (they are this shell's children, so nothing is left to PID 1); a part still there
  # after 30 s is killed.
  for pid in $nginx_pid "${server_pids[@]}" $clamd_pid; do
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_postgresql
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

# clamd loads its signatures (tens of seconds for a full set) while the server builds: nothing before the server's
# start needs it.
say "starting clamd ($([ $local_signatures = 1 ] && echo "local test signatures" || echo "signatures in $signature_dir"))"
clamd -c "$clam/clamd.conf" >/dev/null 2>&1 &
clamd_pid=$!

if [ -n "$build_pid" ]; then
  rc=0
  wait "$build_pid" || rc=$?
  build_pid=""
  [ "$rc" -eq 0 ] || die "the build of zulvas-drogon failed (exit $rc; its output is above)"
elif [ "$no_build" != 1 ]; then
  say "building zulvas-drogon in $build"
  ZULVAS_BUILD_DIR="$build" "$root/scripts/build.sh" --target zulvas-drogon
fi
[ -x "$binary" ] || die "no server binary at $binary (build it: scripts/build.sh --target zulvas-drogon)"

# A new database is initialised; so is one an earlier failed initialisation left without tables (it rolls back
# completely). An existing schema is left to the server's version check. A new PostgreSQL database of a node that
# has a SQLite database takes that database's rows instead.
if [ "$engine" = postgresql ]; then
  if [ -z "$(db_query "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() LIMIT 1")" ]; then
    if [ -n "$db_path" ] && [ -e "$db_path" ] &&
       [ -n "$(sqlite3 "$db_path" "SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1")" ]; then
      say "copying $db_path into PostgreSQL (it stays as it is)"
      "$binary" -c "$config" --copy-db-to-postgresql >>"$log/server.out" 2>&1 ||
        die "--copy-db-to-postgresql failed; see $log/server.out"
    else
      say "initialising the PostgreSQL database zulvas"
      "$binary" -c "$config" --init-db >>"$log/server.out" 2>&1 ||
        die "--init-db failed; see $log/server.out"
    fi
  fi
elif [ -n "$db_path" ]; then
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
  [ "$engine" = postgresql ] || { [ -n "$db_path" ] && [ -e "$db_path" ]; } || return 0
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
  local changed statement
  if [ "$engine" = postgresql ]; then
    statement="WITH changed AS (UPDATE tenant_storage_policy SET quota_bytes = $quota, updated_at =
      GREATEST(CAST(EXTRACT(EPOCH FROM now()) AS BIGINT), created_at + 1) WHERE $where AND quota_bytes <> $quota
      RETURNING 1) SELECT COUNT(*) FROM changed"
  else
    statement="UPDATE tenant_storage_policy SET quota_bytes = $quota,
      updated_at = MAX(strftime('%s','now'), created_at + 1) WHERE $where AND quota_bytes <> $quota; SELECT changes();"
  fi
  changed=$(db_query "$statement" 2>>"$log/server.out") ||
    die "could not set the storage quota of tenant $corp in the database; see $log/server.out"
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

wait_for "$clamd_pid" 300 clamd_pings || die "clamd did not answer PING at $clamd_socket; see $log/clamd.log"
clamd_version=$(clamd_ask VERSION || true)
case "$clamd_version" in
  */*/*) ;;
  *) die "clamd reports no signature version ($clamd_version): every scan would end as virus_scan_error" ;;
esac

# Server i: its own log folder when there are several (one server keeps today's layout), its pid in server_pids.
server_log_dir() {
  if [ "$servers" -eq 1 ]; then printf '%s\n' "$log"; else printf '%s\n' "$log/server-$1"; fi
}
start_server() {
  local i=$1 dir args=("${port_args[@]}")
  dir=$(server_log_dir "$i")
  mkdir -p "$dir"
  [ "$servers" -eq 1 ] || args=(--port "${server_ports[i]}")
  ZULVA_LOG_DIR="$dir" "$binary" -c "$config" "${args[@]}" >>"$dir/server.out" 2>&1 &
  server_pids[i]=$!
}
# The instance the server of this pid registered, once it has (its heartbeat thread writes the row at start).
instance_of_pid() {
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  db_query "SELECT instance_id FROM server_instance WHERE pid = $1 AND ended_at IS NULL
    ORDER BY started_at DESC LIMIT 1" 2>/dev/null
}
server_registered() { [ -n "$(instance_of_pid "$1")" ]; }
# Ready: it answers /health on its own port and its instance row is live.
server_ready() { answers_health "$server_host:$1" && server_registered "$2"; }
write_servers_json() {
  local i entries=()
  for ((i = 0; i < servers; i++)); do
    entries+=("$(jq -cn --argjson index "$i" --arg instance "$(instance_of_pid "${server_pids[i]}")" \
      --argjson pid "${server_pids[i]}" --argjson port "${server_ports[i]}" \
      '{index: $index, instanceId: $instance, pid: $pid, port: $port}')")
  done
  printf '%s\n' "${entries[@]}" | jq -s '.' > "$var/servers.json.tmp"
  mv "$var/servers.json.tmp" "$var/servers.json"
}

# A rolling restart's progress from an earlier stack of this folder ended with it.
rm -f "$var/rolling-restart.log"
first_console="$(server_log_dir 0)/server.out"
console_start=$(( $(stat -c %s "$first_console" 2>/dev/null || echo 0) + 1 ))
for ((i = 0; i < servers; i++)); do
  console="$(server_log_dir "$i")/server.out"
  say "starting zulvas-drogon on $server_host:${server_ports[i]} (console: $console)"
  start_server "$i"
  wait_for "${server_pids[i]}" 180 server_ready "${server_ports[i]}" "${server_pids[i]}" ||
    die "zulvas-drogon did not answer on $server_host:${server_ports[i]}; the end of $console:
$(tail -n 20 "$console")"
done

say "starting nginx on 127.0.0.1:$front_port"
nginx -e "$log/nginx-error.log" -p "$ngx/" -c "$ngx/nginx.conf" 2>>"$log/nginx-error.log" &
nginx_pid=$!
wait_for "$nginx_pid" 30 answers_health "127.0.0.1:$front_port" ||
  die "nginx did not pass /health through on 127.0.0.1:$front_port; the end of $log/nginx-error.log:
$(tail -n 20 "$log/nginx-error.log" 2>/dev/null)"

url="http://127.0.0.1:$front_port"
write_servers_json
printf '%s\n' "$$" > "$var/run-server.pid"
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
tail -c "+$console_start" "$first_console" | grep -a 'startup warning' | head -n 5 | sed 's/^/[run-server] server: /' || true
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

# --- the rolling restart (scripts/rolling-restart.sh asks for it with SIGUSR1) ----------------------------------
# Each server in turn: nginx is reloaded with the server kept in the upstream as "down", and once nginx's workers of
# the earlier configuration have finished the requests they had under way (some of them on this server) the server
# is stopped in order, started again on its port, and taken back into the upstream when it answers /health and its
# instance row is live. The other servers serve meanwhile, so no request fails. Progress goes to
# rolling-restart.log, whose last line ends as "done" or "failed: <why>".
restart_log="$var/rolling-restart.log"
restart_say() { say "rolling restart: $*"; printf '%s %s\n' "$(date -u +%FT%TZ)" "$*" >> "$restart_log"; }
# Reloads nginx with the site as render_front "$1" makes it, and waits until the workers of the configuration
# before have ended (bounded by the drain time-out); false when nginx refuses the new configuration.
reload_front() {
  local drained=${1:--1} old_workers pid deadline
  render_front "$drained" || { restart_say "the front-proxy template did not render"; return 1; }
  if [ -n "$node_include" ]; then
    render_node_front "$drained" || { restart_say "the node-front template did not render"; return 1; }
  fi
  nginx -t -q -e "$log/nginx-error.log" -p "$ngx/" -c "$ngx/nginx.conf" 2>"$log/nginx-check.out" ||
    { restart_say "nginx refuses the new configuration: $(tail -n 3 "$log/nginx-check.out")"; return 1; }
  old_workers=$(pgrep -P "$nginx_pid" || true)
  kill -HUP "$nginx_pid"
  deadline=$((SECONDS + drain_timeout))
  for pid in $old_workers; do
    while kill -0 "$pid" 2>/dev/null; do
      if [ $SECONDS -ge $deadline ]; then
        restart_say "nginx's earlier workers still had requests under way after $drain_timeout s (ZULVAS_DRAIN_TIMEOUT)"
        return 0
      fi
      sleep 0.2
    done
  done
}
restart_server() {
  local i=$1 old=${server_pids[$1]} port=${server_ports[$1]} n=0
  restart_say "server $i (port $port, pid $old): draining"
  reload_front "$i" || return 1
  restart_say "server $i: stopping"
  kill -TERM "$old" 2>/dev/null
  while kill -0 "$old" 2>/dev/null && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
  kill -KILL "$old" 2>/dev/null && restart_say "server $i did not stop within 60 s and was killed"
  wait "$old" 2>/dev/null
  start_server "$i"
  if ! wait_for "${server_pids[i]}" 180 server_ready "$port" "${server_pids[i]}"; then
    restart_say "server $i did not answer again on port $port; see $(server_log_dir "$i")/server.out"
    return 1
  fi
  restart_say "server $i: ready again (pid ${server_pids[i]}, instance $(instance_of_pid "${server_pids[i]}"))"
  reload_front || return 1
  write_servers_json
}
rolling_restart() {
  # Only a request scripts/rolling-restart.sh wrote starts one; a repeated signal finds it taken.
  [ "$(tail -n 1 "$restart_log" 2>/dev/null | awk '{print $2}')" = requested ] || return 0
  if [ "$servers" -lt 2 ]; then
    restart_say "failed: one server has no other to serve while it restarts (start the stack with --servers 2 or more)"
    return 0
  fi
  restart_say "started over $servers servers"
  local i
  for ((i = 0; i < servers; i++)); do
    if ! restart_server "$i"; then
      restart_say "failed: server $i; the stack stops"
      exit 1
    fi
  done
  restart_say "done"
}

# Runs until a signal, or until one part stops on its own (which stops the rest). SIGUSR1 ends the wait early for
# a rolling restart, with every part still running.
restart_asked=0
trap 'restart_asked=1' USR1
set +e
while true; do
  if [ "$restart_asked" = 1 ]; then
    restart_asked=0
    rolling_restart
    continue
  fi
  wait -n "$clamd_pid" "${server_pids[@]}" "$nginx_pid"
  code=$?
  all_running=1
  for pid in "$clamd_pid" "${server_pids[@]}" "$nginx_pid"; do
    kill -0 "$pid" 2>/dev/null || all_running=0
  done
  [ "$restart_asked" = 1 ] && [ "$all_running" = 1 ] || break
done
for ((i = 0; i < servers; i++)); do
  if ! kill -0 "${server_pids[i]}" 2>/dev/null; then
    say "error: server $i (port ${server_ports[i]}) stopped on its own (exit $code); stopping the rest (logs in $log)" >&2
    exit 1
  fi
done
for name in clamd nginx; do
  pid_var="${name}_pid"
  if ! kill -0 "${!pid_var}" 2>/dev/null; then
    say "error: $name stopped on its own (exit $code); stopping the rest (logs in $log)" >&2
    break
  fi
done
exit 1
