#!/usr/bin/env bash
# wake-role.sh: the role-wake delivery primitive.
#
# Sourced by role-wake.sh, usable on its own:
#
#   . wake-role.sh && wake_role <role> <message>
#
# Types a one-line wake message into the agent's tmux session, but only
# when the agent is idle, and checks that the message was submitted. It
# never creates a session. Returns 0 when the wake was delivered and its
# submission seen, 1 on an error and 3 when the agent is busy.
#
# Settings (environment): TMUX_SESSION (claude), BUSY_PATTERN, BUSY_SAMPLES
# (3, at most 10), BUSY_SAMPLE_INTERVAL (2 seconds, at most 10), BUSY_LINES
# (12).

# The agent's live-turn signals: its spinner line (a glyph, an activity verb
# ending in an ellipsis, an opening parenthesis) or the elapsed counter after
# the ◯ glyph. Both exist only while a turn runs; a key legend the agent
# always shows must never be part of this, or an idle seat reads busy.
WAKE_ROLE_DEFAULT_BUSY_PATTERN='[^[:space:]][[:space:]]+[A-Za-z]+…[[:space:]]*\(|◯ .*[0-9]+m [0-9]+s'

if ! declare -F log >/dev/null 2>&1; then
  log() {
    printf '[wake-role] %s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*"
  }
fi

# wake_busy_pattern_ok <pattern>: grep accepts the pattern (status 0 or 1 on
# empty input; 2 means a bad expression).
wake_busy_pattern_ok() {
  local rc=0
  printf '' | grep -Eiq -- "$1" 2>/dev/null || rc=$?
  [ "$rc" -le 1 ]
}

# wake_capture <target> <lines>: the bottom <lines> non-blank-trailing lines
# of the pane.
wake_capture() {
  local out
  out=$(tmux capture-pane -p -t "$1" -S "-$2" 2>/dev/null) || out=""
  printf '%s\n' "$out" | awk -v n="$2" '
    { line[NR] = $0 }
    END {
      e = NR
      while (e > 0 && line[e] ~ /^[[:space:]]*$/) e--
      s = e - n + 1
      if (s < 1) s = 1
      for (i = s; i <= e; i++) print line[i]
    }'
}

wake_role() {
  local role="${1:-}" msg="${2:-}"
  if [ -z "$role" ] || [ -z "$msg" ]; then
    log "ERROR: usage: wake_role <role> <message> (both are required)"
    return 1
  fi
  local session="${TMUX_SESSION:-claude}"
  local pattern="${BUSY_PATTERN:-$WAKE_ROLE_DEFAULT_BUSY_PATTERN}"

  if ! command -v tmux >/dev/null 2>&1; then
    log "ERROR: tmux not on PATH — cannot deliver"
    return 1
  fi
  # A newline typed into the prompt would submit it early, and the text
  # carries data from mail senders: refuse every control character.
  if [[ "$msg" == *[[:cntrl:]]* ]]; then
    log "ERROR: wake message for role $role contains a control character — refusing to type it"
    return 1
  fi
  if ! wake_busy_pattern_ok "$pattern"; then
    log "ERROR: BUSY_PATTERN is not a valid extended regular expression — refusing to risk reading a busy agent as idle"
    return 1
  fi
  if ! tmux has-session -t "=$session" 2>/dev/null; then
    log "ERROR: no tmux session '$session' for role $role — refusing to create one; start the role's session first"
    return 1
  fi
  local target
  target=$(tmux list-panes -s -t "=$session" \
    -F '#{window_active}#{pane_active} #{session_name}:#{window_index}.#{pane_index}' 2>/dev/null |
    sed -n '/^11 /{s/^11 //;p;q;}') || target=""
  if [ -z "$target" ]; then
    log "ERROR: no active pane in tmux session '$session' for role $role"
    return 1
  fi

  # Sampling settings, read strictly as decimal numbers.
  local samples="${BUSY_SAMPLES-3}" interval="${BUSY_SAMPLE_INTERVAL-2}" lines="${BUSY_LINES-12}"
  if ! [[ "$samples" =~ ^[1-9][0-9]*$ ]]; then
    log "WARNING: BUSY_SAMPLES='$samples' is not a positive decimal number — using 3"
    samples=3
  elif [ "${#samples}" -gt 2 ] || [ "$((10#$samples))" -gt 10 ]; then
    log "WARNING: BUSY_SAMPLES=$samples is above 10 — using 10"
    samples=10
  fi
  if ! [[ "$interval" =~ ^(0|[1-9][0-9]*)$ ]]; then
    log "WARNING: BUSY_SAMPLE_INTERVAL='$interval' is not a decimal number of seconds — using 2"
    interval=2
  elif [ "${#interval}" -gt 2 ] || [ "$((10#$interval))" -gt 10 ]; then
    log "WARNING: BUSY_SAMPLE_INTERVAL=$interval is above 10 — using 10"
    interval=10
  fi
  if ! [[ "$lines" =~ ^[1-9][0-9]{0,3}$ ]]; then
    log "WARNING: BUSY_LINES='$lines' is not a decimal number from 1 to 9999 — using 12"
    lines=12
  fi

  # Busy check: any busy sample means busy.
  local i screen
  for ((i = 1; i <= samples; i++)); do
    screen=$(wake_capture "$target" "$lines")
    if grep -Eiq -- "$pattern" <<<"$screen"; then
      log "role $role is BUSY in $target — not interrupting"
      return 3
    fi
    if [ "$i" -lt "$samples" ]; then
      sleep "$interval"
    fi
  done

  # Delivery: the text literally (key names inside it are not interpreted,
  # and "--" keeps a leading "-" from reading as an option), then Enter as a
  # keystroke of its own.
  if ! tmux send-keys -l -t "$target" -- "$msg"; then
    log "ERROR: could not type the wake into $target"
    return 1
  fi
  sleep 1
  if ! tmux send-keys -t "$target" Enter; then
    log "ERROR: could not send Enter to $target"
    return 1
  fi

  # Verification: the agent starts working, or the text leaves the prompt.
  local pass
  for pass in 1 2; do
    for _ in 1 2 3 4 5; do
      sleep 1
      screen=$(wake_capture "$target" "$lines")
      if grep -Eiq -- "$pattern" <<<"$screen"; then
        log "delivered to $role in $target — agent is now working"
        return 0
      fi
      if ! grep -qF -- "$msg" <<<"$screen"; then
        log "delivered to $role in $target — wake text left the prompt (submitted)"
        return 0
      fi
    done
    if [ "$pass" -eq 1 ]; then
      log "WARNING: wake text still sitting in the prompt at $target — retrying Enter once"
      tmux send-keys -t "$target" Enter 2>/dev/null || true
    fi
  done
  log "ERROR: wake typed into $target but the agent never started working — the prompt is unsent"
  return 1
}
