#!/usr/bin/env bash
# tests/js/run_node_test.sh with a piece missing: exit 77 and a "skipped"
# line by default, exit 1 and a line naming the piece under
# KELVO_REQUIRE_TOOLS=1. The PATH holds only what each case allows.
#   js_runner_test.sh <run_node_test.sh>
set -euo pipefail
runner="$1"
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
mkdir -p "$tmp/bare" "$tmp/node"
for dir in "$tmp/bare" "$tmp/node"; do
  ln -s "$(command -v dirname)" "$dir/dirname"
done
printf '#!/bin/sh\nexit 0\n' >"$tmp/node/node"
chmod +x "$tmp/node/node"

failures=0
# case <path> <KELVO_REQUIRE_TOOLS> <want exit> <want output> -- <args...>
case_() {
  local path="$1" require="$2" want_rc="$3" want_out="$4"
  shift 5
  local out rc=0
  out=$(env -i PATH="$path" KELVO_REQUIRE_TOOLS="$require" /bin/bash "$runner" "$@" 2>&1) || rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
    printf 'FAIL: PATH=%s KELVO_REQUIRE_TOOLS=%s %s\n  want exit %s: %s\n  got exit %s: %s\n' \
      "$path" "$require" "$*" "$want_rc" "$want_out" "$rc" "$out" >&2
    failures=$((failures + 1))
  fi
}
required="a tool this test needs is missing, and KELVO_REQUIRE_TOOLS=1 makes that a failure:"
case_ "$tmp/bare" "" 77 "skipped: node (scripts/install-deps installs it)" -- openai x.mjs
case_ "$tmp/bare" 0 77 "skipped: node (scripts/install-deps installs it)" -- openai x.mjs
case_ "$tmp/bare" 1 1 "$required node (scripts/install-deps installs it)" -- openai x.mjs
case_ "$tmp/node" "" 77 \
  "skipped: tests/js/node_modules (no-such-package) (scripts/install-deps installs it)" \
  -- --chromium no-such-package x.mjs
case_ "$tmp/node" 1 1 \
  "$required tests/js/node_modules (no-such-package) (scripts/install-deps installs it)" \
  -- --chromium no-such-package x.mjs
[ "$failures" -eq 0 ] || exit 1
echo "ok"
