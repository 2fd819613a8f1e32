#!/usr/bin/env bash
# Quitting while the opening handshake hangs (the server read the request and never answers) ends
# the program promptly; so does an interrupt signal.
source "$(dirname "$0")/lib.sh"
ws_server_start --mode hang
write_config 8 compact

for how in q SIGINT; do
  start -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/ws" --api-key "hang-key"
  wait_ws 1 15 '"event": "request"'
  sleep 0.5
  if [[ "$how" == SIGINT ]]; then
    pkill -INT -f "^$VANTOREL_BIN -c v.toml --websocket-url ws://127.0.0.1:$WS_PORT/ws" || fail "no process to signal"
  else
    tmux send-keys -t "$SESSION" q
  fi
  wait_exit 0 3
  wait_screen "Vantorel stopped"
  : >"$WS_DIR/record"
done
echo "websocket quit while connecting: ok"
