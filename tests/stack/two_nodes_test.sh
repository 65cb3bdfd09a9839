#!/usr/bin/env bash
# scripts/run-two-nodes.sh and the two-node road of docs/api.md: the script brings up node-a and node-b (each a
# run-server.sh stack with the server of the given build folder) in a private folder on free ports and registers
# each as the other's peer. Checks that each node's managed peer state names the other's certificate, that the node
# fronts took the rewritten trust (a peer's certificate passes, no certificate is refused), that alice on node-a
# sends a file of two chunks to bob@node-b through the fronts, approved under a send.cross_node policy, and bob
# downloads it from node-b byte-identical; that a second start on the same state comes up with the peers it has;
# and that SIGTERM stops both stacks.
# Usage: two_nodes_test.sh <build folder>. Exits 77 (skipped) when nginx, clamd or sigtool is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/stack/stack_test_common.sh
. "$root/tests/stack/stack_test_common.sh"
stack_test_begin "${1:-}" ztn nginx clamd sigtool jq openssl python3 curl
dir="$work/2n"

# A base port whose six ports (node-a: base..base+2, node-b: base+100..base+102) are free on 127.0.0.1, and the two
# server ports on 127.0.0.2 (the servers' node listeners). All below the kernel's ephemeral range (32768 up), where
# any process's outgoing connection could take one between this choice and the server's bind.
base=$(python3 -c '
import random, socket
def free(host, port):
    s = socket.socket()
    try:
        s.bind((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(200):
    b = random.randrange(20000, 32768 - 103)
    ports = [b, b + 1, b + 2, b + 100, b + 101, b + 102]
    if all(free("127.0.0.1", p) for p in ports) and free("127.0.0.2", b + 1) and free("127.0.0.2", b + 101):
        print(b)
        break')
[ -n "$base" ] || { echo "FAIL: no free ports"; exit 1; }

start_nodes() {
  local console=$1
  : > "$console"
  # Both clamds on the local test signature set, whatever is installed: a clean file scans alike everywhere.
  ZULVAS_SIGNATURES=local "$root/scripts/run-two-nodes.sh" --dir "$dir" --build "$build" --no-install --no-build --base-port "$base" \
    >"$console" 2>&1 &
  stack_pid=$!
  local i=0
  while ! grep -q '^two nodes are ready: ' "$console"; do
    if ! kill -0 "$stack_pid" 2>/dev/null || [ $i -ge 3000 ]; then
      echo "FAIL: the two nodes did not become ready:"; cat "$console"
      tail -n 20 "$dir/a.out" "$dir/b.out" 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
}
stop_nodes() {
  kill -TERM "$stack_pid"
  local rc=0
  wait "$stack_pid" || rc=$?
  stack_pid=""
  [ "$rc" -eq 143 ] || fail "run-two-nodes.sh ended with $rc on SIGTERM, not 143"
}

# The configurations made first (as run-two-nodes.sh would, with its ports, node ids and corp id) so that the chunk
# size can be set small: a file of two chunks stays a little above 1 MiB.
for n in a b; do
  offset=0
  [ "$n" = a ] || offset=100
  ZULVAS_PORT=$((base + offset + 1)) ZULVAS_NODE_ID="node-$n" ZULVAS_CORP_ID=local \
    "$root/scripts/local-config.sh" "$dir/$n" >/dev/null
  jq '.transfer = {chunkSize: 1048576}' "$dir/$n/zulvas.json" > "$dir/$n/zulvas.json.tmp"
  chmod 0600 "$dir/$n/zulvas.json.tmp"
  mv "$dir/$n/zulvas.json.tmp" "$dir/$n/zulvas.json"
done

start_nodes "$work/first.out"
# shellcheck disable=SC1091
. "$dir/nodes.env"
[ "$ZULVAS_A_URL" = "http://127.0.0.1:$base" ] && [ "$ZULVAS_B_URL" = "http://127.0.0.1:$((base + 100))" ] ||
  fail "nodes.env does not name the fronts: $ZULVAS_A_URL $ZULVAS_B_URL"

# Each node's managed state names the other with the SHA-256 of its certificate, as the current one.
fingerprint() { openssl x509 -in "$dir/pki/$1.pem" -outform DER | sha256sum | cut -d' ' -f1; }
for pair in "a node-b" "b node-a"; do
  set -- $pair
  got=$(jq -r '[.peers[] | .nodeId + ":" + .transitionRole + ":" + .fingerprintSha256] | join(",")' \
          "$dir/$1/tls/peer-state.json")
  [ "$got" = "$2:current:$(fingerprint "$2")" ] || fail "the peer state of node-$1 is '$got'"
done

# The node identities carry random serials of at least 64 bits (16 hex digits), not a counter.
for id in node-a node-b; do
  serial=$(openssl x509 -in "$dir/pki/$id.pem" -noout -serial | cut -d= -f2)
  [ ${#serial} -ge 16 ] || fail "the serial of $id is $serial, shorter than 64 bits"
done

# The node fronts: node-a's certificate reaches node-b's server, a client without a certificate stops at nginx.
node_call() {  # node_call <front port> [curl options...]
  local port=$1
  shift
  curl -sS -k --max-time 30 -o "$work/node.out" -w '%{http_code}' "$@" -H 'Content-Type: application/json' \
    -d '{"corpId":"local","keyword":"x"}' "https://127.0.0.1:$port/api/v2/nodes-routing/node-directory/search"
}
code=$(node_call $((base + 102)) --cert "$dir/pki/node-a.pem" --key "$dir/pki/node-a.key")
[ "$code" = 200 ] || fail "node-a's certificate at node-b's front: $code $(cat "$work/node.out")"
code=$(node_call $((base + 102)))
[ "$code" = 400 ] || fail "no certificate at node-b's front answered $code, not 400"

# The walkthrough's road: users on both nodes, a one-level policy for the cross-node scenario, a send of two
# chunks from alice@node-a to bob@node-b, approval, and bob's download from node-b.
api() {  # api <url> <token> <route> <json>
  curl -sS --max-time 60 "$1$3" -H "Authorization: Bearer $2" -H 'Content-Type: application/json' -d "$4"
}
login() {  # login <url> <user> <password>
  jq -n --arg u "$2" --arg p "$3" '{corpId: "local", username: $u, passwd: $p}' |
    curl -sS --max-time 60 "$1/api/public/v2/identity-session/sessions/login" -H 'Content-Type: application/json' \
      --data-binary @- | jq -r '.data.token // empty'
}
admin_a=$(login "$ZULVAS_A_URL" admin "$(jq -r .bootstrap.password "$ZULVAS_A_VAR/zulvas.json")")
admin_b=$(login "$ZULVAS_B_URL" admin "$(jq -r .bootstrap.password "$ZULVAS_B_VAR/zulvas.json")")
[ -n "$admin_a" ] && [ -n "$admin_b" ] || { fail "the administrators cannot sign in"; exit 1; }
pw='Str0ng-Pass-1!'
api "$ZULVAS_B_URL" "$admin_b" /api/v2/organization-access/users/create \
  "{\"username\":\"bob\",\"passwd\":\"$pw\",\"name\":\"Bob\"}" >/dev/null
for u in alice carol; do
  api "$ZULVAS_A_URL" "$admin_a" /api/v2/organization-access/users/create \
    "{\"username\":\"$u\",\"passwd\":\"$pw\",\"name\":\"$u\"}" >/dev/null
done
api "$ZULVAS_A_URL" "$admin_a" /api/v2/organization-access/users/set '{"username":"carol","roleKeys":["user","auditor"]}' \
  >/dev/null
reply=$(api "$ZULVAS_A_URL" "$admin_a" /api/v2/approvals/approval-policies/update \
  '{"approvalType":"task.send","scenarioKey":"send.cross_node","levels":[{"actorType":"user","actorRef":"carol"}]}')
[ "$(jq -r '.data.levels[0].actorUsername // empty' <<<"$reply")" = carol ] || fail "policy update: $reply"
alice=$(login "$ZULVAS_A_URL" alice "$pw"); carol=$(login "$ZULVAS_A_URL" carol "$pw"); bob=$(login "$ZULVAS_B_URL" bob "$pw")

reply=$(api "$ZULVAS_A_URL" "$alice" /api/v2/nodes-routing/target-node-directory/search \
  '{"targetNodeId":"node-b","kw":"bob"}')
[ "$(jq -r '.data.rows[0].recipientKey // empty' <<<"$reply")" = bob@node-b ] ||
  fail "node-b's directory through node-a: $reply"

chunk=$(curl -sS "$ZULVAS_A_URL/api/v2/transfers/outbound-transfers/upload-capabilities" \
          -H "Authorization: Bearer $alice" | jq -r .data.chunkSize)
# Two chunks, the second shorter.
[ "$chunk" = 1048576 ] || fail "the chunk size is $chunk, not the configured 1 MiB"
size=$((chunk + chunk / 3))
head -c "$size" /dev/urandom > "$work/plans.bin"
reply=$(api "$ZULVAS_A_URL" "$alice" /api/v2/transfers/outbound-transfers/create "{
  \"recipients\":[\"bob@node-b\"],\"subject\":\"Plans\",
  \"recipientSnapshots\":[{\"username\":\"bob\",\"dstNode\":\"node-b\",\"displayText\":\"Bob\",\"department\":\"\",\"title\":\"\"}],
  \"fileList\":{\"fileCnt\":1,\"totalSize\":$size,
                \"fileList\":[{\"name\":\"plans.bin\",\"size\":$size,\"hashScheme\":\"chunk-merkle-v1\"}]}}")
task=$(jq -r '.data.taskId // empty' <<<"$reply")
reservation=$(jq -r '.data.storageReservation.reservationId // empty' <<<"$reply")
[ -n "$task" ] && [ -n "$reservation" ] || { fail "the send was not created: $reply"; exit 1; }

# The manifest with the walkthrough's own merkle.py, taken from the page.
awk '/^```python/{f=1; next} /^```/{f=0} f' "$root/docs/api.md" > "$work/merkle.py"
python3 "$work/merkle.py" "$work/plans.bin" "$chunk" > "$work/manifest.json"
[ "$(jq '.chunks | length' "$work/manifest.json")" = 2 ] || fail "the manifest does not have two chunks"
reply=$(api "$ZULVAS_A_URL" "$alice" /api/v2/transfers/outbound-transfers/chunk-manifest/batch \
  "$(jq -c --arg t "$task" '{taskId:$t, fileId:"F000001", chunks:.chunks}' "$work/manifest.json")")
[ "$(jq -r '.data.manifestLeafCount // empty' <<<"$reply")" = 2 ] || fail "manifest batch: $reply"
for i in 0 1; do
  dd if="$work/plans.bin" of="$work/chunk.part" bs="$chunk" skip="$i" count=1 status=none
  code=$(curl -sS --max-time 120 -o "$work/put.out" -w '%{http_code}' -X PUT --data-binary @"$work/chunk.part" \
           -H "Authorization: Bearer $alice" -H "X-Vyr-Storage-Reservation: $reservation" \
           "$ZULVAS_A_URL/file-channel/v1/task-upload/local/$task/F000001/chunk/00000$i")
  [ "$code" = 201 ] || fail "chunk $i PUT answered $code $(cat "$work/put.out")"
  reply=$(api "$ZULVAS_A_URL" "$alice" /api/v2/transfers/outbound-transfers/acknowledge \
    "$(jq -c --arg t "$task" --argjson i "$i" '.chunks[$i] | {taskId:$t, fileId:"F000001", chunkIdx, chunkLength, chunkSha256}' \
         "$work/manifest.json")")
  [ "$(jq -r '.data.chunkFinCnt // empty' <<<"$reply")" = $((i + 1)) ] || fail "acknowledge $i: $reply"
done
reply=$(api "$ZULVAS_A_URL" "$alice" /api/v2/transfers/outbound-transfers/chunk-manifest/commit \
  "$(jq -c --arg t "$task" '{taskId:$t, fileId:"F000001", manifestLeafCount:(.chunks|length), merkleRoot}' "$work/manifest.json")")
[ "$(jq -r '.data.manifestState // empty' <<<"$reply")" = committed ] || fail "commit: $reply"

# Bounded waits: the pipeline hands the task to carol, the transfer runs once she approved.
status_of() {
  api "$ZULVAS_A_URL" "$alice" /api/v2/transfers/outbound-transfers/search "{\"taskId\":\"$task\"}" |
    jq -r ".data.rows[0].$1 // empty"
}
request=""
for _ in $(seq 1 300); do
  request=$(status_of approvalRequestId)
  [ -n "$request" ] && [ "$(status_of approvalStatus)" = pending ] && break
  sleep 0.5
done
reply=$(api "$ZULVAS_A_URL" "$carol" /api/v2/approvals/approval-requests/approve "{\"requestId\":\"$request\"}")
[ "$(jq -r '.data.status // empty' <<<"$reply")" = approved ] || fail "carol's approval: $reply"
for _ in $(seq 1 600); do
  [ "$(status_of status)" = F ] && break
  [ "$(status_of status)" != E ] || break
  sleep 0.5
done
[ "$(status_of status)" = F ] || fail "the send task ended as '$(status_of status)' ($(status_of errorCode))"

code=""
for _ in $(seq 1 120); do
  code=$(curl -sS --max-time 120 -o "$work/plans.out" -D "$work/headers.txt" -w '%{http_code}' \
           -H "Authorization: Bearer $bob" -H 'Accept: application/json' \
           "$ZULVAS_B_URL/file-channel/v1/task-download/local/$task/F000001")
  [ "$code" = 200 ] && break
  grep -qi '^X-Vyr-Retryable: true' "$work/headers.txt" || break
  sleep 1
done
[ "$code" = 200 ] && cmp -s "$work/plans.bin" "$work/plans.out" ||
  fail "bob's download from node-b: $code $(grep -i '^X-Vyr-Error' "$work/headers.txt" || true)"

stop_nodes
for port in "$base" $((base + 1)) $((base + 2)) $((base + 100)) $((base + 101)) $((base + 102)); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "port $port still answers after the stop"; fi
done

# A second start on the same state: the same authority and peers, nothing registered twice.
start_nodes "$work/second.out"
grep -q 'node-a already knows node-b' "$work/second.out" && grep -q 'node-b already knows node-a' "$work/second.out" ||
  { fail "the second start did not find the registered peers:"; cat "$work/second.out"; }
! grep -q 'making the node authority' "$work/second.out" || fail "the second start made a new authority"
code=$(node_call $((base + 2)) --cert "$dir/pki/node-b.pem" --key "$dir/pki/node-b.key")
[ "$code" = 200 ] || fail "node-b's certificate at node-a's front after the restart: $code"
stop_nodes

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "passed"
