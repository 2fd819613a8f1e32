#!/usr/bin/env bash
# Soak on the broker path. While the feed publishes 200 alerts a second, the broker closes every
# connection of the test's virtual host twenty times: the program stays up and shows alerts
# again after each, and every alert the exchange routed is accounted for, either counted in the
# footer or dead-lettered after expiring while the program was away. Then the broker itself
# restarts, and alerts show again within about 10 s of it being back.
source "$(dirname "$0")/../e2e/lib.sh"
: "${TALLY_BIN:?}"
# A node of the test's own: restarting it disturbs no other test, so the soak runs beside them.
own_broker
broker_vhost
EXCHANGE=larkspire.alerts.evaluated
Q=$EXCHANGE.vantorel-terminal
DLQ=$Q.dlq
TAP=soak.published
EXPIRED=soak.expired
CLOSES=${SOAK_CLOSES:-20}
RATE=200
PREFETCH=10 # the configuration's default, rabbitmq.prefetch_count

# Columns of one queue of the test's virtual host (empty when it does not exist).
queue_info() { # queue columns...
  local q=$1
  shift
  ctl list_queues -p "$VHOST" name "$@" | awk -v q="$q" '$1 == q { $1 = ""; print substr($0, 2) }'
}

wait_consumers() { # count seconds
  local deadline=$((SECONDS + $2))
  until [[ "$(queue_info "$Q" consumers)" == "$1" ]]; do
    ((SECONDS < deadline)) || fail "$Q never had $1 consumer(s) (has: $(queue_info "$Q" consumers))"
    sleep 0.2
  done
}

# The feed, started again whenever a close of its connection ends it, until feed_stop.
feed_start() {
  rm -f "$WORK/feed.stop"
  : >"$WORK/feed.runs"
  (
    while [[ ! -e "$WORK/feed.stop" ]]; do
      "$FEED_BIN" amqp --url "$URL" --rate "$RATE" --loop --now "$SOURCE_DIR/samples/alerts.jsonl" \
        >/dev/null 2>&1 &
      echo $! >"$WORK/feed.pid"
      wait $! || true
      echo run >>"$WORK/feed.runs"
      sleep 0.1
    done
  ) &
  FEED_LOOP=$!
}

feed_stop() {
  touch "$WORK/feed.stop"
  local deadline=$((SECONDS + 10))
  while kill -0 "$FEED_LOOP" 2>/dev/null; do
    kill "$(cat "$WORK/feed.pid" 2>/dev/null)" 2>/dev/null || true
    ((SECONDS < deadline)) || fail "the feed loop did not end"
    sleep 0.1
  done
  wait "$FEED_LOOP" 2>/dev/null || true
  FEED_LOOP=
}

soak_cleanup() {
  [[ -n "${FEED_LOOP:-}" ]] && feed_stop
  # The node goes with the test (its virtual host with it), whatever happened.
  cleanup
}
trap soak_cleanup EXIT

write_config 3 compact "max_alerts = 1000000"
start -c v.toml --rabbitmq-url "$URL"
wait_consumers 1 20

# Broker-side counters: the tap queue gets a copy of everything the exchange routes, and the
# dead-letter queue's own expiries (after a minute) move on to EXPIRED instead of vanishing.
"$TALLY_BIN" "$URL" "$EXCHANGE" "$TAP" "$EXPIRED" || fail "could not declare the tally queues"
ctl set_policy -p "$VHOST" --apply-to queues soak-dlq-expiry "^${DLQ//./\\.}\$" \
  "{\"dead-letter-exchange\":\"\",\"dead-letter-routing-key\":\"$EXPIRED\"}" >/dev/null

feed_start
wait_footer_above 100 20
started=$SECONDS
for ((i = 1; i <= CLOSES; i++)); do
  ctl close_all_connections -p "$VHOST" "soak close #$i" >/dev/null
  wait_log "CONNECTION_FORCED - soak close #$i" 1 10
  sleep 0.5 # deliveries taken before the close are still shown
  [[ -s "$WORK/exit" ]] && fail "the program ended after close $i"
  # The program comes back by itself after its 5 s wait and shows new alerts, which flow for
  # a second or two (the next rabbitmqctl call) before the next close.
  at=$(footer_count)
  wait_footer_above "$at" 15
done
[[ "$(queue_info "$Q" consumers)" == 1 ]] || fail "no consumer on $Q after the closes"
echo "broker soak: $CLOSES closes in $((SECONDS - started)) s, the feed ran $(wc -l <"$WORK/feed.runs") times"

# Accounting: once the queue is empty (delivered, or expired into the dead-letter queue), every
# alert the exchange routed is in the footer or dead-lettered. The tally queues count
# everything from their declaration on, so the footer counts from then on as well.
feed_stop
deadline=$((SECONDS + 20))
until [[ "$(queue_info "$Q" messages)" == 0 ]]; do
  ((SECONDS < deadline)) || fail "$Q does not drain: $(queue_info "$Q" messages) messages"
  sleep 0.5
done
shown=$(footer_settled 20)
# A message expiring from the dead-letter queue into EXPIRED between the two counts of one
# listing would be seen twice or not at all: take two equal listings in a row.
last=
for _ in $(seq 1 20); do
  counts=$(ctl list_queues -p "$VHOST" name messages |
    awk -v t="$TAP" -v d="$DLQ" -v e="$EXPIRED" '$1 == t { p = $2 } $1 == d || $1 == e { x += $2 } END { print p + 0, x + 0 }')
  [[ "$counts" == "$last" ]] && break
  last=$counts
  sleep 1
done
[[ "$counts" == "$last" ]] || fail "the queue counts do not settle"
read -r published dead <<<"$counts"
# The program shows an alert before it acknowledges it, so an alert shown just before a close
# whose acknowledgement never reached the broker is delivered again (or dead-lettered) after it:
# shown twice, or shown and dead-lettered. Only unacknowledged deliveries can come back, at most
# the prefetch count of them a close; anything below the published count vanished.
echo "broker soak: published $published, shown $shown, dead-lettered $dead"
((published > CLOSES * RATE)) || fail "only $published alerts published"
again=$((shown + dead - published))
((again >= 0)) || fail "$((-again)) of $published alerts vanished (shown $shown, dead-lettered $dead)"
((again <= CLOSES * PREFETCH)) ||
  fail "$again alerts counted twice, more than $PREFETCH unacknowledged deliveries a close explain"

# One broker restart. The node keeps its definitions (virtual host, permissions, policy) in its
# data directory; should they be gone, they are made again.
own_broker_stop
own_broker_start
back=$(date +%s.%N)
# grep reads the whole listing: RabbitMQ 4's rabbitmqctl fails when its output is cut short.
if ! ctl list_vhosts name | grep -xF "$VHOST" >/dev/null; then
  echo "broker soak: the virtual host did not survive the restart; made again"
  ctl add_vhost "$VHOST" >/dev/null
  ctl set_permissions -p "$VHOST" guest '.*' '.*' '.*' >/dev/null
fi
[[ -s "$WORK/exit" ]] && fail "the program ended during the broker restart"
at=$(footer_count)
feed_start
wait_footer_above "$at" 20
took=$(python3 -c "print(round($(date +%s.%N) - $back, 1))")
echo "broker soak: alerts shown again ${took}s after the broker was back"
python3 -c "import sys; sys.exit(0 if $took <= 12 else 1)" || fail "alerts came back only after ${took}s"
feed_stop

# Quit while the last alerts are still being delivered: the request must reach the consumer at
# once, even when the wake-up that carries it races the consumer's next wait.
tmux send-keys -t "$SESSION" q
wait_exit 0
echo "broker soak: ok"
