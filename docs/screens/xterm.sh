#!/usr/bin/env bash
# Pictures of the monitor in a real terminal: xterm under a virtual X server (Debian's xvfb,
# xterm, imagemagick and xdotool), on the sample feed's rows spread over the last hour; the box
# with a row selected (xterm-selected.png) and the symbol board (xterm-board.png), the cursor
# hidden as the monitor keeps it. Run from the checkout, with the ci preset built:
# docs/screens/xterm.sh (XVFB_DISPLAY=:N picks the virtual X server's display)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# The X server's display: XVFB_DISPLAY (":97"), else one of :90 to :98 at random.
display=${XVFB_DISPLAY:-:$((90 + RANDOM % 9))}
cleanup() {
  kill "${term_pid:-}" "${feed_pid:-}" "${x_pid:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A display that another X server holds would answer the wait below, and the keys and the
# pictures would go to that server's windows.
if DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
  echo "xterm: display $display is taken; pick another with XVFB_DISPLAY" >&2
  exit 1
fi
Xvfb "$display" -screen 0 1100x760x24 -nolisten tcp >"$work/x.log" 2>&1 &
x_pid=$!
for _ in $(seq 1 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
kill -0 "$x_pid" 2>/dev/null || { echo "xterm: Xvfb did not start on $display: $(tail -n 3 "$work/x.log")" >&2; exit 1; }
spread_rows
start_feed --rate 0 "$work/board.jsonl"
cat >"$work/v.toml" <<TOML
[agent]
[display]
display_lines = 10
display_mode = "compact"
audio_alerts = false
theme = "dark"
chart_url = "https://charts.example.com/?s={symbol}"
links = "${LINKS:-auto}"
TOML
DISPLAY=$display xterm -geometry 106x34+0+0 -fa 'DejaVu Sans Mono' -fs 11 -bg '#181818' -fg '#e5e5e5' \
  -xrm 'XTerm*allowSendEvents: true' -title vantorel -e "cd $work && VANTOREL_LOG_FILE=$work/log $bin -c v.toml --watch QBTX,ZYNE --websocket-url ws://127.0.0.1:$port/api/ws/alerts; sleep 60" &
term_pid=$!
for _ in $(seq 1 100); do grep -q 'Connected' "$work/log" 2>/dev/null && break; sleep 0.1; done
sleep 2
window=$(DISPLAY=$display xdotool search --name vantorel | head -n 1)
keys() { DISPLAY=$display xdotool key --window "$window" --delay 120 "$@"; sleep 0.8; }
shot() { DISPLAY=$display import -window "$window" "$here/$1"; }
keys Down Down Down
shot xterm-selected.png
keys g s Down Down
shot xterm-board.png
keys q
echo "xterm: $here/xterm-selected.png $here/xterm-board.png"
