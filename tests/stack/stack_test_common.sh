# The opening of a stack test, sourced by each: stack_test_begin <build folder> <folder prefix> <tool...> skips
# with 77 when a tool is missing, fails without a server binary, and makes a short private folder ($work; clamd's
# Unix socket path must stay under 108 bytes). fail counts a failed check; on exit the stack the test started
# ($stack_pid, when set) is stopped and the folder removed, or kept and named after a failure.

stack_test_begin() {
  build=${1:?usage: $0 <build folder>}
  local prefix=${2:?}
  shift 2
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed (scripts/install-deps.sh --run installs it)"
      exit 77
    fi
  done
  [ -x "$build/zulvas-drogon" ] || { echo "FAIL: no server binary in $build"; exit 1; }
  work=$(mktemp -d "/tmp/$prefix-XXXXXX")
  stack_pid=""
  failures=0
  trap stack_test_finish EXIT
}

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stack_test_finish() {
  if [ -n "$stack_pid" ] && kill -0 "$stack_pid" 2>/dev/null; then
    kill -TERM "$stack_pid"
    wait "$stack_pid" 2>/dev/null || true
  fi
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "state kept in $work"; fi
}

# Two free loopback ports for the stack: sets front_port (nginx) and server_port (the server behind it). They are
# drawn below the kernel's ephemeral range (32768 up), where any process's outgoing connection could take one
# between this choice and the bind; a port another test holds is seen and skipped.
stack_pick_ports() {
  read -r front_port server_port < <(python3 -c '
import random, socket
def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
picked = []
while len(picked) < 2:
    p = random.randrange(20000, 32768)
    if p not in picked and free(p):
        picked.append(p)
print(*picked)')
}

# start_stack <console file>: scripts/run-server.sh in the background on $var, $front_port and $server_port, with
# the server of $build and the local test signatures; waits (bounded) for its ready line.
start_stack() {
  local console=$1
  ZULVAS_VAR_DIR="$var" ZULVAS_SIGNATURES=local "$root/scripts/run-server.sh" --build "$build" --no-install --no-build \
    --front-port "$front_port" --port "$server_port" >"$console" 2>&1 &
  stack_pid=$!
  local i=0
  while ! grep -q '^zulvas is ready at ' "$console"; do
    if ! kill -0 "$stack_pid" 2>/dev/null || [ $i -ge 3000 ]; then
      echo "FAIL: the stack did not become ready:"; cat "$console"
      exit 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
}
