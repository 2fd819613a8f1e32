#!/usr/bin/env bash
# The journal: a run fed by the sample feed journals every alert it took, those the tier filter
# hid included, byte for byte; replaying the journal into a second monitor shows the same rows in
# the same order; the same over WebSocket, news included. A journal path that is a symbolic
# link, or in a directory that does not exist, is one logged error and the monitor runs.
source "$(dirname "$0")/lib.sh"
broker_vhost
SAMPLES="$SOURCE_DIR/samples/alerts.jsonl"
COUNT=$(grep -c . "$SAMPLES")
SHOWN=$(grep -cE '"quality_tier":"[AB]"' "$SAMPLES")

# The body of the box as the screen shows it: rows and their second lines (no clock, no footer).
box_rows() { screen | grep '^│ ' | grep -v '(ALRT)'; }

quit_program() {
  tmux send-keys -t "$SESSION" q
  wait_exit 0
}

# --- broker: journal a run, then replay it into a second monitor on another virtual host ---
write_config 10 standard 'min_tier = "B"'
start -c v.toml --rabbitmq-url "$URL" --journal "$WORK/broker.jsonl"
wait_log "Connected to RabbitMQ, consuming from"
publish "$SAMPLES"
wait_screen "$SHOWN alerts (standard)"
sleep 0.5
box_rows >"$WORK/shown.first"
quit_program
[[ $(grep -c . "$WORK/broker.jsonl") == "$COUNT" ]] ||
  fail "the journal holds $(grep -c . "$WORK/broker.jsonl") lines, not $COUNT (hidden tiers included)"
[[ $(stat -c %a "$WORK/broker.jsonl") == 600 ]] || fail "the journal is not private: $(stat -c %a "$WORK/broker.jsonl")"
# Every body is the published document, byte for byte, in order.
python3 - "$WORK/broker.jsonl" "$SAMPLES" <<'PY' || fail "the journal's bodies differ from what was published"
import json, sys
bodies = [json.loads(l)["body"] for l in open(sys.argv[1]) if l.strip()]
sent = [l.rstrip("\n") for l in open(sys.argv[2]) if l.strip()]
sys.exit(0 if bodies == sent and all(json.loads(l)["source"] == "amqp" for l in open(sys.argv[1])) else 1)
PY

first_vhost=$VHOST
broker_vhost # a second virtual host: a second monitor with a queue of its own
ctl delete_vhost "$first_vhost" >/dev/null
LOG_START=$(($(wc -l <"$LOG") + 1))
start -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from"
"$FEED_BIN" amqp --url "$URL" --timed "$WORK/broker.jsonl" >/dev/null || fail "the feed refused the journal"
wait_screen "$SHOWN alerts (standard)"
sleep 0.5
box_rows >"$WORK/shown.replay"
quit_program
diff "$WORK/shown.first" "$WORK/shown.replay" >&2 || fail "the replay shows other rows"
[[ -s "$WORK/shown.first" ]] || fail "no rows were shown"

# --- WebSocket: rows and news, replayed through the feed's server ---
write_config 10 standard
grep -v '"type":"Status"' "$SOURCE_DIR/samples/ws_messages.jsonl" >"$WORK/ws.jsonl"
feed_ws_start --rate 20 "$WORK/ws.jsonl"
LOG_START=$(($(wc -l <"$LOG") + 1))
start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts" --journal "$WORK/ws-day.jsonl"
wait_screen "7 alerts (standard)"
sleep 1 # the news after the last row
box_rows >"$WORK/ws.first"
quit_program
feed_ws_stop
[[ $(grep -c . "$WORK/ws-day.jsonl") == $(grep -c . "$WORK/ws.jsonl") ]] ||
  fail "the WebSocket journal holds $(grep -c . "$WORK/ws-day.jsonl") lines"
grep -q '"source":"ws","body":"{\\"type\\":\\"NewsContext\\"' "$WORK/ws-day.jsonl" || fail "news was not journalled"
"$FEED_BIN" amqp --url "$URL" "$WORK/ws-day.jsonl" 2>"$WORK/wrong-mode" && fail "the broker feed took a WebSocket journal"
grep -q "replay it with \`vantorel-feed ws\`" "$WORK/wrong-mode" || fail "no clear refusal: $(cat "$WORK/wrong-mode")"
feed_ws_start --timed "$WORK/ws-day.jsonl"
start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts"
wait_screen "7 alerts (standard)"
sleep 1
box_rows >"$WORK/ws.replay"
quit_program
feed_ws_stop
diff "$WORK/ws.first" "$WORK/ws.replay" >&2 || fail "the WebSocket replay shows other rows"
grep -q '>>' "$WORK/ws.replay" || fail "the replay shows no news"

# --- journals that cannot be opened: one logged error each, the monitor runs ---
ln -s "$WORK/elsewhere" "$WORK/link.jsonl"
for path in "$WORK/link.jsonl" "$WORK/no-such-dir/day.jsonl"; do
  LOG_START=$(($(wc -l <"$LOG") + 1))
  start -c v.toml --rabbitmq-url "$URL" --journal "$path"
  wait_log "Connected to RabbitMQ, consuming from"
  publish --count 2 "$SAMPLES"
  wait_screen "2 alerts (standard)"
  [[ $(log_since_start | grep -c "ERROR") == 1 ]] || fail "not exactly one error for $path"
  log_since_start | grep -qF "Failed to open journal $path" || fail "the error does not name $path"
  quit_program
done
[[ ! -e "$WORK/elsewhere" ]] || fail "the journal followed a symbolic link"
echo "journal: ok"
