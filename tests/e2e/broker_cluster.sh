#!/usr/bin/env bash
# A monitor given every node of a three-node cluster, while the sample feed publishes to
# another node: the node the monitor is on stops, then the next one; each time the monitor
# moves to a live node and a free queue there, logs the move and shows alerts again. Both nodes
# come back and nothing breaks. Every alert published while the monitor was on a live node is
# shown once: none missing, none twice.
source "$(dirname "$0")/lib.sh"
own_cluster 3
node_start() { "$SOURCE_DIR/scripts/broker-cluster" node-start "$CLUSTER" "$1" 2>>"$WORK/cluster.err"; }
Q=larkspire.alerts.evaluated.vantorel-terminal

write_config 5 compact
start -c v.toml --rabbitmq-url "$CLUSTER_URLS"
wait_log "Connected to RabbitMQ node $(shown_url 1)" 1 30
wait_log "Connected to RabbitMQ, consuming from $Q" 1 30
log_since_start | grep -qF "guest:guest" && fail "a password is in the log"

expected=0
# Publishes a steady stream of 40 alerts to node 3, and expects the footer to count each once.
phase() {
  "$FEED_BIN" amqp --url "$(node_url 3)" --rate 40 --count 40 --loop --now "$SOURCE_DIR/samples/alerts.jsonl" \
    >/dev/null || fail "the feed failed"
  expected=$((expected + 40))
  wait_footer_above $((expected - 1)) 20
  local settled
  settled=$(footer_settled)
  [[ "$settled" == "$expected" ]] || fail "the footer counts $settled alerts, not the $expected published"
}
phase

# The node the monitor is on, which holds its queue, stops: the monitor moves to the next node
# at once, and to the next queue name, its own queue being unreachable.
node_stop 1
wait_log "Lost RabbitMQ node $(shown_url 1); trying $(shown_url 2)" 1 20
wait_log "Successfully reconnected to RabbitMQ node $(shown_url 2)" 1 20
wait_log "Moved from queue $Q to queue $Q-1" 1 20
wait_log "Connected to RabbitMQ, consuming from $Q-1" 1 20
phase

node_stop 2
wait_log "Lost RabbitMQ node $(shown_url 2); trying $(shown_url 3)" 1 20
wait_log "Moved from queue $Q-1 to queue $Q-2" 1 20
wait_log "Connected to RabbitMQ, consuming from $Q-2" 1 20
phase

# Both back: the monitor stays where it is, its queue keeps its one consumer, and the old
# queues, idle, take no alert away from it.
node_start 1 & a=$!
node_start 2 & b=$!
wait "$a" || fail "node 1 did not start again: $(tail -n 20 "$WORK/cluster.err")"
wait "$b" || fail "node 2 did not start again: $(tail -n 20 "$WORK/cluster.err")"
[[ -s "$WORK/exit" ]] && fail "the program ended while the nodes came back"
phase
consumers=$(ctl list_queues name consumers | awk -v q="$Q-2" '$1 == q { print $2 }')
[[ "$consumers" == 1 ]] || fail "$Q-2 has ${consumers:-no} consumers, not 1"

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "broker cluster: ok"
