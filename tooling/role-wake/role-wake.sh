#!/usr/bin/env bash
# role-wake.sh: the role-wake check.
#
# Decides whether anything is worth waking this seat's role for (a queued
# task it can claim, new mail, a scheduled duty), wakes the agent through
# wake_role (wake-role.sh) when so, and records what came of the wake.
# Also keeps the seat's session heartbeated, and restarts a dead session for
# the roles listed in ROLE_WAKE_RESTART_ROLES.
#
# Settings come from $ROLE_WAKE_ENV, else ~/.role-wake.env (every variable
# it sets is exported). ROLE_NAME is required.
#
# Exit status: 0 a wake was delivered, 3 nothing to do or the agent is busy,
# 1 (or another non-zero status) a failure.
set -euo pipefail

export PATH="$HOME/.local/bin:$HOME/.cargo/bin:/usr/local/go/bin:$PATH"

log() {
  printf '[role-wake] %s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*"
}

die() {
  log "ERROR: $*"
  exit 1
}

# stamp_line <file>: the file's first line, empty when it is missing.
stamp_line() {
  local line=""
  if [ -f "$1" ]; then
    IFS= read -r line <"$1" || true
  fi
  printf '%s' "$line"
}

# stamp_num <file>: the file's first line as a decimal number; 0 when the
# file is missing or holds anything but plain digits. No stamp text ever
# reaches arithmetic unchecked: there "a[$(cmd)]" runs cmd, and "08" is a
# bad octal number that would abort the check.
stamp_num() {
  local v
  v=$(stamp_line "$1")
  v="${v//[[:space:]]/}"
  if [[ "$v" =~ ^[0-9]{1,18}$ ]]; then
    printf '%s' "$((10#$v))"
  else
    printf '0'
  fi
}

# setting_num <name> <value> <default>: a numeric setting, the default (with
# a warning) when it is not a plain decimal number.
setting_num() {
  if [[ "$2" =~ ^[0-9]{1,9}$ ]]; then
    printf '%s' "$((10#$2))"
  else
    log "WARNING: $1='$2' is not a decimal number — using $3" >&2
    printf '%s' "$3"
  fi
}

# ---- 1. settings ------------------------------------------------------------

ENV_FILE="${ROLE_WAKE_ENV:-$HOME/.role-wake.env}"
if [ -f "$ENV_FILE" ]; then
  set -a
  # shellcheck source=/dev/null
  . "$ENV_FILE"
  set +a
fi

if [ -z "${ROLE_NAME:-}" ]; then
  die "ROLE_NAME must be set in $ENV_FILE or environment"
fi

DEFAULT_BUSY_PATTERN='[^[:space:]][[:space:]]+[A-Za-z]+…[[:space:]]*\(|◯ .*[0-9]+m [0-9]+s'
: "${TMUX_SESSION:=claude}"
: "${BUSY_PATTERN:=$DEFAULT_BUSY_PATTERN}"
: "${KELVO_BIN:=kelvo}"
: "${MAIL_WAKE:=1}"
: "${DUTY_EVERY:=}"
: "${DUTY_TIME:=}"
: "${DUTY_BACKOFF_CAP:=4}"
: "${BUSY_STUCK_MINUTES:=45}"
: "${ROLE_WAKE_RESTART_ROLES:=manager}"
: "${ROLE_WAKE_START_CMD:=claude --continue}"
: "${MAIL_SEEN_STAMP:=$HOME/.role-wake.$ROLE_NAME.seen}"
# Set but empty or malformed, these two fall back with a warning in wake_role.
: "${BUSY_SAMPLES=3}"
: "${BUSY_SAMPLE_INTERVAL=2}"
: "${BUSY_LINES:=12}"
export ROLE_NAME TMUX_SESSION BUSY_PATTERN KELVO_BIN MAIL_WAKE DUTY_EVERY \
  DUTY_TIME DUTY_BACKOFF_CAP BUSY_STUCK_MINUTES ROLE_WAKE_RESTART_ROLES \
  ROLE_WAKE_START_CMD MAIL_SEEN_STAMP BUSY_SAMPLES BUSY_SAMPLE_INTERVAL BUSY_LINES

backoff_cap=$(setting_num DUTY_BACKOFF_CAP "$DUTY_BACKOFF_CAP" 4)
stuck_minutes=$(setting_num BUSY_STUCK_MINUTES "$BUSY_STUCK_MINUTES" 45)

FAILS_STAMP="$HOME/.role-wake.fails"
DUTY_RUN_STAMP="$HOME/.role-wake.duty-run"
DUTY_DAY_STAMP="$HOME/.role-wake.duty-day"
BUSY_SINCE_STAMP="$HOME/.role-wake.busy-since"
RESTARTS_STAMP="$HOME/.role-wake.restarts"
RESTART_LOG="$HOME/.role-wake.restart-log"

self=$(readlink -f -- "${BASH_SOURCE[0]}" 2>/dev/null) || self="${BASH_SOURCE[0]}"
SELF_DIR=$(cd -- "$(dirname -- "$self")" && pwd)

# ---- 2. busy pattern self-test ----------------------------------------------

pattern_rc=0
printf '' | grep -Eiq -- "$BUSY_PATTERN" 2>/dev/null || pattern_rc=$?
if [ "$pattern_rc" -gt 1 ]; then
  die "BUSY_PATTERN is not a valid extended regular expression (grep status $pattern_rc) — refusing to risk reading a busy agent as idle"
fi

# ---- 3. session liveness ----------------------------------------------------

session_alive() {
  tmux has-session -t "=$TMUX_SESSION" 2>/dev/null || return 1
  local dead
  dead=$(tmux list-panes -s -t "=$TMUX_SESSION" -F '#{pane_dead}' 2>/dev/null) || return 1
  ! grep -qx 1 <<<"$dead"
}

# The active pane, else the first window's first pane.
session_pane() {
  local panes target
  panes=$(tmux list-panes -s -t "=$TMUX_SESSION" \
    -F '#{window_active}#{pane_active} #{session_name}:#{window_index}.#{pane_index}' 2>/dev/null) || return 1
  target=$(sed -n '/^11 /{s/^11 //;p;q;}' <<<"$panes")
  if [ -z "$target" ]; then
    target=$(sed -n '1{s/^[0-9]* //;p;q;}' <<<"$panes")
  fi
  [ -n "$target" ] || return 1
  printf '%s' "$target"
}

session_ready() {
  session_alive || return 1
  local pane text
  pane=$(session_pane) || return 1
  text=$(tmux capture-pane -p -t "$pane" 2>/dev/null) || return 1
  [ -n "${text//[[:space:]]/}" ] || return 1
  ! grep -qF -e 'trust this folder' -e 'Resume from summary' \
    -e 'Resuming the full session' -e 'Enter to confirm' <<<"$text"
}

restart_eligible() {
  local roles r
  IFS=$', \t' read -r -a roles <<<"$ROLE_WAKE_RESTART_ROLES"
  for r in "${roles[@]}"; do
    if [ "$r" = "$ROLE_NAME" ]; then
      return 0
    fi
  done
  return 1
}

heartbeat() {
  if ! "$KELVO_BIN" session heartbeat >/dev/null 2>&1; then
    log "WARNING: session heartbeat failed"
  fi
}

# Tells the agent of a restart; 0 once the notice shows in the pane.
restart_notice() {
  local attempt="$1" last_seen="$2" pane try
  local notice="[role-wake NOTICE] Session DIED and was AUTO-RESTARTED by role-wake. Was dead for ${last_seen}. This is restart attempt $attempt out of $backoff_cap before role-wake stops trying to prevent crash-loop burn."
  for try in 1 2 3; do
    sleep 2
    pane=$(session_pane) || continue
    tmux send-keys -l -t "$pane" -- "$notice" 2>/dev/null || continue
    sleep 1
    tmux send-keys -t "$pane" Enter 2>/dev/null || continue
    sleep 2
    if tmux capture-pane -p -t "$pane" 2>/dev/null | grep -qF -- '[role-wake NOTICE]'; then
      return 0
    fi
    log "notice attempt $try not seen in $pane"
  done
  return 1
}

restart_session() {
  local restarts
  restarts=$(stamp_num "$RESTARTS_STAMP")
  if [ "$restarts" -ge "$backoff_cap" ]; then
    log "ERROR: restart cap reached ($restarts of $backoff_cap) — leaving tmux session '$TMUX_SESSION' for role $ROLE_NAME dead"
    return 0
  fi
  local attempt=$((restarts + 1))
  local last_seen="unknown" last
  last=$(stamp_line "$DUTY_RUN_STAMP")
  last="${last//[[:space:]]/}"
  if [[ "$last" =~ ^[0-9]{1,18}$ ]]; then
    last_seen="$(($(date +%s) - 10#$last))s"
  fi
  log "tmux session '$TMUX_SESSION' for role $ROLE_NAME is dead — restart attempt $attempt of $backoff_cap"
  tmux kill-session -t "=$TMUX_SESSION" >/dev/null 2>&1 || true
  tmux new-session -d -s "$TMUX_SESSION" "$ROLE_WAKE_START_CMD" >/dev/null 2>&1 || true
  local alive=0 n
  for n in 1 2 3 4 5; do
    sleep 1
    if session_alive; then
      alive=1
      break
    fi
    log "restarted session not alive yet (check $n)"
  done
  if [ "$alive" -eq 0 ]; then
    log "ERROR: restart attempt $attempt of tmux session '$TMUX_SESSION' failed — it is not alive"
    printf '%s\n' "$attempt" >"$RESTARTS_STAMP"
    return 0
  fi
  if session_ready; then
    printf '0\n' >"$RESTARTS_STAMP"
    log "restarted tmux session '$TMUX_SESSION' for role $ROLE_NAME (attempt $attempt); it is ready"
    heartbeat
  else
    printf '%s\n' "$attempt" >"$RESTARTS_STAMP"
    log "ERROR: restarted tmux session '$TMUX_SESSION' (attempt $attempt) is alive but not ready"
  fi
  printf '%s role=%s session=%s attempt=%s dead-for=%s\n' \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$ROLE_NAME" "$TMUX_SESSION" "$attempt" "$last_seen" >>"$RESTART_LOG"
  if ! restart_notice "$attempt" "$last_seen"; then
    log "WARNING: restart notice was not delivered to tmux session '$TMUX_SESSION'"
  fi
}

if session_alive; then
  if restart_eligible && ! session_ready; then
    log "ERROR: tmux session '$TMUX_SESSION' exists but is blocked on a prompt (or shows nothing) — not heartbeating, so this seat turns stale"
  else
    heartbeat
    if [[ "$(stamp_line "$RESTARTS_STAMP")" =~ ^[[:space:]]*[0-9]+[[:space:]]*$ ]]; then
      printf '0\n' >"$RESTARTS_STAMP"
    fi
  fi
elif ! restart_eligible; then
  log "ERROR: no live tmux session '$TMUX_SESSION' for role $ROLE_NAME — not heartbeating and not starting one"
else
  restart_session
fi

# ---- 4. roster --------------------------------------------------------------

roster=$("$KELVO_BIN" sessions) || die "cannot list sessions via '$KELVO_BIN sessions'"

# Columns by the character positions of the header's titles; prints
# "<name><TAB><caps>" for the first row whose role is ROLE_NAME.
roster_row=$(WANT_ROLE="$ROLE_NAME" awk '
  function trim(s) { gsub(/^[[:space:]]+|[[:space:]]+$/, "", s); return s }
  NR == 1 {
    n = index($0, "NAME"); r = index($0, "ROLE"); h = index($0, "HOST"); c = index($0, "CAPS")
    if (r == 0 || c == 0) exit 1
    next
  }
  {
    end_role = (h > r) ? h : c
    role = trim(substr($0, r, end_role - r))
    if (role != ENVIRON["WANT_ROLE"]) next
    caps = substr($0, c)
    gsub(/[[:space:]]/, "", caps)
    name = ""
    if (n > 0 && r > n) name = trim(substr($0, n, r - n))
    printf "%s\t%s\n", name, caps
    found = 1
    exit 0
  }
  END { if (!found) exit 1 }
' <<<"$roster") || die "no worker in the roster has role \"$ROLE_NAME\"; refusing to wake (a lookup miss must never masquerade as empty caps / an idle fleet)"

own_name="${roster_row%%$'\t'*}"
role_caps="${roster_row#*$'\t'}"
log "role=$ROLE_NAME capabilities=[$role_caps]"

# has_cap <cap>: the role has the capability.
has_cap() {
  case ",$role_caps," in
    *",$1,"*) return 0 ;;
  esac
  return 1
}

WAKE_REASON=""
reason_kind=""

# ---- 5. claimable task ------------------------------------------------------

board=$("$KELVO_BIN" board --status queued --all) || die "cannot read the board via '$KELVO_BIN board'"

claimable_id=""
while IFS= read -r line; do
  read -r task_id _ <<<"$line" || true
  [[ "${task_id:-}" =~ ^[0-9a-f]{16}$ ]] || continue
  show=$("$KELVO_BIN" task show "$task_id" 2>/dev/null) || show=""
  req=$(sed -n 's/^required caps://p' <<<"$show" | sed -n '1p')
  req="${req//[[:space:]]/}"
  pipeline=$(sed -n 's/^pipeline id://p' <<<"$show" | sed -n '1p')
  pipeline="${pipeline//[[:space:]]/}"
  if [ -n "$pipeline" ]; then
    continue
  fi
  if [ -z "$req" ]; then
    # Roles without capabilities never wake for board work.
    [ -n "$role_caps" ] || continue
  else
    IFS=',' read -r -a req_caps <<<"$req"
    ok=1
    for cap in "${req_caps[@]}"; do
      if [ -n "$cap" ] && ! has_cap "$cap"; then
        ok=0
        break
      fi
    done
    [ "$ok" -eq 1 ] || continue
  fi
  claimable_id="$task_id"
  break
done <<<"$board"

if [ -n "$claimable_id" ]; then
  WAKE_REASON="queued task $claimable_id — claim and start"
  reason_kind=task
fi

# ---- 6. mail ----------------------------------------------------------------

staged_seen=""
cleanup() {
  if [ -n "$staged_seen" ]; then
    rm -f -- "$staged_seen"
  fi
}
trap cleanup EXIT

if [ -z "$WAKE_REASON" ] && [ "$MAIL_WAKE" != "0" ]; then
  mail_err_file=$(mktemp)
  mail_rc=0
  mail_out=$("$KELVO_BIN" inbox 2>"$mail_err_file") || mail_rc=$?
  mail_err=$(cat -- "$mail_err_file" 2>/dev/null || true)
  rm -f -- "$mail_err_file"
  if [ "$mail_rc" -ne 0 ]; then
    log "inbox read FAILING (rc=$mail_rc): ${mail_err%%$'\n'*} — new mail is NOT being detected; this is a failed read, not an empty inbox"
  else
    declare -A seen=() own=()
    if [ -f "$MAIL_SEEN_STAMP" ]; then
      while IFS= read -r id || [ -n "$id" ]; do
        if [[ "$id" =~ ^[0-9a-f]{16}$ ]]; then
          seen["$id"]=1
        fi
      done <"$MAIL_SEEN_STAMP"
    fi
    new_ids=()
    own_ids=()
    while IFS= read -r line; do
      [[ "$line" =~ ^([0-9a-f]{16})[[:space:]]+([^[:space:]]*) ]] || continue
      id="${BASH_REMATCH[1]}"
      sender="${BASH_REMATCH[2]}"
      [ -z "${seen[$id]+x}" ] || continue
      if [ -n "$own_name" ] && [ "$sender" = "$own_name" ]; then
        # Mail the seat sent itself (a broadcast reaches its sender too)
        # never wakes it; it joins the seen set with the next mail wake.
        if [ -z "${own[$id]+x}" ]; then
          own["$id"]=1
          own_ids+=("$id")
        fi
        continue
      fi
      new_ids+=("$id")
    done <<<"$mail_out"
    picked=""
    if [ "${#new_ids[@]}" -gt 0 ]; then
      picked=$(printf '%s\n' "${new_ids[@]}" | LC_ALL=C sort -u | sed -n '1p')
    fi
    if [ -n "$picked" ]; then
      WAKE_REASON="new mail ($picked)"
      reason_kind=mail
      staged_seen=$(mktemp "$HOME/.role-wake.seen.XXXXXX")
      {
        if [ -f "$MAIL_SEEN_STAMP" ]; then
          cat -- "$MAIL_SEEN_STAMP"
        fi
        printf '%s\n' "$picked"
        if [ "${#own_ids[@]}" -gt 0 ]; then
          printf '%s\n' "${own_ids[@]}"
        fi
      } | LC_ALL=C sort -u >"$staged_seen"
    fi
  fi
fi

# ---- 7. periodic duty -------------------------------------------------------

fails=$(stamp_num "$FAILS_STAMP")
now=$(date +%s)
now=$((10#$now))

if [ -z "$WAKE_REASON" ] && [ -n "$DUTY_EVERY" ]; then
  if [[ "$DUTY_EVERY" =~ ^([0-9]{1,6})([mh]?)$ ]]; then
    every=$((10#${BASH_REMATCH[1]}))
    if [ "${BASH_REMATCH[2]}" = "h" ]; then
      base_s=$((every * 3600))
    else
      base_s=$((every * 60))
    fi
    exponent=$fails
    if [ "$exponent" -gt "$backoff_cap" ]; then
      exponent=$backoff_cap
    fi
    if [ "$exponent" -gt 30 ]; then
      exponent=30
    fi
    effective=$((base_s * (1 << exponent)))
    last_run=$(stamp_num "$DUTY_RUN_STAMP")
    if [ $((now - last_run)) -ge "$effective" ]; then
      WAKE_REASON="scheduled sweep (every $DUTY_EVERY)"
      reason_kind=sweep
      if [ "$fails" -gt 0 ]; then
        log "WARNING: $fails consecutive failed wakes — interval backed off from ${base_s}s to ${effective}s"
      fi
    fi
  else
    log "WARNING: DUTY_EVERY='$DUTY_EVERY' is not a number of minutes (30, 30m) or hours (2h) — periodic duty is off"
  fi
fi

# ---- 8. daily duty ----------------------------------------------------------

if [ -z "$WAKE_REASON" ] && [ -n "$DUTY_TIME" ]; then
  if [[ "$DUTY_TIME" =~ ^([0-9]{1,2}):([0-9]{2})$ ]]; then
    due_hhmm=$((10#${BASH_REMATCH[1]}${BASH_REMATCH[2]}))
    now_hhmm=$(date +%H%M)
    today=$(date +%F)
    if [[ "$now_hhmm" =~ ^[0-9]{4}$ ]] && [ "$((10#$now_hhmm))" -ge "$due_hhmm" ] &&
      [ "$(stamp_line "$DUTY_DAY_STAMP")" != "$today" ]; then
      WAKE_REASON="daily duty ($DUTY_TIME)"
      reason_kind=daily
    fi
  else
    log "WARNING: DUTY_TIME='$DUTY_TIME' is not HH:MM — daily duty is off"
  fi
fi

# ---- 9. nothing to do -------------------------------------------------------

if [ -z "$WAKE_REASON" ]; then
  log "nothing to do (no claimable task for role $ROLE_NAME (caps=[$role_caps]), no duty due)"
  exit 3
fi

# ---- 10. wake ---------------------------------------------------------------

log "waking $ROLE_NAME: $WAKE_REASON — proceeding to check tmux"
# shellcheck source=wake-role.sh
. "$SELF_DIR/wake-role.sh"
wake_rc=0
wake_role "$ROLE_NAME" "$WAKE_REASON" || wake_rc=$?

# ---- 11. outcome ------------------------------------------------------------

if [ "$wake_rc" -eq 0 ]; then
  printf '0\n' >"$FAILS_STAMP"
  : >"$BUSY_SINCE_STAMP"
  case "$reason_kind" in
    sweep) printf '%s\n' "$now" >"$DUTY_RUN_STAMP" ;;
    daily) date +%F >"$DUTY_DAY_STAMP" ;;
    mail)
      mv -f -- "$staged_seen" "$MAIL_SEEN_STAMP"
      staged_seen=""
      log "stamp advanced after delivered wake for role $ROLE_NAME"
      ;;
  esac
elif [ "$wake_rc" -eq 3 ]; then
  since=$(stamp_line "$BUSY_SINCE_STAMP")
  since="${since//[[:space:]]/}"
  if ! [[ "$since" =~ ^[0-9]{1,18}$ ]]; then
    printf '%s\n' "$now" >"$BUSY_SINCE_STAMP"
  else
    busy_min=$(((now - 10#$since) / 60))
    if [ "$busy_min" -ge "$stuck_minutes" ]; then
      log "WARNING: $ROLE_NAME has read BUSY for ${busy_min}m — a session hung mid-turn blocks every wake; check the pane"
    fi
  fi
else
  fails=$((fails + 1))
  printf '%s\n' "$fails" >"$FAILS_STAMP"
  printf '%s\n' "$now" >"$DUTY_RUN_STAMP"
  log "WARNING: wake FAILED (rc=$wake_rc), $fails consecutive — next scheduled wake is backed off"
fi
exit "$wake_rc"
