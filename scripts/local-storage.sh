#!/usr/bin/env bash
# Prints the storage section of the local configuration (JSON): storage admission on, with stop lines that fit the
# small disk a local stack often runs on. The defaults the server computes (the data volume keeps 10 GiB or 5 %,
# the database's 5 GiB or 5 %) would leave a disk of a few GiB blocked from the start. Used by
# scripts/local-config.sh for a new configuration and by scripts/run-server.sh for one that has no storage section.
#   ZULVAS_DATA_STOP_LINE_BYTES       free bytes the data volume keeps (default 67108864, 64 MiB)
#   ZULVAS_SYSTEM_STOP_LINE_BYTES     free bytes the database and system volumes keep (default 33554432, 32 MiB)
#   ZULVAS_RECOVERY_HYSTERESIS_BYTES  how far above its stop line a refused volume must climb again before it takes
#                                     writes (default 16777216, 16 MiB)
set -euo pipefail
number() {
  case "$2" in
    ''|*[!0-9]*) echo "$1 must be a whole number of bytes, not \"$2\"" >&2; exit 2 ;;
  esac
}
data=${ZULVAS_DATA_STOP_LINE_BYTES:-67108864}
system=${ZULVAS_SYSTEM_STOP_LINE_BYTES:-33554432}
hysteresis=${ZULVAS_RECOVERY_HYSTERESIS_BYTES:-16777216}
number ZULVAS_DATA_STOP_LINE_BYTES "$data"
number ZULVAS_SYSTEM_STOP_LINE_BYTES "$system"
number ZULVAS_RECOVERY_HYSTERESIS_BYTES "$hysteresis"
jq -cn --argjson data "$data" --argjson system "$system" --argjson hysteresis "$hysteresis" \
  '{admissionEnabled: true, dataStopLineBytes: $data, systemStopLineBytes: $system,
    recoveryHysteresisBytes: $hysteresis}'
