#!/usr/bin/env bash
# The broker path end to end: alerts shown newest first, bad bodies dead-lettered, recovery
# after the broker drops the connection and after the queue is deleted, and a clean quit.
source "$(dirname "$0")/lib.sh"
broker_vhost
Q=larkspire.alerts.evaluated.vantorel-terminal

write_config 8 compact
start -c v.toml --rabbitmq-url "$URL"
wait_screen "0 alerts (compact)"
wait_log "Connected to RabbitMQ, consuming from $Q"
screen | grep -qF "guest:guest@" && fail "the password is shown"

publish --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_screen "7 alerts (compact)"
# One box, drawn in place: no torn frame leaves a second footer or stray rows behind.
(($(screen | grep -cF "alerts (compact)") == 1)) || fail "the box is not drawn in place"
# Newest first: the last line of the file is the top row.
first=$(screen | grep -nF " M MCRO" | head -n 1 | cut -d: -f1)
last=$(screen | grep -nF " H QBTX" | head -n 1 | cut -d: -f1)
[[ -n "$first" && -n "$last" && "$first" -lt "$last" ]] || fail "rows are not newest first"

# A body that is not an alert: logged, rejected without requeue, dead-lettered; the next
# alert still shows.
printf '{"symbol": 5}\nnot json at all\n' >"$WORK/bad.jsonl"
publish --raw "$WORK/bad.jsonl"
wait_log "Failed to parse evaluated alert" 2
deadline=$((SECONDS + 15))
until [[ "$(queue_messages "$Q.dlq")" == "2" ]]; do
  ((SECONDS < deadline)) || fail "the bad bodies did not reach the dead-letter queue"
  sleep 0.5
done
head -n 1 "$SOURCE_DIR/samples/alerts.jsonl" >"$WORK/one.jsonl"
publish --now "$WORK/one.jsonl"
wait_screen "8 alerts (compact)"

# The broker drops every connection: the loss is logged and shown, and the consumer is back at
# once (the connection was live), saying what the outage cost; a key takes the note away.
ctl close_all_connections -p "$VHOST" "e2e test" >/dev/null
wait_screen "8 alerts (compact) - reconnecting since " 5
wait_log "Reconnecting to RabbitMQ..." 1 20
wait_log "Connected to RabbitMQ, consuming from $Q" 2 20
publish --now "$WORK/one.jsonl"
wait_screen "9 alerts (compact) - no alert expired while disconnected - q"
tmux send-keys -t "$SESSION" x
wait_screen "9 alerts (compact) - q"

# The queue is deleted under the running program: it is declared again and alerts flow.
ctl delete_queue -p "$VHOST" "$Q" >/dev/null 2>&1 || ctl delete_queue --vhost "$VHOST" "$Q" >/dev/null
wait_log "no longer exists, declaring it again" 1 30
wait_log "Connected to RabbitMQ, consuming from $Q" 3 30
publish --now "$WORK/one.jsonl"
wait_screen "10 alerts (compact)"

tmux send-keys -t "$SESSION" q
wait_exit 0
wait_screen "Vantorel stopped"
echo "broker path: ok"
