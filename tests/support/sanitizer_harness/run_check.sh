#!/usr/bin/env bash
# Runs the harness check under ThreadSanitizer and fails when it did not finish with every hand-off delivered or
# when a report has a frame in the project's sources (see project_reports.py).
#   run_check.sh <harness_check program> <reports folder>
set -uo pipefail
program=$1
reports=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$reports"
mkdir -p "$reports"
out=$(TSAN_OPTIONS="log_path=$reports/tsan halt_on_error=0 ${TSAN_OPTIONS:-}" QT_NO_GLIB=1 "$program" 2>&1)
printf '%s\n' "$out"
if ! printf '%s\n' "$out" | grep -q 'every hand-off delivered its data'; then
  echo "run_check: the check did not finish; its reports:"
  cat "$reports"/tsan.* 2>/dev/null | grep -E 'ThreadSanitizer' | head -n 20
  exit 1
fi
python3 "$here/project_reports.py" "$reports"
