#!/usr/bin/env bash
# The local stack on PostgreSQL (scripts/run-server.sh --postgresql): the first start makes a private cluster under
# the state folder, initialises the database in it and switches the configuration to it; nginx passes /health and
# the web client through, the server's instance row is in PostgreSQL and no SQLite file is made; SIGTERM stops the
# cluster with the rest. A second start, without the option and with two servers, reuses the cluster and both
# servers register in it. A node that ran on SQLite first has its database copied into the new cluster.
# Usage: postgresql_stack_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or PostgreSQL is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" zpg nginx clamd sigtool jq sqlite3 python3 curl
if ! compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null; then
  echo "skipped: PostgreSQL's server programs are not installed (scripts/install-deps.sh --run installs them)"
  exit 77
fi
# Run as root, PostgreSQL runs as the postgres account, which must pass through the test's folder to its cluster.
chmod 0711 "$work"
pg_bin=$(dirname "$(ls -d /usr/lib/postgresql/*/bin/initdb | sort -t/ -k4 -n -r | head -n 1)")

stop_stack() {
  kill -TERM "$stack_pid"
  local rc=0
  wait "$stack_pid" || rc=$?
  stack_pid=""
  [ "$rc" -eq 143 ] || fail "run-server.sh ended with $rc on SIGTERM, not 143"
}
# One statement on the stack's PostgreSQL database, while its cluster runs.
pg_query() {
  "$pg_bin/psql" -X -q -At -h "$var/postgresql" -p "$(cat "$var/postgresql/port")" -U zulvas -d zulvas -c "$1"
}
front_checks() {
  local health
  health=$(curl -s --max-time 10 "http://127.0.0.1:$front_port/health") || true
  [ "$(jq -r '.data.status' <<<"$health" 2>/dev/null)" = ok ] || fail "/health through nginx answered: $health"
  local page
  page=$(curl -s --max-time 10 -w '\n%{http_code} %{content_type}' "http://127.0.0.1:$front_port/") || true
  [[ "$(tail -n 1 <<<"$page")" == "200 text/html"* ]] || fail "the web client answered $(tail -n 1 <<<"$page")"
  grep -qi '<html' <<<"$page" || fail "the web client's page holds no html"
}
# The servers the stack lists in servers.json are exactly the live instances in PostgreSQL.
instances_checks() {
  local want got
  want=$(jq -r '.[].instanceId' "$var/servers.json" | sort)
  got=$(pg_query "SELECT instance_id FROM server_instance WHERE ended_at IS NULL ORDER BY instance_id")
  [ "$(wc -l <<<"$want")" -eq "$1" ] && ! grep -q '^$' <<<"$want" ||
    fail "servers.json does not list $1 registered servers: $(cat "$var/servers.json")"
  [ "$want" = "$got" ] || fail "live instances in PostgreSQL ($got) are not the stack's servers ($want)"
}

# Ports for two servers: the second listens one above the first.
port_free() {
  python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
stack_pick_ports
while [ $((server_port + 1)) -eq "$front_port" ] || ! port_free $((server_port + 1)); do stack_pick_ports; done
var="$work/var"
ZULVAS_POSTGRESQL=1 start_stack "$work/first.out"
grep -q "making the PostgreSQL cluster in $var/postgresql" "$work/first.out" || fail "no cluster was made"
grep -q "initialising the PostgreSQL database zulvas" "$work/first.out" || fail "the database was not initialised"
[ "$(jq -r '.database.engine' "$var/zulvas.json")" = postgresql ] || fail "the configuration is not on PostgreSQL"
[ ! -e "$(jq -r '.dbPath // empty' "$var/zulvas.json")" ] || fail "a SQLite file was made beside the cluster"
[ -S "$var/postgresql/.s.PGSQL.$(cat "$var/postgresql/port")" ] || fail "no PostgreSQL socket in $var/postgresql"
front_checks
instances_checks 1
[ "$(pg_query "SELECT MAX(version) FROM schema_version")" -ge 86 ] || fail "the database holds no current schema"
stop_stack
[ ! -e "$var/postgresql/data/postmaster.pid" ] || fail "PostgreSQL still runs after the stack stopped"

# Again, without the option and with two servers: the same cluster and database.
initdb_stamp=$(stat -c %Y "$var/postgresql/data/PG_VERSION")
database_section=$(jq -c '.database' "$var/zulvas.json")
ZULVAS_SERVERS=2 start_stack "$work/second.out"
[ "$(jq -c '.database' "$var/zulvas.json")" = "$database_section" ] ||
  fail "the second start changed the configuration's database section: $(jq -c '.database' "$var/zulvas.json")"
grep -q "making the PostgreSQL cluster\|initialising the PostgreSQL" "$work/second.out" &&
  fail "the second start made its cluster or database again"
[ "$(stat -c %Y "$var/postgresql/data/PG_VERSION")" = "$initdb_stamp" ] || fail "the cluster was made anew"
front_checks
instances_checks 2
stop_stack
[ ! -e "$var/postgresql/data/postmaster.pid" ] || fail "PostgreSQL still runs after the second stack stopped"

# A node that ran on SQLite keeps its rows when it moves.
var="$work/moved"
stack_pick_ports
start_stack "$work/sqlite.out"
db_path=$(jq -r '.dbPath' "$var/zulvas.json")
admins=$(sqlite3 "$db_path" "SELECT id || ':' || username FROM app_user ORDER BY id")
stop_stack
ZULVAS_POSTGRESQL=1 start_stack "$work/moved.out"
grep -q "copying $db_path into PostgreSQL" "$work/moved.out" || fail "the SQLite database was not copied"
[ -n "$admins" ] && [ "$(pg_query "SELECT id || ':' || username FROM app_user ORDER BY id")" = "$admins" ] ||
  fail "the users on PostgreSQL are not those of the SQLite database ($admins)"
[ -e "$db_path" ] || fail "the SQLite file went away"
front_checks
stop_stack

if [ "$failures" -eq 0 ]; then echo "PASS"; else exit 1; fi
