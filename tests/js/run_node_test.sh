#!/usr/bin/env bash
# Runs one Node test script of this directory after checking what it needs:
# node, the installed package it imports, and with --chromium the browser.
#   run_node_test.sh [--chromium] <package> <script.mjs> [args...]
# A missing piece skips the test (exit 77, ctest's skip code), or fails it
# (exit 1) under KELVO_REQUIRE_TOOLS=1, as CI runs the suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
missing() {
  if [ "${KELVO_REQUIRE_TOOLS:-}" = 1 ]; then
    echo "a tool this test needs is missing, and KELVO_REQUIRE_TOOLS=1 makes that a failure: $1 (scripts/install-deps installs it)" >&2
    exit 1
  fi
  echo "skipped: $1 (scripts/install-deps installs it)"
  exit 77
}
chromium=no
if [ "${1:-}" = --chromium ]; then
  chromium=yes
  shift
fi
[ $# -ge 2 ] || { echo "usage: run_node_test.sh [--chromium] <package> <script.mjs> [args...]" >&2; exit 2; }
package="$1" script="$2"
shift 2
command -v node >/dev/null || missing "node"
[ -d "$here/node_modules/$package" ] || missing "tests/js/node_modules ($package)"
[ "$chromium" = no ] || [ -x /usr/bin/chromium ] || missing "chromium"
exec node "$here/$script" "$@"
