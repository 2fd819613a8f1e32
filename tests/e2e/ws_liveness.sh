#!/usr/bin/env bash
# A WebSocket server that stops answering (its process stopped) is noticed within 25 s, with
# the footer dated by the last traffic; once it answers again, alerts are back within 3 s. A
# closing handshake that the server never finishes is dropped after 2 s and followed by a new
# connection at once; a refused key is named in the footer, and asked again less and less often.
source "$(dirname "$0")/lib.sh"
ws_server_start
write_config 4 compact
ROW=$(tr -d '\n' <"$SOURCE_DIR/samples/alert_row.json")

start -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/ws" --api-key k3y
wait_ws 1 15 '"event": "open"'
ws_cmd "text {\"type\":\"Alert\",\"data\":$ROW}"
wait_screen "QBTX" 10
# A ping frame every 10 s, which the server answers.
wait_ws 1 15 '"event": "ping"'

# The server's process stops: its TCP connections stay open, nothing comes.
kill -STOP "$WS_PID"
stopped=$(date +%s.%N)
wait_screen "reconnecting since" 25
wait_log "WebSocket error: No traffic from the server for 20 s"
noticed=$(date +%s.%N)
python3 -c "import sys; sys.exit(0 if $noticed - $stopped <= 25 else 1)" ||
  fail "noticed $(python3 -c "print(round($noticed - $stopped, 1))") s after the stop"
# Since the last traffic (the last pong, at most 10 s before the stop), not since the notice.
since=$(footer_line | sed -n 's/.*reconnecting since \([0-9:]*\).*/\1/p')
python3 - "$since" "$stopped" <<'PY' || fail "the footer's since ($since) is not the last traffic"
import datetime, sys
h, m, s = map(int, sys.argv[1].split(":"))
stopped = datetime.datetime.fromtimestamp(float(sys.argv[2]))
shown = stopped.replace(hour=h, minute=m, second=s, microsecond=0)
gap = (stopped - shown).total_seconds() % 86400
sys.exit(0 if gap <= 11 else 1)
PY

# Back: the attempt waiting for the handshake is answered at once.
kill -CONT "$WS_PID"
back=$(date +%s.%N)
wait_ws 2 10 '"event": "open"'
ws_cmd 'text {"type":"Alert","data":'"${ROW/QBTX/BACK}"'}'
wait_screen "BACK" 10
shown=$(date +%s.%N)
python3 -c "import sys; sys.exit(0 if $shown - $back <= 3 else 1)" ||
  fail "alerts back $(python3 -c "print(round($shown - $back, 1))") s after the server's return"
footer_line | grep -q "reconnecting" && fail "still reconnecting once alerts are back"

# A close frame and a TCP connection kept open: the closing handshake gets 2 s, then a new
# connection follows at once (the one lost had been live a while).
sleep 6
held=$(date +%s.%N)
ws_cmd "hold-close 1001 going away"
wait_log "Alert WS: received Close frame from server: code 1001, reason \"going away\""
wait_log "WebSocket error: Connection closed by server: the closing handshake took over 2 s" 1 10
wait_ws 3 10 '"event": "open"'
reopened=$(ws_time 3 '"event": "open"')
python3 -c "import sys; sys.exit(0 if $reopened - $held <= 4.5 else 1)" ||
  fail "reconnected $(python3 -c "print(round($reopened - $held, 1))") s after the close frame"

# A refused key: named in place of "reconnecting", then asked again after 5 s, 10 s, ...
ws_cmd "mode 401"
ws_cmd "drop"
wait_screen "server refused the key (401) since" 15
footer_line | grep -q "reconnecting" && fail "a refusal said as reconnecting"
wait_log "Refused again: the next attempt in 10 s" 1 20
tmux send-keys -t "$SESSION" q
wait_exit 0 3
echo "websocket liveness: ok"
