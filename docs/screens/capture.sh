#!/usr/bin/env bash
# Makes the pictures of the two themes (README.md, docs/display.md) and of the symbol board
# (docs/display.md): the real program in tmux on the sample feed's rows, its screen captured with
# its escapes (dark.ansi, light.ansi, board.ansi, kept here) and rendered to PNG by
# scripts/screenshot (dark.png, light.png, board.png). Run from the checkout, with the ci preset
# built: docs/screens/capture.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export TMUX_TMPDIR=$work
trap 'tmux kill-server 2>/dev/null || true; kill "${feed_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
start_feed --rate 50 --loop --now "$work/ws.jsonl"
cat >"$work/v.toml" <<TOML
[agent]
[display]
display_lines = 7
display_mode = "standard"
audio_alerts = false
repeat_seconds = 0
TOML
for theme in dark light; do
  tmux kill-session -t shot 2>/dev/null || true
  tmux new-session -d -s shot -x 104 -y 40 \
    "VANTOREL_LOG_FILE=$work/log $bin -c $work/v.toml --websocket-url ws://127.0.0.1:$port/api/ws/alerts --watch QBTX,ZYNE --theme $theme; sleep 60"
  for _ in $(seq 1 100); do tmux capture-pane -p -t shot | grep -q ' alerts (standard)' && break; sleep 0.1; done
  sleep 1
  # The alerts' times change from run to run: the feed replays the file's own.
  tmux capture-pane -e -p -t shot | sed -e 's/[[:space:]]*$//' | awk 'NF || started { started = 1; print }' \
    | sed -e 's/[0-9][0-9]:[0-9][0-9]:[0-9][0-9] - [0-9]* alerts/14:32:09 - 7 alerts/' \
      -e "s|$work/v.toml|vantorel.toml|" -e "s|127\.0\.0\.1:$port|127.0.0.1:8080|g" >"$here/$theme.ansi"
  scripts/screenshot "$here/$theme.ansi" "$here/$theme.png" "$theme"
  tmux send-keys -t shot q
done
kill "$feed_pid" 2>/dev/null || true

# The board: the sample rows spread over the last hour, so that their activity shows, sent at
# once; the board ordered by count, its second symbol selected.
spread_rows
start_feed --rate 0 "$work/board.jsonl"
sed -i -e 's/^display_mode = .*/display_mode = "compact"/' -e '/^repeat_seconds/d' "$work/v.toml"
tmux kill-session -t shot 2>/dev/null || true
tmux new-session -d -s shot -x 104 -y 30 \
  "VANTOREL_LOG_FILE=$work/log $bin -c $work/v.toml --websocket-url ws://127.0.0.1:$port/api/ws/alerts --watch QBTX,ZYNE; sleep 60"
for _ in $(seq 1 100); do tmux capture-pane -p -t shot | grep -q '28 alerts (compact)' && break; sleep 0.1; done
tmux send-keys -t shot g s Down Down
sleep 1
tmux capture-pane -e -p -t shot | sed -e 's/[[:space:]]*$//' | awk 'NF || started { started = 1; print }' \
  | sed -e "s|$work/v.toml|vantorel.toml|" -e "s|127\.0\.0\.1:$port|127.0.0.1:8080|g" >"$here/board.ansi"
scripts/screenshot "$here/board.ansi" "$here/board.png" dark
tmux send-keys -t shot q
echo "capture: $here/dark.png $here/light.png $here/board.png"
