#!/usr/bin/env bash
# Job control from an interactive shell, as a trader meets it: Control-Z (and SIGTSTP from
# outside) suspends the monitor with the terminal as the shell had it (canonical mode, echo,
# automatic wrapping); after `fg` raw mode is back (q quits without Enter) and the box is drawn
# afresh at the top of the screen, not over the shell's lines.
source "$(dirname "$0")/lib.sh"
ws_server_start
write_config 3 compact

# An interactive shell of the test's own in the pane; the monitor runs as its job.
tmux kill-session -t "$SESSION" 2>/dev/null || true
tmux new-session -d -s "$SESSION" -x 130 -y 50 \
  "env -i HOME=$WORK HISTFILE=/dev/null PATH=/usr/bin:/bin TERM=screen PS1='shell\$ ' bash --norc --noprofile -i"
type_line() { tmux send-keys -t "$SESSION" -l "$1"; tmux send-keys -t "$SESSION" Enter; }
wait_screen 'shell$'
type_line "cd $WORK && VANTOREL_LOG_FILE=$LOG ASAN_OPTIONS=log_path=$WORK/sanitizer UBSAN_OPTIONS=log_path=$WORK/sanitizer $VANTOREL_BIN -c v.toml --websocket-url ws://127.0.0.1:$WS_PORT/alerts"
wait_screen "0 alerts (compact)"
pane_wrap() { tmux display-message -p -t "$SESSION" '#{wrap_flag}'; }
[[ $(pane_wrap) == 0 ]] || fail "automatic wrapping is on while the monitor runs"

# The shell's terminal settings, as the shell's own stty sees them: written to FILE.
shell_stty() { # file
  rm -f "$1"
  type_line "stty -a >$1"
  local deadline=$((SECONDS + 5))
  until [[ -s "$1" ]]; do
    ((SECONDS < deadline)) || fail "the shell did not run stty"
    sleep 0.1
  done
  grep -qE '(^| )icanon( |$)' "$1" || fail "canonical mode off for the shell: $(cat "$1")"
  grep -qE '(^| )echo( |$)' "$1" || fail "echo off for the shell: $(cat "$1")"
}

# Back in the foreground: the box is drawn afresh at the top and the keys are raw again.
expect_resumed() {
  local deadline=$((SECONDS + 10))
  until screen | head -n 1 | grep -qx "Vantorel" && ! screen | grep -q 'shell\$' &&
    screen | grep -qF "0 alerts (compact)" && [[ $(pane_wrap) == 0 ]]; do
    ((SECONDS < deadline)) || fail "not drawn afresh with wrapping off after fg (wrap $(pane_wrap))"
    sleep 0.1
  done
}

for how in key signal; do
  if [[ $how == key ]]; then
    tmux send-keys -t "$SESSION" C-z
  else
    pid=$(program_pid)
    [[ -n "$pid" ]] || fail "no monitor to signal"
    kill -TSTP "$pid"
  fi
  wait_screen "Stopped"
  [[ $(pane_wrap) == 1 ]] || fail "$how: automatic wrapping left off for the shell"
  shell_stty "$WORK/stty.$how"
  type_line "fg"
  expect_resumed
done

# q, without Enter: raw mode is back. (A stopped job's command list ends there: the shell is
# asked for the status.)
tmux send-keys -t "$SESSION" q
wait_screen "Vantorel stopped"
type_line 'echo EXIT=$?'
wait_screen "EXIT=0"
shell_stty "$WORK/stty.end"
echo "suspend: ok"
