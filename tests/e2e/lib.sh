# Helpers for the end-to-end tests: the real binary in tmux, the real broker, the sample feed.
# Every wait is bounded, so a hang fails the test instead of stalling the run.
set -euo pipefail

: "${VANTOREL_BIN:?}" "${FEED_BIN:?}" "${SOURCE_DIR:?}"
LOG=/tmp/vantorel.log
SESSION="vantorel-e2e-$$"
WORK=$(mktemp -d)
touch "$LOG"
LOG_START=$(($(wc -l <"$LOG") + 1))

fail() {
  echo "FAIL: $*" >&2
  echo "--- screen:" >&2
  tmux capture-pane -p -t "$SESSION" 2>/dev/null | grep -v '^$' | tail -n 30 >&2 || true
  echo "--- log since the start:" >&2
  tail -n +"$LOG_START" "$LOG" | tail -n 30 >&2 || true
  exit 1
}

cleanup() {
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  [[ -n "${VHOST:-}" ]] && ctl delete_vhost "$VHOST" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ctl() { "$SOURCE_DIR/scripts/broker" ctl "${VANTOREL_BROKER_DIR:?}" "$@"; }

# A virtual host of this test's own, so that tests never see each other's queues.
broker_vhost() {
  [[ -n "${AMQP_URL:-}" && -n "${VANTOREL_BROKER_DIR:-}" ]] || { echo "no broker: skipped"; exit 77; }
  VHOST="e2e-$$-$RANDOM"
  ctl add_vhost "$VHOST" >/dev/null
  ctl set_permissions -p "$VHOST" guest '.*' '.*' '.*' >/dev/null
  URL="${AMQP_URL%/}/$VHOST"
}

write_config() { # lines mode [extra toml for [display]]
  cat >"$WORK/v.toml" <<TOML
[agent]
[display]
display_lines = $1
display_mode = "$2"
audio_alerts = false
update_interval_ms = 200
${3:-}
TOML
}

# Starts the program in a fresh tmux session with the arguments given.
start() {
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  rm -f "$WORK/exit"
  local cmd
  cmd=$(printf '%q ' "$VANTOREL_BIN" "$@")
  tmux new-session -d -s "$SESSION" -x 130 -y 50 \
    "cd $WORK && $cmd; echo \$? >$WORK/exit; sleep 600"
}

screen() { tmux capture-pane -p -t "$SESSION"; }

wait_screen() { # text [seconds]
  local deadline=$((SECONDS + ${2:-15}))
  until screen | grep -qF -- "$1"; do
    ((SECONDS < deadline)) || fail "screen never showed: $1"
    sleep 0.2
  done
}

log_since_start() { tail -n +"$LOG_START" "$LOG"; }

wait_log() { # text [count] [seconds]
  local deadline=$((SECONDS + ${3:-15}))
  until (($(log_since_start | grep -cF -- "$1") >= ${2:-1})); do
    ((SECONDS < deadline)) || fail "log never showed${2:+ $2 times}: $1"
    sleep 0.2
  done
}

wait_exit() { # expected-status [seconds]
  local deadline=$((SECONDS + ${2:-10}))
  until [[ -s "$WORK/exit" ]]; do
    ((SECONDS < deadline)) || fail "the program did not end"
    sleep 0.1
  done
  local status
  status=$(cat "$WORK/exit")
  [[ "$status" == "$1" ]] || fail "exit status $status, expected $1"
}

publish() { # feed arguments...
  "$FEED_BIN" amqp --url "$URL" --rate 0 "$@" >/dev/null || fail "feed failed: $*"
}

# Number of messages in a queue of the test's virtual host.
queue_messages() {
  ctl list_queues -p "$VHOST" name messages | awk -v q="$1" '$1 == q { print $2 }'
}
