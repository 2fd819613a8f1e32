#!/usr/bin/env bash
# The box in a window that changes size while alerts arrive: after every resize the window holds
# exactly one box (one top border, one footer) and no wrapped line, with the legend above it
# while it fits; running steadily adds nothing to the scroll-back; Control-L draws the screen
# afresh; after quitting, lines wrap again at the right margin.
source "$(dirname "$0")/lib.sh"
grep -F '"type":"Alert"' "$SOURCE_DIR/samples/ws_messages.jsonl" >"$WORK/rows.jsonl"
feed_ws_start --rate 20 --loop --now "$WORK/rows.jsonl"
write_config 3 standard
WINDOW_COLS=120 WINDOW_ROWS=40 AFTER_EXIT="printf '%0150d\n' 0" \
  start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts"
wait_footer_above 5 15

history_size() { tmux display-message -p -t "$SESSION" '#{history_size}'; }

# One box, nothing wrapped, the legend when it fits.
check_window() { # cols rows legend(yes|no)
  local shown joined
  shown=$(tmux capture-pane -p -t "$SESSION")
  joined=$(tmux capture-pane -p -J -t "$SESSION")
  [[ $(grep -c '┌─ ALERTS' <<<"$shown") == 1 ]] || fail "$1x$2: not exactly one top border"
  [[ $(grep -c '^└─' <<<"$shown") == 1 ]] || fail "$1x$2: not exactly one footer"
  [[ $(grep -c '(ALRT)' <<<"$shown") == 1 ]] || fail "$1x$2: not exactly one line of headings"
  [[ $(wc -l <<<"$shown") == $(wc -l <<<"$joined") ]] || fail "$1x$2: a line wrapped"
  if [[ $3 == yes ]]; then
    grep -q 'Quality Tiers:' <<<"$shown" || fail "$1x$2: the legend is missing"
  else
    ! grep -q 'Quality Tiers:' <<<"$shown" || fail "$1x$2: a legend that does not fit was drawn"
  fi
}

resize_to() { # cols rows legend
  tmux resize-window -t "$SESSION" -x "$1" -y "$2"
  sleep 1.5 # the box is drawn afresh at once; alerts keep coming meanwhile
  check_window "$@"
}

check_window 120 40 yes
before=$(history_size)
sleep 3
[[ $(history_size) == "$before" ]] || fail "running steadily grew the scroll-back from $before to $(history_size)"

resize_to 80 40 yes
resize_to 60 12 no
# 12 rows: 11 for the box, which keeps its borders, headings and footer and as many rows as fit.
[[ $(screen | grep -c '^│ (') -ge 1 ]] || fail "60x12: no row shown"
before=$(history_size)
sleep 2
[[ $(history_size) == "$before" ]] || fail "60x12: the scroll-back grew"
resize_to 120 40 yes

# Control-L: the screen drawn afresh, one box.
tmux send-keys -t "$SESSION" C-l
sleep 1
check_window 120 40 yes

tmux send-keys -t "$SESSION" q
wait_exit 0
# Automatic wrapping is back on: the 150-character line the pane prints after the program
# takes two rows of the 120-column window.
deadline=$((SECONDS + 5))
until screen | grep -q '^0\{120\}$'; do
  ((SECONDS < deadline)) || fail "the long line after quitting did not wrap"
  sleep 0.2
done
screen | grep -q '^0\{30\}$' || fail "the rest of the long line is missing"
echo "resize: ok"
