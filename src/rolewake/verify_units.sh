#!/usr/bin/env bash
# Verifies the role-wake units with systemd-analyze as the user manager
# would load them: a private HOME holding an executable
# ~/.local/bin/role-wake-tick.sh, and a private XDG_RUNTIME_DIR (without it
# the user manager cannot start). Passes only on exit 0 with no output.
set -euo pipefail
payload="$1"
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
mkdir -p "$tmp/home/.local/bin" "$tmp/home/.config/systemd/user" "$tmp/run"
chmod 0700 "$tmp/run"
cp "$payload/role-wake-tick.sh" "$tmp/home/.local/bin/role-wake-tick.sh"
chmod 0755 "$tmp/home/.local/bin/role-wake-tick.sh"
cp "$payload/systemd/role-wake.service" "$payload/systemd/role-wake.timer" \
  "$tmp/home/.config/systemd/user/"
rc=0
out=$(cd "$tmp/home/.config/systemd/user" &&
  HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config" \
    systemd-analyze --user verify role-wake.service role-wake.timer 2>&1) || rc=$?
if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
  printf 'systemd-analyze --user verify: exit %s\n%s\n' "$rc" "$out" >&2
  exit 1
fi
echo "units verified"
