#!/usr/bin/env bash
# Failed connections are retried every 5 s: a server close (logged with its code and reason), a
# refused handshake (401) and a dropped connection; quitting during the wait is prompt.
source "$(dirname "$0")/lib.sh"
ws_server_start
write_config 8 compact
KEY="k3y-$RANDOM-reconnect"

start -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/ws" --api-key "$KEY"
wait_ws 1 15 '"event": "open"'

# The server closes with 1000 "bye": logged, the client answers, a new connection ~5 s later.
ws_cmd "close 1000 bye"
wait_log "Alert WS: received Close frame from server: code 1000, reason \"bye\""
wait_log "WebSocket error: Connection closed by server"
wait_ws 1 5 '"event": "close"' '"code": 1000'
wait_ws 2 15 '"event": "open"'
wait_log "Reconnecting to WebSocket..."
gap=$(python3 -c "print($(ws_time 2 '"event": "open"') - $(ws_time 1 '"event": "open"'))")
python3 -c "import sys; sys.exit(0 if 4.0 <= $gap <= 12 else 1)" || fail "reconnected after ${gap}s"

# The connection ends without a close frame.
ws_cmd "drop"
wait_log "WebSocket error: WebSocket stream ended"
wait_ws 3 15 '"event": "open"'

# Handshakes refused with 401: an error for each, another attempt every 5 s, never connected.
ws_cmd "mode 401"
ws_cmd "drop"
wait_log "WebSocket error: HTTP error: 401 Unauthorized" 2 20
requests=$(ws_count '"event": "request"')
[[ $(ws_count '"event": "open"') == 3 ]] || fail "a refused handshake was taken as open"
first=$(ws_time $((requests - 1)) '"event": "request"')
second=$(ws_time "$requests" '"event": "request"')
python3 -c "import sys; sys.exit(0 if 4.0 <= $second - $first <= 12 else 1)" || fail "401 retried after $(python3 -c "print($second - $first)")s"

# Quitting during the wait ends the run at once, without another attempt. The quit follows the
# next refusal at once, well inside its 5 s wait even on a busy machine.
wait_log "WebSocket error: HTTP error: 401 Unauthorized" 3 20
LOG_START=$(($(wc -l <"$LOG") + 1))
tmux send-keys -t "$SESSION" q
wait_exit 0 3
log_since_start | grep -q "Reconnecting to WebSocket" && fail "reconnected after quitting"
log_since_start | grep -qF -- "$KEY" && fail "the API key is in the log"
screen | grep -qF -- "$KEY" && fail "the API key is on the screen"
echo "websocket reconnect: ok"
