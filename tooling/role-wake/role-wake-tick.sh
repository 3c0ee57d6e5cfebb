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

# followup_base <prefix> <unit>: prints the follow-up <unit> belongs to (its
# name without .timer or .service) when it is one of <prefix>'s: the bare
# prefix, which earlier payloads armed, or the prefix, a dash and digits.
# Fails for any other unit, such as another role's whose name merely starts
# with this role's.
followup_base() {
  local prefix=$1 unit=$2 base rest
  case "$unit" in
    *.timer | *.service) base=${unit%.*} ;;
    *) return 1 ;;
  esac
  if [ "$base" != "$prefix" ]; then
    rest=${base#"$prefix"-}
    if [ "$rest" = "$base" ] || ! [[ "$rest" =~ ^[0-9]+$ ]]; then
      return 1
    fi
  fi
  printf '%s\n' "$base"
}

# rearm_followup <prefix> <delay> <command>: replaces the role's pending
# follow-ups with one that runs <command> <delay> seconds from now.
#
# Each follow-up is a transient timer and service named <prefix>-<time>. A
# tick may itself be running in one of them, and stopping that unit would
# end this very process before it re-arms and converges; so every follow-up
# whose service is still running a tick (this one, found by its invocation
# id, or another started meanwhile) is left to finish, and the others are
# stopped and their failed state reset. The new follow-up gets a name of
# its own, which no unit still running holds. Every failure is ignored: the
# floor timer still fires.
rearm_followup() {
  local prefix=$1 delay=$2 cmd=$3
  local -a bases=() row=()
  local -A units=() running=()
  local unit active base
  # Rows of "UNIT LOAD ACTIVE SUB DESCRIPTION"; some versions put a state
  # marker in front of the unit name.
  while read -r -a row; do
    if [ "${#row[@]}" -gt 0 ] && ! followup_base "$prefix" "${row[0]}" >/dev/null; then
      row=("${row[@]:1}")
    fi
    unit=${row[0]:-} active=${row[2]:-}
    base=$(followup_base "$prefix" "$unit") || continue
    if [ -z "${units[$base]+set}" ]; then
      bases+=("$base")
      units[$base]=""
    fi
    units[$base]+=" $unit"
    if [[ "$unit" == *.service ]]; then
      case "$active" in
        inactive | failed) ;;
        *) running[$base]=1 ;;
      esac
      if [ -n "${INVOCATION_ID:-}" ] && [ "$(systemctl --user show \
        --property=InvocationID --value "$unit" 2>/dev/null)" = "$INVOCATION_ID" ]; then
        running[$base]=1
      fi
    fi
  done < <(systemctl --user list-units --all --plain --no-legend --full \
    "$prefix*" 2>/dev/null)

  local -a stop
  for base in "${bases[@]}"; do
    if [ -n "${running[$base]+set}" ]; then
      continue
    fi
    read -r -a stop <<<"${units[$base]}"
    systemctl --user stop "${stop[@]}" >/dev/null 2>&1 || true
    systemctl --user reset-failed "${stop[@]}" >/dev/null 2>&1 || true
  done

  local stamp
  stamp=$(date +%s%N 2>/dev/null) || stamp=""
  if ! [[ "$stamp" =~ ^[0-9]+$ ]]; then
    stamp=$$
  fi
  systemd-run --user --quiet --unit="$prefix-$stamp" --on-active="${delay}s" \
    "$cmd" >/dev/null 2>&1 || true
}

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
    rearm_followup "role-wake-soon-${ROLE_NAME:-unknown}" "$delay" \
      "$self_dir/role-wake-tick.sh"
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
