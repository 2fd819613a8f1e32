#!/usr/bin/env bash
# Soak on the WebSocket path. While the feed's server sends 200 alert rows a second, it is
# stopped and started again on the same port twenty times: each time the program is told the
# server is going away, comes back by itself after its 5 s wait and shows alerts again. Every
# row a server run wrote before its close frame reaches the screen: the footer ends at their sum.
source "$(dirname "$0")/../e2e/lib.sh"
RESTARTS=${SOAK_RESTARTS:-20}
RATE=200
KEY="soak-$RANDOM"
grep -F '"type":"Alert"' "$SOURCE_DIR/samples/ws_messages.jsonl" >"$WORK/rows.jsonl"

# Rows the current server run wrote to the program before it ended (its last log line).
rows_sent() {
  local n
  n=$(sed -n 's/^vantorel-feed: 127\.0\.0\.1:[0-9]* left after \([0-9]*\) messages$/\1/p' "$FEED_ERR")
  [[ $(wc -l <<<"$n") == 1 && -n "$n" ]] || fail "the server run did not log one client's end: $(cat "$FEED_ERR")"
  echo "$n"
}

wait_client() { # seconds
  local deadline=$((SECONDS + $1))
  until grep -q ' connected$' "$FEED_ERR"; do
    ((SECONDS < deadline)) || fail "the program did not connect to the server again"
    sleep 0.1
  done
}

write_config 3 compact "max_alerts = 1000000"
feed_ws_start --api-key "$KEY" --rate "$RATE" --loop --now --ping-interval 1 "$WORK/rows.jsonl"
PORT=$FEED_PORT
start -c v.toml --websocket-url "ws://127.0.0.1:$PORT/api/ws/alerts" --api-key "$KEY"
wait_client 15
wait_footer_above 100 15

sent=0
started=$SECONDS
for ((i = 1; i <= RESTARTS; i++)); do
  sleep 1
  feed_ws_stop 5
  ((FEED_STATUS == 0)) || fail "the server exited with $FEED_STATUS"
  sent=$((sent + $(rows_sent)))
  [[ -s "$WORK/exit" ]] && fail "the program ended after server stop $i"
  feed_ws_start --listen "127.0.0.1:$PORT" --api-key "$KEY" --rate "$RATE" --loop --now \
    --ping-interval 1 "$WORK/rows.jsonl"
  # The program comes back by itself after its 5 s wait and shows new alerts.
  wait_client 15
  at=$(footer_count)
  wait_footer_above "$at" 10
done
sleep 1
feed_ws_stop 5
sent=$((sent + $(rows_sent)))
echo "websocket soak: $RESTARTS restarts in $((SECONDS - started)) s"

shown=$(footer_settled 20)
echo "websocket soak: sent $sent, shown $shown"
((shown == sent)) || fail "the servers sent $sent rows, the footer shows $shown"
log_since_start | grep -qF -- "$KEY" && fail "the API key is in the log"

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "websocket soak: ok"
