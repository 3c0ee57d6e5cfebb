#!/usr/bin/env bash
# Runs my_page_browser_test.mjs on a built coordinator, or reports the
# missing piece and exits 77 (ctest's skip code).
#   run_browser_test.sh <kelvo-coordinator>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() {
  echo "skipped: $1 (scripts/install-deps installs it)"
  exit 77
}
command -v node >/dev/null || skip "node"
[ -d "$here/node_modules/playwright-core" ] || skip "tests/js/node_modules (playwright-core)"
[ -x /usr/bin/chromium ] || skip "chromium"
exec node "$here/my_page_browser_test.mjs" "$1"
