#!/usr/bin/env bash
# The sample feed's WebSocket server: bad input files are refused before it listens; handshakes
# for another path get 404, without the right key 401, without an upgrade 426; a monitor that
# connects gets the file's rows and news (with --now, at the current time) and app-level pings
# while a second client gets the file from its start; SIGTERM closes both with 1001 and the feed
# exits 0.
source "$(dirname "$0")/lib.sh"
SAMPLE="$SOURCE_DIR/samples/ws_messages.jsonl"

# Input refused before listening: a missing file, and a bad line named with its number.
out=$("$FEED_BIN" ws --listen 127.0.0.1:0 "$WORK/none.jsonl" 2>&1) && fail "a missing file was accepted"
grep -qF "cannot open $WORK/none.jsonl" <<<"$out" || fail "missing file: $out"
printf '{"type":"Status","data":{"connected":true}}\n\n{"type":"Pong"}\n' >"$WORK/bad.jsonl"
out=$("$FEED_BIN" ws --listen 127.0.0.1:0 "$WORK/bad.jsonl" 2>&1) && fail "an invalid line was accepted"
grep -qF "$WORK/bad.jsonl:3: unknown variant \`Pong\`" <<<"$out" || fail "invalid line: $out"

# The key holds a '+', which the monitor sends as it is and which must not turn into a blank.
KEY="k3y+$RANDOM-feed"
feed_ws_start --api-key "$KEY" --rate 4 --ping-interval 1 --now "$SAMPLE"

# Sends a handshake (or, with "plain", a request without the upgrade) for a target; prints the
# HTTP status and, after a 101, the first text message received.
probe() { # target [plain]
  python3 - "$FEED_PORT" "$1" "${2:-upgrade}" <<'PY'
import socket, sys
port, target, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=5)
request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target, port)
if mode == "upgrade":
    request += ("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
s.sendall((request + "\r\n").encode())
data = b""
def need(n):
    global data
    while len(data) < n:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection ended")
        data += chunk
while b"\r\n\r\n" not in data:
    need(len(data) + 1)
head, _, data = data.partition(b"\r\n\r\n")
status = head.split(b" ")[1].decode()
print(status)
if status == "101":
    need(2)
    opcode, size, at = data[0] & 0x0F, data[1] & 0x7F, 2
    if size == 126:
        need(4)
        size, at = int.from_bytes(data[2:4], "big"), 4
    elif size == 127:
        need(10)
        size, at = int.from_bytes(data[2:10], "big"), 10
    need(at + size)
    print("text" if opcode == 1 else "opcode %d" % opcode, data[at:at + size].decode())
PY
}

base=/api/ws/alerts
for row in "$base 401" "$base?api_key= 401" "$base?api_key=${KEY/3/4} 401" \
  "$base?api_key=${KEY%?} 401" "$base?api_key=${KEY}x 401" "$base?other=$KEY 401" \
  "/api/ws/other?api_key=$KEY 404" "/?api_key=$KEY 404"; do
  target=${row% *}
  want=${row##* }
  got=$(probe "$target") || fail "no answer for $target"
  [[ "$got" == "$want" ]] || fail "$target: $got, expected $want"
done
[[ $(probe "$base?api_key=$KEY" plain) == 426 ]] || fail "a request without upgrade was not answered 426"
log_refusals=$(grep -c ' refused: ' "$FEED_ERR")
((log_refusals == 9)) || fail "the feed logged $log_refusals refusals, expected 9"

write_config 10 standard
start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT$base" --api-key "$KEY"
wait_log "WebSocket connected (status: 101 Switching Protocols"
wait_screen "7 alerts (standard)" 15
# The news contexts reach the rows of their symbols.
wait_screen ">> Zynergen Labs Reports Positive Topline Data in Phase 2 Study"
wait_screen ">> Novaridge Energy Prices \$15M Registered Direct Offering"
wait_log "Received app-level ping, sending text pong" 2 10
# --now: the rows carry the time they were sent, not the file's.
top=$(screen | grep -oE '^│ \([0-9]{2}:[0-9]{2}:[0-9]{2}\)  M MCRO' | head -n 1 | grep -oE '[0-9]{2}:[0-9]{2}:[0-9]{2}')
[[ -n "$top" ]] || fail "no MCRO row on top"
python3 - "$top" <<'PY' || fail "the row's time $top is not the current time"
import datetime, sys
h, m, s = map(int, sys.argv[1].split(":"))
now = datetime.datetime.now()
shown = now.replace(hour=h, minute=m, second=s, microsecond=0)
gap = abs((now - shown).total_seconds())
sys.exit(0 if min(gap, 86400 - gap) < 60 else 1)
PY

# A second client at the same time gets the file from its first line.
first=$(head -n 1 "$SAMPLE")
got=$(probe "$base?api_key=$KEY")
[[ "$got" == $'101\ntext '"$first" ]] || fail "second client: $got"
grep -qE 'connected$' "$FEED_ERR" || fail "the feed logged no client"

# SIGTERM: the monitor is told the feed is going away, the feed exits 0 at once.
feed_ws_stop 5
((FEED_STATUS == 0)) || fail "the feed exited with $FEED_STATUS"
wait_log 'Alert WS: received Close frame from server: code 1001, reason "feed stopped"'
grep -qF "stopping on signal 15" "$FEED_ERR" || fail "the feed did not log the signal"
tmux send-keys -t "$SESSION" q
wait_exit 0
echo "feed ws: ok"
