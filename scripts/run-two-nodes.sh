#!/usr/bin/env bash
# Brings up two local zulvas stacks that trust each other, node-a and node-b, for trying the two-node road of
# docs/api.md and for tests; keeps them in the foreground until Ctrl-C or SIGTERM, which stop both. Each node is a
# scripts/run-server.sh stack (clamd, zulvas-drogon, nginx) with its own state folder and ports, the same corp id,
# mutual TLS between nodes under managed peer trust, and a node front for peers in its nginx:
#
#   DIR/pki/            a small authority made once with openssl: ca.pem, ca.key, ca.crl, and per node
#                       <node>.pem (CN and SAN DNS = the node id, SAN IP 127.0.0.1 and 127.0.0.2, serverAuth and
#                       clientAuth), <node>.key and <node>-bundle.pem, the identity bundle (leaf + chain + CRL)
#   DIR/a/, DIR/b/      the two state folders (run-server.sh's var/ layout), each with tls/: the managed trust
#                       material the server rewrites (trusted-ca.pem, peers.crl, peer-state.json) and apply.sh,
#                       which reloads that node's nginx so its node front reads them
#
# Once both stacks answer, each node's administrator registers the other node as a peer through
# /api/v2/nodes-routing/nodes/create (the identity bundle, the peer's node-front address with its port, enabled),
# which makes the server rewrite its trust material and run apply.sh. Then it prints the addresses and the
# bootstrap passwords (they stay in DIR/<a|b>/zulvas.json) and DIR/nodes.env (shell variables for scripts).
#
# Options (each also settable by environment; the option wins):
#   --dir DIR        ZULVAS_TWO_NODES_DIR  the state of both nodes (default var/two-nodes in the checkout)
#   --build DIR      ZULVAS_BUILD_DIR      the build folder (default build/)
#   --corp-id ID     ZULVAS_CORP_ID        the corp id of both nodes' tenant (default local)
#   --base-port N    ZULVAS_BASE_PORT      node-a uses N (front), N+1 (server), N+2 (node front); node-b N+100..N+102
#                                          (default 18180)
#   --servers S      ZULVAS_SERVERS        server processes of each node (default 1; run-server.sh --servers): node-a's
#                                          on N+1..N+S and its node front on N+S+1, node-b's likewise from N+100;
#                                          each node front's upstream names every server of its node
#   --no-install     ZULVAS_NO_INSTALL=1   do not check or install packages
#   --no-build       ZULVAS_NO_BUILD=1     use the server binary as built
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

dir=${ZULVAS_TWO_NODES_DIR:-$root/var/two-nodes}
build=${ZULVAS_BUILD_DIR:-$root/build}
corp_id=${ZULVAS_CORP_ID:-local}
base_port=${ZULVAS_BASE_PORT:-18180}
no_install=${ZULVAS_NO_INSTALL:-0}
no_build=${ZULVAS_NO_BUILD:-0}
servers=${ZULVAS_SERVERS:-1}
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --corp-id) corp_id=${2:?}; shift 2 ;;
    --base-port) base_port=${2:?}; shift 2 ;;
    --servers) servers=${2:?}; shift 2 ;;
    --no-install) no_install=1; shift ;;
    --no-build) no_build=1; shift ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done

say() { printf '[two-nodes] %s\n' "$*"; }
die() { printf '[two-nodes] error: %s\n' "$*" >&2; exit 1; }

[[ "$base_port" =~ ^[0-9]+$ ]] && [ "$base_port" -ge 1024 ] && [ "$base_port" -le 65000 ] ||
  die "bad base port: $base_port"
[[ "$servers" =~ ^[1-9][0-9]?$ ]] && [ "$servers" -le 32 ] || die "--servers takes 1 to 32, not $servers"
for tool in openssl jq curl; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

nodes=(a b)
declare -A node_id front_port server_port node_port var
for i in 0 1; do
  n=${nodes[$i]}
  node_id[$n]="node-$n"
  front_port[$n]=$((base_port + 100 * i))
  server_port[$n]=$((base_port + 100 * i + 1))
  node_port[$n]=$((base_port + 100 * i + servers + 1))
  var[$n]="$dir/$n"
done
peer_of() { [ "$1" = a ] && echo b || echo a; }

# --- the authority and the node identities (made once) -----------------------------------------------------------
pki="$dir/pki"
make_pki() {
  mkdir -p "$pki/authority/newcerts"
  chmod 0700 "$pki"
  : > "$pki/authority/index.txt"
  echo 1000 > "$pki/authority/serial"
  echo 1000 > "$pki/authority/crlnumber"
  cat > "$pki/authority/openssl.cnf" <<EOF
[ ca ]
default_ca = authority
[ authority ]
dir = $pki/authority
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
certificate = $pki/ca.pem
private_key = $pki/ca.key
serial = \$dir/serial
crlnumber = \$dir/crlnumber
default_md = sha256
default_days = 825
default_crl_days = 365
policy = any_name
unique_subject = no
copy_extensions = none
[ any_name ]
commonName = supplied
[ node ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = \$ENV::ZULVAS_NODE_SAN
EOF
  # Called in a condition, where errexit does not apply: every step checks its own result.
  local out="$pki/openssl.out"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" \
    -days 825 -subj "/CN=zulvas local node authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >"$out" 2>&1 || return 1
  # The configuration names the SAN variable of the node section; every openssl ca run must have it set.
  ZULVAS_NODE_SAN=DNS:unused openssl ca -batch -config "$pki/authority/openssl.cnf" -gencrl -out "$pki/ca.crl" \
    >>"$out" 2>&1 || return 1
  local n id
  for n in "${nodes[@]}"; do
    id=${node_id[$n]}
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$id.key" \
      -out "$pki/$id.csr" -subj "/CN=$id" >>"$out" 2>&1 || return 1
    ZULVAS_NODE_SAN="DNS:$id,IP:127.0.0.1,IP:127.0.0.2" \
      openssl ca -batch -notext -rand_serial -config "$pki/authority/openssl.cnf" -extensions node \
      -in "$pki/$id.csr" -out "$pki/$id.pem" >>"$out" 2>&1 || return 1
    rm -f "$pki/$id.csr"
    # The identity bundle a peer registers this node with: the leaf, its chain and the authority's CRL.
    cat "$pki/$id.pem" "$pki/ca.pem" "$pki/ca.crl" > "$pki/$id-bundle.pem" || return 1
  done
  chmod 0600 "$pki"/*.key
}
if [ ! -s "$pki/node-b-bundle.pem" ]; then
  say "making the node authority and the node identities in $pki"
  rm -rf "$pki"
  make_pki || die "openssl could not make the node authority; see $pki/openssl.out"
fi

# --- both configurations: run-server.sh's, with node mutual TLS under managed peer trust --------------------------
configure() {
  local n=$1 v=${var[$1]} id=${node_id[$1]}
  local notice
  notice=$(ZULVAS_PORT=${server_port[$n]} ZULVAS_NODE_ID=$id ZULVAS_CORP_ID=$corp_id \
           "$root/scripts/local-config.sh" "$v")
  [ -z "$notice" ] || printf '%s\n' "$notice" > "$v/first-run.txt"
  local config="$v/zulvas.json"
  [ "$(jq -r .nodeId "$config")" = "$id" ] || die "$config belongs to $(jq -r .nodeId "$config"), not $id"
  [ "$(jq -r .tenant.corpId "$config")" = "$corp_id" ] ||
    die "$config has corp id $(jq -r .tenant.corpId "$config"); both nodes need $corp_id"
  local tls="$v/tls"
  mkdir -p "$tls"
  chmod 0700 "$tls"
  # The managed material starts as the local authority alone and an empty peer list; the server rewrites all
  # three files whenever a peer is registered, changed or removed, and runs apply.sh after each rewrite.
  [ -e "$tls/trusted-ca.pem" ] || cp "$pki/ca.pem" "$tls/trusted-ca.pem"
  [ -e "$tls/peers.crl" ] || cp "$pki/ca.crl" "$tls/peers.crl"
  [ -e "$tls/peer-state.json" ] || printf '{"schema":1,"updatedAt":1,"peers":[]}\n' > "$tls/peer-state.json"
  cat > "$tls/apply.sh" <<EOF
#!/bin/sh
# Run by zulvas-drogon after it rewrote trusted-ca.pem, peers.crl and peer-state.json: the node front (nginx)
# reads the first two only when it (re)loads. Before nginx has started there is nothing to reload.
pid=\$(cat '$v/nginx/nginx.pid' 2>/dev/null) || exit 0
kill -0 "\$pid" 2>/dev/null || exit 0
exec nginx -q -s reload -p '$v/nginx/' -c '$v/nginx/nginx.conf'
EOF
  chmod 0700 "$tls/apply.sh"
  if [ "$(jq -r '.nodeAuth.mode // empty' "$config")" != mtls ]; then
    local tmp="$config.tmp"
    (umask 077 && jq \
      --arg cert "$pki/$id.pem" --arg key "$pki/$id.key" --arg tls "$tls" --arg ca "$pki/ca.pem" \
      --arg crl "$pki/ca.crl" --arg bundle "$pki/$id-bundle.pem" --argjson nodePort "${node_port[$n]}" \
      '.nodeAuth = {
         mode: "mtls",
         clientCertificatePath: $cert, clientPrivateKeyPath: $key,
         nodeListenerHost: "127.0.0.1", nodeListenerPort: $nodePort,
         trustedProxyIps: ["127.0.0.1"], allowedPrivatePeerAddresses: ["127.0.0.1"],
         peerAuthorizationSource: "managedState",
         trustedCaPath: ($tls + "/trusted-ca.pem"), clientCrlPath: ($tls + "/peers.crl"),
         peerStatePath: ($tls + "/peer-state.json"),
         localCaPath: $ca, localCrlPath: $crl, identityBundlePath: $bundle,
         applyProgram: ($tls + "/apply.sh")}
       | .storage.admissionEnabled = true
       | .xfer.pollIntervalMs = 500 | .xfer.retryDelaySec = 5' "$config" > "$tmp")
    mv "$tmp" "$config"
  fi
}
for n in "${nodes[@]}"; do
  configure "$n"
done

# --- start both stacks -------------------------------------------------------------------------------------------
pids=()
stop_all() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_all' EXIT
trap 'echo; say "stopping"; stop_all; exit 130' INT
trap 'say "stopping"; stop_all; exit 143' TERM

start_node() {
  local n=$1 v=${var[$1]} id=${node_id[$1]}
  shift
  rm -f "$v/front.url"
  # The node front in the same nginx: peers connect to it with their node certificates, verified against the
  # trust material the server maintains; it passes their requests to the server's node listener (127.0.0.2).
  ZULVAS_NODE_FRONT_VALUES="NODE_LISTEN=127.0.0.1:${node_port[$n]} NODE_SERVER=127.0.0.2:${server_port[$n]} \
NODE_CERTIFICATE=$pki/$id.pem NODE_CERTIFICATE_KEY=$pki/$id.key NODE_CLIENT_CA=$v/tls/trusted-ca.pem \
NODE_CRL=$v/tls/peers.crl DATA_ROOT=$(jq -r .dataRoot "$v/zulvas.json")" \
  ZULVAS_NODE_FRONT_SECTIONS="PEER_CHUNKS CRL" \
    "$root/scripts/run-server.sh" --var "$v" --build "$build" --front-port "${front_port[$n]}" \
      --port "${server_port[$n]}" --servers "$servers" --node-id "$id" --corp-id "$corp_id" "$@" \
      > "$dir/$n.out" 2>&1 &
  pids+=($!)
  local pid=$! deadline=$((SECONDS + 1800))
  while [ ! -s "$v/front.url" ]; do
    kill -0 "$pid" 2>/dev/null || die "the stack of $id stopped; the end of $dir/$n.out:
$(tail -n 15 "$dir/$n.out")"
    [ $SECONDS -lt $deadline ] || die "the stack of $id did not come up; see $dir/$n.out"
    sleep 0.5
  done
  say "$id is up at $(cat "$v/front.url") (node front https://127.0.0.1:${node_port[$n]}, log $dir/$n.out)"
}
first=()
[ "$no_install" != 1 ] || first+=(--no-install)
[ "$no_build" != 1 ] || first+=(--no-build)
start_node b "${first[@]}"
start_node a --no-install --no-build

# --- each node registers the other as its peer ----------------------------------------------------------------------
admin_token() {
  local v=${var[$1]}
  ZULVAS_GEN_PASSWORD=$(jq -r .bootstrap.password "$v/zulvas.json") \
  jq -n --arg corp "$corp_id" '{corpId: $corp, username: "admin", passwd: $ENV.ZULVAS_GEN_PASSWORD}' |
    curl -sS --max-time 30 "$(cat "$v/front.url")/api/public/v2/identity-session/sessions/login" \
      -H 'Content-Type: application/json' --data-binary @- | jq -r '.data.token // empty'
}
register_peer() {
  local n=$1 p
  p=$(peer_of "$1")
  local token answer
  token=$(admin_token "$n")
  [ -n "$token" ] || die "the administrator of ${node_id[$n]} cannot sign in (was bootstrap.password removed?)"
  local search
  search=$(curl -sS --max-time 30 "$(cat "${var[$n]}/front.url")/api/v2/nodes-routing/nodes/search-node-srh" \
             -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
             -d "{\"kw\":\"${node_id[$p]}\"}")
  if [ "$(jq -r --arg id "${node_id[$p]}" '[.data.rows[]? | select(.id == $id)] | length' <<<"$search")" != 0 ]; then
    say "${node_id[$n]} already knows ${node_id[$p]}"
    return
  fi
  answer=$(jq -n --arg id "${node_id[$p]}" --arg addr "https://127.0.0.1:${node_port[$p]}" \
             --rawfile pem "$pki/${node_id[$p]}-bundle.pem" \
             '{id: $id, addr: $addr, tlsCertificatePem: $pem, enabled: true}' |
           curl -sS --max-time 120 "$(cat "${var[$n]}/front.url")/api/v2/nodes-routing/nodes/create" \
             -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data-binary @-)
  [ "$(jq -r '.data.routeReady // false' <<<"$answer")" = true ] ||
    die "${node_id[$n]} did not take ${node_id[$p]} as a ready peer: $answer"
  say "${node_id[$n]} registered ${node_id[$p]} at https://127.0.0.1:${node_port[$p]}"
}
register_peer a
register_peer b

{
  for n in "${nodes[@]}"; do
    u=$(echo "$n" | tr a-z A-Z)
    echo "ZULVAS_${u}_NODE_ID=${node_id[$n]}"
    echo "ZULVAS_${u}_URL=$(cat "${var[$n]}/front.url")"
    echo "ZULVAS_${u}_VAR=${var[$n]}"
    echo "ZULVAS_${u}_NODE_FRONT=https://127.0.0.1:${node_port[$n]}"
  done
  echo "ZULVAS_CORP_ID=$corp_id"
} > "$dir/nodes.env"
for n in "${nodes[@]}"; do
  say "${node_id[$n]}: $(cat "${var[$n]}/front.url"), administrator admin / $(jq -r .bootstrap.password "${var[$n]}/zulvas.json")"
done
echo "two nodes are ready: $dir/nodes.env"
echo "The two-node walkthrough: $root/docs/api.md (\"Two nodes\"). Ctrl-C stops both."

set +e
wait -n "${pids[@]}"
say "error: one of the stacks stopped on its own; stopping the other (logs in $dir/a.out, $dir/b.out)" >&2
exit 1
