#!/usr/bin/env bash
# role-wake-tick.sh: one adaptive tick of the role-wake payload.
#
# Runs the wake check, arms a quicker follow-up when the check delivered a
# wake, and refreshes the payload through the command-line client. The
# floor timer (role-wake.timer) fires this every five minutes whatever
# happens here, so the tick never fails: every step after the check is
# guarded and it always exits 0.

# No -e: a failed step must not skip the ones after it.
set -uo pipefail

tick_main() {
  export PATH="$HOME/.local/bin:$HOME/.cargo/bin:/usr/local/go/bin:$PATH"

  local self self_dir
  self=$(readlink -f -- "${BASH_SOURCE[0]}" 2>/dev/null) || self="${BASH_SOURCE[0]}"
  self_dir=$(cd -- "$(dirname -- "$self")" && pwd) || self_dir=$(dirname -- "$self")

  # Run through bash so the check runs even when its execute bit was lost.
  local rc=0
  bash "$self_dir/role-wake.sh" || rc=$?

  # A delivered wake (0) is followed up a minute later; anything else waits
  # for the floor timer.
  local delay=0
  if [ "$rc" -eq 0 ]; then
    delay=60
  fi

  if [ "$delay" -gt 0 ]; then
    # One fixed name per role, so a new follow-up replaces a pending one.
    local unit="role-wake-soon-${ROLE_NAME:-unknown}"
    systemctl --user stop "$unit" >/dev/null 2>&1 || true
    systemctl --user reset-failed "$unit" >/dev/null 2>&1 || true
    systemd-run --user --quiet --unit="$unit" --on-active="${delay}s" \
      "$self_dir/role-wake-tick.sh" >/dev/null 2>&1 || true
  fi

  # Refresh the payload last: files are replaced by rename, so the scripts
  # running now keep their old text and the new one takes effect next tick.
  if command -v kelvo >/dev/null 2>&1; then
    timeout 20 kelvo role-wake converge >/dev/null || true
  fi
  return 0
}

# Sourced (for tests or reuse): define the functions only.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  tick_main "$@"
  exit 0
fi
