#!/usr/bin/env bash
# Pictures of the monitor in a real terminal: xterm under a virtual X server (Debian's xvfb,
# xterm, imagemagick and xdotool), on the sample feed's rows spread over the last hour; the box
# with a row selected (xterm-selected.png) and the symbol board (xterm-board.png), the cursor
# hidden as the monitor keeps it. Run from the checkout, with the ci preset built:
# docs/screens/xterm.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
here=docs/screens
bin=$PWD/build/ci/tui/vantorel
feed=$PWD/build/ci/tools/vantorel-feed
work=$(mktemp -d)
display=:$((90 + RANDOM % 9))
cleanup() {
  kill "${term_pid:-}" "${feed_pid:-}" "${x_pid:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb "$display" -screen 0 1100x760x24 -nolisten tcp >"$work/x.log" 2>&1 &
x_pid=$!
for _ in $(seq 1 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
grep -v '"type":"Status"' samples/ws_messages.jsonl >"$work/ws.jsonl"
python3 - "$work/ws.jsonl" >"$work/board.jsonl" <<'PY'
import datetime, json, random, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if '"type":"Alert"' in l]
now = datetime.datetime.now(datetime.timezone.utc)
shot = random.Random(7)
weights = {"QBTX": 9, "HLXO": 6, "ZYNE": 5, "NVRA": 3, "GLDR": 2, "PRMT": 2, "MCRO": 1}
out = []
for row in rows:
    for _ in range(weights.get(row["data"]["symbol"], 1)):
        r = json.loads(json.dumps(row))
        at = now - datetime.timedelta(minutes=shot.uniform(0, 58))
        r["data"]["timestamp"] = at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        out.append((at, r))
for _, r in sorted(out, key=lambda p: p[0]):
    print(json.dumps(r))
PY
"$feed" ws --listen 127.0.0.1:0 --rate 0 "$work/board.jsonl" 2>"$work/feed.err" &
feed_pid=$!
for _ in $(seq 1 50); do grep -q 'serving' "$work/feed.err" && break; sleep 0.1; done
port=$(sed -n 's|.* on ws://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/feed.err")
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
