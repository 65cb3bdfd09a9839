#!/usr/bin/env bash
# The service units of deploy/systemd/ as an operator installs them: a copy whose ExecStart runs the built server
# must pass `systemd-analyze verify` without a single complaint (verify exits 0 on an unknown directive and only
# says so), the server's unit must score an exposure level of OK with `systemd-analyze security --offline=yes`,
# the accounts and the spool folder must come out of the sysusers and tmpfiles files as the units expect them, and
# clamd must read deploy/clamav/clamd.conf with the settings the server's scans rely on. Usage: $0 <build folder>
set -uo pipefail
build=${1:?usage: $0 <build folder>}
src=$(cd "$(dirname "$0")/../.." && pwd)
for tool in systemd-analyze systemd-sysusers systemd-tmpfiles clamconf curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
binary="$build/zulvas-drogon"
[ -x "$binary" ] || { echo "FAIL: no server binary at $binary"; exit 1; }
work=$(mktemp -d /tmp/zulvas-units-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- the units, with ExecStart on the built binary ---------------------------------------------------------------
units=(zulvas.service zulvas-office-preview-worker.service)
for unit in "${units[@]}"; do
  grep -q '^ExecStart=/usr/local/bin/zulvas-drogon ' "$src/deploy/systemd/$unit" ||
    fail "$unit does not start /usr/local/bin/zulvas-drogon"
  sed "s#/usr/local/bin/zulvas-drogon#$binary#g" "$src/deploy/systemd/$unit" > "$work/$unit"
done
if ! systemd-analyze verify --man=no "${units[@]/#/$work/}" > "$work/verify.out" 2>&1; then
  fail "systemd-analyze verify refused the units: $(cat "$work/verify.out")"
elif [ -s "$work/verify.out" ]; then
  fail "systemd-analyze verify complained: $(cat "$work/verify.out")"
fi

# --- the server's exposure level ------------------------------------------------------------------------------------
systemd-analyze security --offline=yes "$work/zulvas.service" > "$work/security.out" 2>&1
overall=$(grep -a 'Overall exposure level for zulvas.service:' "$work/security.out")
figure=$(sed -n 's/.*zulvas.service: \([0-9.]*\) \([A-Z]*\).*/\1/p' <<<"$overall")
level=$(sed -n 's/.*zulvas.service: \([0-9.]*\) \([A-Z]*\).*/\2/p' <<<"$overall")
echo "zulvas.service exposure: ${figure:-?} ${level:-?}"
# systemd calls anything under 5.0 OK; the unit scores 1.5, and any directive dropped from it shows as a higher figure.
ceiling=1.5
case "$level" in
  OK|SAFE|PERFECT) ;;
  *) fail "zulvas.service exposure level is '${level:-none}' (${figure:-no figure}), not OK" ;;
esac
awk -v f="${figure:-99}" -v c="$ceiling" 'BEGIN { exit !(f <= c) }' ||
  fail "zulvas.service exposure ${figure:-?} is above $ceiling; what is exposed:
$(grep -a '✗' "$work/security.out")"
for directive in 'UMask=0027' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=yes' 'ProtectHome=yes' \
                 'PrivateDevices=yes' 'CapabilityBoundingSet=' 'LimitNOFILE=65536' 'Restart=on-failure' \
                 'SystemCallFilter=@system-service'; do
  grep -qx "$directive" "$src/deploy/systemd/zulvas.service" || fail "zulvas.service lacks $directive"
done
# The server's children (the TLS programs, the Office converter) need fork and execve; the filter must keep them.
# A group lists calls and other groups: expand it all the way down.
calls_of() {
  systemd-analyze syscall-filter "$1" | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p' | while read -r name; do
    case "$name" in @*) calls_of "$name" ;; *) echo "$name" ;; esac
  done
}
calls_of @system-service | sort -u > "$work/allowed"
: > "$work/denied"
for group in $(sed -n 's/^SystemCallFilter=~//p' "$src/deploy/systemd/zulvas.service"); do
  calls_of "$group" >> "$work/denied"
done
for call in execve fork clone clone3 vfork wait4 chown mlock setsid socket connect; do
  grep -qx "$call" "$work/allowed" || fail "@system-service does not allow $call"
  grep -qx "$call" "$work/denied" && fail "zulvas.service denies $call, which the server or its children use"
done

# --- the accounts and the spool -------------------------------------------------------------------------------------
root="$work/root"
mkdir -p "$root/etc"
systemd-sysusers --root="$root" - < "$src/deploy/systemd/zulvas.sysusers.conf" > "$work/sysusers.out" 2>&1 ||
  fail "systemd-sysusers refused zulvas.sysusers.conf: $(cat "$work/sysusers.out")"
for unit in "${units[@]}"; do
  for key in User Group SupplementaryGroups; do
    for name in $(sed -n "s/^$key=//p" "$src/deploy/systemd/$unit"); do
      file=$([ "$key" = User ] && echo passwd || echo group)
      grep -q "^$name:" "$root/etc/$file" || fail "$unit's $key=$name is not made by zulvas.sysusers.conf"
    done
  done
done
for member in zulvas zulvas-office; do
  grep -q "^zulvas-spool:x:[0-9]*:.*\b$member\b" "$root/etc/group" || fail "$member is not in zulvas-spool"
done
systemd-tmpfiles --root="$root" --create - < "$src/deploy/systemd/zulvas.tmpfiles.conf" > "$work/tmpfiles.out" 2>&1 ||
  fail "systemd-tmpfiles refused zulvas.tmpfiles.conf: $(cat "$work/tmpfiles.out")"
spool_gid=$(awk -F: '$1 == "zulvas-spool" { print $3 }' "$root/etc/group")
[ "$(stat -c '%a %u %g' "$root/var/lib/zulvas-spool" 2>/dev/null)" = "2770 0 $spool_gid" ] ||
  fail "the spool is $(stat -c '%a %u %g' "$root/var/lib/zulvas-spool" 2>&1), not 2770 root:zulvas-spool"
for unit in "${units[@]}"; do
  grep -q '/var/lib/zulvas-spool' "$src/deploy/systemd/$unit" || fail "$unit does not name the spool folder"
done

# --- clamd ---------------------------------------------------------------------------------------------------------
mkdir -p "$work/clamav"
cp "$src/deploy/clamav/clamd.conf" "$work/clamav/clamd.conf"
clamconf -c "$work/clamav" -n > "$work/clamconf.out" 2>&1
grep -q 'ERROR' "$work/clamconf.out" && fail "clamd does not read clamd.conf: $(grep ERROR "$work/clamconf.out")"
sample_socket=$(sed -n 's/.*"socketPath": "\(.*\)".*/\1/p' "$src/deploy/zulvas.sample.json")
for want in 'AlertExceedsMax = "yes"' "LocalSocket = \"$sample_socket\"" 'StreamMaxLength = "2097152000"' \
            'MaxFileSize = "2097152000"' 'MaxScanSize = "2097152000"'; do
  grep -qF "$want" "$work/clamconf.out" || fail "clamd.conf does not give $want"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "service units: all checks passed"
