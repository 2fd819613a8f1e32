#!/usr/bin/env bash
# A network that drops every packet between the monitor and its WebSocket server: the footer no
# longer says live within 25 s; once packets pass again, alerts are back within 3 s (an attempt
# made meanwhile gives up after 2 s, and the next follows at once). The packets are dropped by
# nftables in a network namespace of the test's own, whose loopback carries the connection: the
# machine's own rules are never touched. Skipped where a namespace or nftables is not to be had.
source "$(dirname "$0")/lib.sh"
command -v nft >/dev/null && command -v ip >/dev/null || { echo "no nft or ip: skipped"; exit 77; }
NS="vt-e2e-$$"
ip netns add "$NS" 2>/dev/null || { echo "no network namespace: skipped"; exit 77; }
in_ns() { ip netns exec "$NS" "$@"; }
SERVER_PID=
trap '[[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null; tmux kill-server 2>/dev/null; ip netns del "$NS" 2>/dev/null; cleanup' EXIT
in_ns ip link set lo up
in_ns nft list ruleset >/dev/null 2>&1 || { echo "nftables refused in a namespace: skipped"; exit 77; }

WS_DIR="$WORK/ws"
mkdir -p "$WS_DIR"
: >"$WS_DIR/record"
: >"$WS_DIR/control"
# ip netns exec waits for what it starts: the server's own process id comes from the server.
in_ns bash -c 'echo $$ >"$1"; shift; exec python3 "$@"' - "$WORK/server.pid" \
  "$SOURCE_DIR/tests/e2e/ws_server.py" --port-file "$WS_DIR/port" \
  --record "$WS_DIR/record" --control "$WS_DIR/control" &
deadline=$((SECONDS + 10))
until [[ -s "$WS_DIR/port" && -s "$WORK/server.pid" ]]; do
  ((SECONDS < deadline)) || fail "the WebSocket test server did not start"
  sleep 0.1
done
WS_PORT=$(cat "$WS_DIR/port")
SERVER_PID=$(cat "$WORK/server.pid")

# The program in the namespace too.
cat >"$WORK/in-ns" <<SH
#!/usr/bin/env bash
exec ip netns exec "$NS" "$VANTOREL_BIN" "\$@"
SH
chmod +x "$WORK/in-ns"
VANTOREL_BIN="$WORK/in-ns"
write_config 4 compact
ROW=$(tr -d '\n' <"$SOURCE_DIR/samples/alert_row.json")
start -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/ws" --api-key k3y
wait_ws 1 15 '"event": "open"'
ws_cmd "text {\"type\":\"Alert\",\"data\":$ROW}"
wait_screen "QBTX" 10

# Every packet to and from the server's port dropped.
in_ns nft add table inet vantorel_e2e
in_ns nft 'add chain inet vantorel_e2e input { type filter hook input priority 0; }'
in_ns nft add rule inet vantorel_e2e input tcp dport "$WS_PORT" drop
in_ns nft add rule inet vantorel_e2e input tcp sport "$WS_PORT" drop
dropped=$(date +%s.%N)
wait_screen "reconnecting since" 25
noticed=$(date +%s.%N)
python3 -c "import sys; sys.exit(0 if $noticed - $dropped <= 25 else 1)" ||
  fail "noticed $(python3 -c "print(round($noticed - $dropped, 1))") s after the drop"
# Attempts meanwhile get no answer: each gives up after 2 s.
wait_log "WebSocket error: TCP connect timed out after 2 s" 1 15

in_ns nft delete table inet vantorel_e2e
back=$(date +%s.%N)
wait_ws 2 10 '"event": "open"'
ws_cmd 'text {"type":"Alert","data":'"${ROW/QBTX/BACK}"'}'
wait_screen "BACK" 10
shown=$(date +%s.%N)
python3 -c "import sys; sys.exit(0 if $shown - $back <= 3 else 1)" ||
  fail "alerts back $(python3 -c "print(round($shown - $back, 1))") s after the network's return"
tmux send-keys -t "$SESSION" q
wait_exit 0 5
echo "websocket network drop: ok"
