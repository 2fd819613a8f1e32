#!/usr/bin/env bash
# A broker stopped under a running monitor: within 2 s the footer says the monitor is
# reconnecting and since when, while its clock goes on; once the broker is back and an alert
# arrives, the footer is as before. The test runs a node of its own, which it stops and starts.
source "$(dirname "$0")/lib.sh"
own_broker
URL=$AMQP_URL
write_config 4 compact
start -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from"
publish --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_screen "7 alerts (compact) - q"

own_broker_stop
stopped=$(date +%s%N)
until screen | grep -qF "reconnecting since"; do
  (($(date +%s%N) - stopped <= 2000000000)) || fail "2 s after the broker stopped the footer does not say so"
  sleep 0.1
done
since=$(footer_line | sed -n 's/.*reconnecting since \([0-9:]\{8\}\).*/\1/p')
[[ -n "$since" ]] && is_recent_time "$since" || fail "the time the connection was lost is not now: $(footer_line)"
footer_line | grep -qF " - 7 alerts (compact) - reconnecting since $since - q " || fail "footer: $(footer_line)"
wait_log "Reconnecting to RabbitMQ..." 1 20

# The clock goes on while the source is down.
clock() { footer_line | sed -n 's/^└─* \([0-9:]\{8\}\) - .*/\1/p'; }
first=$(clock)
deadline=$((SECONDS + 5))
until [[ "$(clock)" != "$first" ]]; do
  ((SECONDS < deadline)) || fail "the footer's clock stopped at $first"
  sleep 0.2
done
# An attempt that fails while the broker is away keeps the time the connection was lost.
wait_log "Failed to connect consumer" 1 20
sleep 0.5
screen | grep -qF "reconnecting since $since" || fail "the time the connection was lost moved: $(footer_line)"

own_broker_start
wait_log "Connected to RabbitMQ, consuming from" 2 30
head -n 1 "$SOURCE_DIR/samples/alerts.jsonl" >"$WORK/one.jsonl"
publish --now "$WORK/one.jsonl"
wait_screen "8 alerts (compact) - no alert expired while disconnected - q"
screen | grep -qF "reconnecting" && fail "the footer still says reconnecting: $(footer_line)"

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "broker down: ok"
