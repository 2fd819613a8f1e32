#!/usr/bin/env bash
# Quitting while the opening handshake hangs (the server read the request and never answers) ends
# the program promptly; so does an interrupt signal. The same while a TLS handshake hangs (a wss
# URL to that server, which never answers the client's hello) and while the TCP connection itself
# hangs (a listener whose accept queue is full drops the program's SYN).
source "$(dirname "$0")/lib.sh"
ws_server_start --mode hang
write_config 8 compact

for how in q SIGINT; do
  start -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/ws" --api-key "hang-key"
  wait_ws 1 15 '"event": "request"'
  sleep 0.5
  if [[ "$how" == SIGINT ]]; then
    signal_program INT
  else
    tmux send-keys -t "$SESSION" q
  fi
  wait_exit 0 3
  wait_screen "Vantorel stopped"
  : >"$WS_DIR/record"
done
# TLS handshake: the plain server reads the client's hello as a request that never ends.
start -c v.toml --websocket-url "wss://127.0.0.1:$WS_PORT/ws"
sleep 1.5
grep -q "WebSocket connected" <(log_since_start) && fail "a TLS handshake with a silent server succeeded"
tmux send-keys -t "$SESSION" q
wait_exit 0 3
wait_screen "Vantorel stopped"

# TCP connect: a listener that never accepts, its accept queue filled by connections of ours.
python3 - "$WORK/full_port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0)
port = s.getsockname()[1]
held = []
for _ in range(4):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(("127.0.0.1", port))
    held.append(c)
time.sleep(1)
open(sys.argv[1], "w").write(str(port))
time.sleep(60)
PY
full_pid=$!
for _ in $(seq 1 50); do [[ -s "$WORK/full_port" ]] && break; sleep 0.1; done
full_port=$(cat "$WORK/full_port")
start -c v.toml --websocket-url "ws://127.0.0.1:$full_port/ws"
deadline=$((SECONDS + 10))
until ss -Htn state syn-sent "( dport = :$full_port )" | grep -q .; do
  ((SECONDS < deadline)) || { kill "$full_pid"; fail "the program's connection never hung in SYN-SENT"; }
  sleep 0.1
done
tmux send-keys -t "$SESSION" q
wait_exit 0 3
wait_screen "Vantorel stopped"
kill "$full_pid" 2>/dev/null || true
echo "websocket quit while connecting: ok"
