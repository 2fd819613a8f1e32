#!/usr/bin/env bash
# The monitor's queues on the broker: durable, with the configured expiry; a deleted exchange
# is declared again by the maintenance task and alerts flow again; the dead-letter queue, which
# has no consumer, outlives its expiry while the monitor runs; once the monitor is gone the
# broker deletes both queues after the expiry.
source "$(dirname "$0")/lib.sh"
broker_vhost
EXCHANGE=larkspire.alerts.evaluated
Q=$EXCHANGE.vantorel-terminal
EXPIRES_MS=2000

write_config 5 compact
printf '[rabbitmq]\nqueue_expires_ms = %s\n' "$EXPIRES_MS" >>"$WORK/v.toml"
start -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from $Q"
# A quarter of the expiry, so that the dead-letter queue is declared again well within it.
wait_log "Started periodic binding maintenance task (every 500 ms)"

# Columns of one queue of the test's virtual host (empty when it does not exist).
queue_info() { # queue columns...
  local q=$1
  shift
  ctl list_queues -p "$VHOST" name "$@" | awk -v q="$q" '$1 == q { $1 = ""; print substr($0, 2) }'
}
for q in "$Q" "$Q.dlq"; do
  info=$(queue_info "$q" durable arguments)
  [[ "$info" == true* ]] || fail "$q is not durable: $info"
  [[ "$info" == *'"x-expires",2000'* || "$info" == *'x-expires'*2000* ]] || fail "$q has no expiry of 2000 ms: $info"
done
[[ "$(queue_info "$Q" exclusive_consumer_tag)" == vantorel-terminal ]] ||
  fail "the monitor's consumer is not exclusive: $(queue_info "$Q" exclusive_consumer_tag)"

# The exchange deleted under the running monitor: declared and bound again within a tick.
ctl eval "rabbit_exchange:delete(rabbit_misc:r(<<\"$VHOST\">>, exchange, <<\"$EXCHANGE\">>), false, <<\"e2e\">>)." >/dev/null ||
  fail "could not delete the exchange"
wait_log "Re-established binding: queue $Q -> exchange $EXCHANGE" 1 10
publish --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_screen "7 alerts (compact)"

# Three expiry periods later the dead-letter queue, which nothing consumes, is still there.
sleep $((3 * EXPIRES_MS / 1000))
[[ -n "$(queue_info "$Q.dlq" durable)" ]] || fail "the running monitor's dead-letter queue expired"
[[ "$(queue_info "$Q" consumers)" == 1 ]] || fail "the monitor's queue lost its consumer"

tmux send-keys -t "$SESSION" q
wait_exit 0
# Gone with the monitor: the broker deletes the unused pair once the expiry has passed.
deadline=$((SECONDS + 15))
until [[ -z "$(queue_info "$Q" durable)" && -z "$(queue_info "$Q.dlq" durable)" ]]; do
  ((SECONDS < deadline)) || fail "the queues of a monitor that is gone were not deleted"
  sleep 0.5
done
echo "broker queues: ok"
