#!/usr/bin/env bash
# Restarts the servers of a running local stack (scripts/run-server.sh --servers N, N of 2 or more) one at a time,
# with no failed request: the stack drains one server out of nginx's upstream (nginx keeps it as "down" and its
# workers finish the requests they had under way), stops it in order, starts it again on its port, waits until it
# answers /health and its instance row is live, takes it back into the upstream, and goes on to the next. The
# stack itself does the steps (it is the servers' parent); this script asks for them with SIGUSR1, prints the
# progress (also in <state folder>/rolling-restart.log) and exits 0 when every server is back, 1 when the restart
# failed or did not end in time. <state folder>/servers.json names the new processes afterwards.
#
#   scripts/rolling-restart.sh [--var DIR] [--timeout SECONDS]
#
#   --var DIR          ZULVAS_VAR_DIR              the stack's state folder (default var/ in the checkout)
#   --timeout SECONDS  ZULVAS_RESTART_TIMEOUT      how long to wait for the whole restart (default 3600)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

var=${ZULVAS_VAR_DIR:-$root/var}
timeout=${ZULVAS_RESTART_TIMEOUT:-3600}
while [ $# -gt 0 ]; do
  case "$1" in
    --var) var=${2:?}; shift 2 ;;
    --timeout) timeout=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done

say() { printf '[rolling-restart] %s\n' "$*"; }
die() { printf '[rolling-restart] error: %s\n' "$*" >&2; exit 1; }

[[ "$timeout" =~ ^[1-9][0-9]*$ ]] || die "the time-out is whole seconds above 0, not $timeout"
[ -d "$var" ] || die "no state folder $var"
var=$(cd "$var" && pwd)
pid_file="$var/run-server.pid"
log="$var/rolling-restart.log"
[ -s "$pid_file" ] && [ -s "$var/servers.json" ] ||
  die "no running stack in $var (scripts/run-server.sh --servers N writes run-server.pid and servers.json when ready)"
stack_pid=$(cat "$pid_file")
[[ "$stack_pid" =~ ^[0-9]+$ ]] && kill -0 "$stack_pid" 2>/dev/null || die "the stack of $var (pid $stack_pid) is not running"
count=$(jq 'length' "$var/servers.json")
[ "$count" -ge 2 ] ||
  die "the stack runs $count server: it has no other to serve while it restarts (start it with --servers 2 or more)"

# One restart at a time: one under way has a last line that is neither "done" nor a failure.
last_state() { tail -n 1 "$log" 2>/dev/null | cut -d' ' -f2-; }
case "$(last_state)" in
  ""|done|failed:*) ;;
  *) die "a rolling restart is under way already (see $log)" ;;
esac

printf '%s requested\n' "$(date -u +%FT%TZ)" > "$log"
kill -USR1 "$stack_pid"
say "asked the stack (pid $stack_pid) to restart its $count servers one at a time"

shown=1
deadline=$((SECONDS + timeout))
asked_at=$SECONDS
while [ $SECONDS -lt $deadline ]; do
  total=$(wc -l < "$log")
  if [ "$total" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${total}p" "$log" | cut -d' ' -f2- | sed 's/^/[rolling-restart] /'
    shown=$total
  fi
  case "$(last_state)" in
    done) exit 0 ;;
    failed:*) exit 1 ;;
    requested)
      # A signal that came just before the stack began to wait is taken at its next one: asked again.
      if [ $((SECONDS - asked_at)) -ge 5 ]; then
        kill -USR1 "$stack_pid" 2>/dev/null || die "the stack (pid $stack_pid) has stopped"
        asked_at=$SECONDS
      fi ;;
  esac
  kill -0 "$stack_pid" 2>/dev/null || die "the stack (pid $stack_pid) stopped during the restart (see its console)"
  sleep 0.5
done
die "the restart did not end within $timeout s (see $log)"
