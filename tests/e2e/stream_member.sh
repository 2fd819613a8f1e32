#!/usr/bin/env bash
# Which member of the stream a monitor reads: the one on the node it is connected to (the broker
# reads a stream to an AMQP 0-9-1 consumer from its local member only). A stream on two of three
# nodes: a monitor whose first address is the third node is refused there, says so, moves to the
# next node at once and shows alerts from the member there; its connection is on a node that
# holds a member.
source "$(dirname "$0")/lib.sh"
own_cluster 3
S=larkspire.alerts.evaluated.stream

cat >"$WORK/v.toml" <<TOML
[agent]
[rabbitmq]
stream_initial_cluster_size = 2
[display]
display_lines = 5
display_mode = "compact"
audio_alerts = false
update_interval_ms = 200
TOML

# The first monitor declares the stream, on its own node and one other.
start -c v.toml --stream --rabbitmq-url "$CLUSTER_URLS"
wait_log "Declared stream $S (max age 86400s, on 2 nodes)" 1 30
wait_log "Started reading stream $S from the next message" 1 30
tmux send-keys -t "$SESSION" q
wait_exit 0

members=$(ctl list_queues name members | awk -v s="$S" '$1 == s')
bare=
for i in 1 2 3; do
  grep -qF "vantorel-$((CLUSTER_PORT + i - 1))@" <<<"$members" || bare=$i
done
[[ -n "$bare" && $(grep -o '@' <<<"$members" | wc -l) -eq 2 ]] || fail "the stream is not on two nodes: $members"
# The other two, in order after it.
next=$((bare % 3 + 1))
other=$((next % 3 + 1))
urls="$(node_url "$bare"),$(node_url "$next"),$(node_url "$other")"

LOG_START=$(($(wc -l <"$LOG") + 1))
start -c v.toml --stream --rabbitmq-url "$urls"
wait_log "Connected to RabbitMQ node $(shown_url "$bare")" 1 30
wait_log "Stream $S has no running member on RabbitMQ node $(shown_url "$bare"); reading it from another node" 1 30
wait_log "Successfully reconnected to RabbitMQ node $(shown_url "$next")" 1 20
wait_log "Connected to RabbitMQ, consuming from $S" 1 20
URL=$(node_url "$other")
publish --count 3 --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_footer_above 2 20
[[ -s "$WORK/exit" ]] && fail "the program ended"
on=$(ctl list_connections pid | sed -n 's/^<vantorel-\([0-9]*\)@.*/\1/p')
[[ "$on" == "$((CLUSTER_PORT + next - 1))" ]] || fail "the monitor's connection is on port ${on:-none}, not on node $next's"
tmux send-keys -t "$SESSION" q
wait_exit 0
echo "stream member: ok (stream on every node but $bare; read from node $next)"
