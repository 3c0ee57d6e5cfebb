#!/usr/bin/env bash
# Runs work_page_browser_test.mjs on a built kelvo-work and coordinator, or
# reports the missing piece and exits 77 (ctest's skip code).
#   run_work_browser_test.sh <kelvo-work> <kelvo-coordinator>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() {
  echo "skipped: $1 (scripts/install-deps installs it)"
  exit 77
}
command -v node >/dev/null || skip "node"
[ -d "$here/node_modules/playwright-core" ] || skip "tests/js/node_modules (playwright-core)"
[ -x /usr/bin/chromium ] || skip "chromium"
exec node "$here/work_page_browser_test.mjs" "$1" "$2"
