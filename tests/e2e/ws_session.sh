#!/usr/bin/env bash
# One WebSocket connection to the test server: the request carries the API key, which reaches
# neither the screen nor the log; rows and news are shown; a Status false changes nothing on the
# connection; app-level and protocol pings get exactly one answer each; invalid and binary
# messages are skipped; a message in thousands of frames is read whole; quitting sends a close
# frame without code. The alert program gets each row as the server sent it (its "data").
source "$(dirname "$0")/lib.sh"
ws_server_start
cat >"$WORK/record.sh" <<'SH'
#!/bin/sh
cat >>"$0.out"
SH
chmod +x "$WORK/record.sh"
write_config 8 standard "on_alert = [\"$WORK/record.sh\"]
on_alert_min_tier = \"C\""
KEY="k3y-$RANDOM-not-for-eyes"
ROW=$(tr -d '\n' <"$SOURCE_DIR/samples/alert_row.json")
NEWS='{"symbol":"QBTX","timestamp":"2025-03-14T14:40:00Z","has_breaking_news":true,"articles":[{"provider":"wire","article_id":"n-1","headline":"Quillbrook agrees merger terms","article_time":"2025-03-14T14:39:00Z","matched_keywords":["merger"]}],"lookback_minutes":30,"keywords":["merger"]}'

start -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/alerts" --api-key "$KEY"
wait_ws 1 15 '"event": "open"'
wait_log "Using WebSocket consumer"
wait_log "Connecting to WebSocket: ws://127.0.0.1:$WS_PORT/alerts"
wait_log "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"

# The standard handshake and nothing more; the key only in the request's query.
[[ $(ws_count '"event": "request"' "GET /alerts?api_key=$KEY HTTP/1.1") == 1 ]] || fail "request line: $(head -n 1 "$WS_DIR/record")"
headers=$(grep -F '"event": "request"' "$WS_DIR/record" |
  python3 -c 'import json,sys; print(" ".join(sorted(json.loads(sys.stdin.read())["headers"])))')
[[ "$headers" == "connection host sec-websocket-key sec-websocket-version upgrade" ]] ||
  fail "handshake headers: $headers"

ws_cmd "text {\"type\":\"Alert\",\"data\":$ROW}"
wait_screen "QBTX"
wait_screen "1 alerts (standard)"
ws_cmd "text {\"type\":\"NewsContext\",\"data\":$NEWS}"
wait_screen "Quillbrook agrees merger terms"

# Status false: an event for the display, the connection goes on.
ws_cmd 'text {"data":{"connected":false},"type":"Status"}'
ws_cmd 'text {"type":"Alert","data":'"${ROW/QBTX/STAT}"'}'
wait_screen "STAT"

# App-level pings, both forms, each answered once with exactly the text pong.
ws_cmd 'text {"type":"Ping"}'
ws_cmd 'text {"type":"Ping","data":null}'
wait_ws 2 10 '"event": "text"'
wait_log "Received app-level ping, sending text pong" 2
[[ $(ws_count '"event": "text"') == 2 ]] || fail "more than two text messages from the client"
[[ $(ws_count '"event": "text"' '"data": "{\"type\":\"Pong\"}", "masked": true') == 2 ]] ||
  fail "text pongs: $(grep -F '"event": "text"' "$WS_DIR/record")"

# A protocol ping with three bytes: one pong with the same bytes.
ws_cmd "ping 0a0b0c"
wait_ws 1 10 '"event": "pong"' '"hex": "0a0b0c"'
wait_log "Received WS ping, sending WS pong"

# Invalid and binary messages are skipped; the next message is handled.
ws_cmd 'text {"type":"Pong"}'
ws_cmd 'text {"type":"Ping"} trailing'
ws_cmd "binary 00ff"
ws_cmd 'text {"type":"Alert","data":'"${ROW/QBTX/NEXT}"'}'
wait_screen "NEXT"
wait_log 'Failed to parse WebSocket message: unknown variant `Pong`'
wait_log 'Failed to parse WebSocket message: trailing characters'
wait_log ' - {"type":"Pong"}'
[[ $(ws_count '"event": "text"') == 2 ]] || fail "the client answered an invalid message"

# One message in 20,000 frames of a byte or two (padded with blanks), arriving at once: read
# whole.
PAD=$(printf '%*s' 20000 '')
ws_cmd "fragments 20000 {$PAD\"type\":\"Alert\",\"data\":${ROW/QBTX/FRAG}}"
wait_screen "FRAG"
[[ $(ws_count '"event": "open"') == 1 ]] || fail "the connection did not stay"
log_since_start | grep -q "WebSocket error" && fail "an error was logged on a healthy connection"

# Each row reached the alert program as it stood in its message, whatever came before it.
deadline=$((SECONDS + 10))
until [[ $(grep -c . "$WORK/record.sh.out" 2>/dev/null) == 4 ]]; do
  ((SECONDS < deadline)) || fail "the alert program got: $(cat "$WORK/record.sh.out" 2>/dev/null)"
  sleep 0.1
done
for row in "$ROW" "${ROW/QBTX/STAT}" "${ROW/QBTX/NEXT}" "${ROW/QBTX/FRAG}"; do
  [[ $(grep -cFx -- "$row" "$WORK/record.sh.out") == 1 ]] ||
    fail "the alert program did not get the row as sent: $row"
done

# Quitting while connected: a close frame without code or reason goes out.
tmux send-keys -t "$SESSION" q
wait_exit 0 5
wait_screen "Vantorel stopped"
wait_ws 1 5 '"event": "close"' '"length": 0'
wait_log "Shutdown signal received, closing WebSocket"

# The key stays in the server's record.
screen | grep -qF -- "$KEY" && fail "the API key is on the screen"
log_since_start | grep -qF -- "$KEY" && fail "the API key is in the log"
echo "websocket session: ok"
