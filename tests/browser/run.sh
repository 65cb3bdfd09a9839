#!/usr/bin/env bash
# Runs the browser tests (tests/browser/*.spec.js) with @playwright/test and Debian's chromium against the local
# stack their global setup starts from the given build folder. Exits 77 (skipped) when chromium, node, the npm
# packages (npm ci) or the stack's programs are missing.
# Usage: tests/browser/run.sh <build folder> [playwright test arguments…]; ZULVAS_BROWSER_CONFIG names another
# configuration (tests/browser/two-nodes/playwright.config.js starts two nodes).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
shift
chromium=${ZULVAS_CHROMIUM:-/usr/bin/chromium}
skip() { echo "SKIP: $*" >&2; exit 77; }
[ -x "$chromium" ] || skip "no chromium at $chromium (apt-get install chromium)"
command -v node >/dev/null || skip "node is not installed"
[ -f "$root/node_modules/@playwright/test/package.json" ] ||
  skip "the npm packages are not installed (PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci in $root)"
for tool in nginx clamd sigtool jq curl openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$build/zulvas-drogon" ] || { echo "no server binary in $build" >&2; exit 1; }
export ZULVAS_BUILD_DIR="$build" ZULVAS_CHROMIUM="$chromium" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
export ZULVAS_SCREENSHOTS="${ZULVAS_SCREENSHOTS:-$build/screenshots}"
cd "$root"
exec node "$root/node_modules/@playwright/test/cli.js" test \
  -c "${ZULVAS_BROWSER_CONFIG:-$root/tests/browser/playwright.config.js}" "$@"
