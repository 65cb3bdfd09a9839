#!/usr/bin/env bash
# deploy/prometheus/: promtool reads the alert rules and the scrape configuration (with the token file it names
# put in a scratch folder, since promtool checks that it exists), and every family the rules ask for is one the
# server exposes, so no rule watches a name that is never there. Skipped (77) without promtool.
set -u
source "$(dirname "$0")/stack_test_common.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
stack_test_begin "${1:?usage: $0 <build folder>}" zprom promtool

cp "$root/deploy/prometheus/zulvas-alerts.yml" "$work/"
echo "scraper-token" >"$work/zulvas-metrics.token"
sed "s|/etc/prometheus/zulvas-metrics.token|$work/zulvas-metrics.token|" \
  "$root/deploy/prometheus/prometheus.yml" >"$work/prometheus.yml"
grep -q "credentials_file: $work/zulvas-metrics.token" "$work/prometheus.yml" || fail "the token file line moved"

promtool check rules "$work/zulvas-alerts.yml" || fail "promtool check rules"
promtool check config "$work/prometheus.yml" || fail "promtool check config"

# Each zulvas_ family a rule reads is registered somewhere in the server's code.
for family in $(grep -oE 'zulvas_[a-z_]+' "$root/deploy/prometheus/zulvas-alerts.yml" | sort -u); do
  base=${family%_total}
  grep -rqE "\"($family|$base)\"" "$root/cpp" || fail "rule reads $family, which no code registers"
done

[ "$failures" -eq 0 ] && echo "prometheus configuration ok"
exit "$failures"
