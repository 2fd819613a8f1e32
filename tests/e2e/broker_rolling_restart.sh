#!/usr/bin/env bash
# A rolling restart of a two-node cluster under a monitor, the feed publishing all along: the
# monitor's node stops (it moves to the other node and the next queue name), comes back (the
# queue it left, still bound, fills again), then the other node stops (the monitor moves back to
# its first queue) and comes back. No alert is shown or journalled twice: what the queue taken
# back holds is dropped, and the log says so.
source "$(dirname "$0")/lib.sh"
own_cluster 2
FEED_PID=
trap '[[ -n "$FEED_PID" ]] && kill "$FEED_PID" 2>/dev/null; cleanup' EXIT
URLS=$CLUSTER_URLS
Q=larkspire.alerts.evaluated.vantorel-terminal

write_config 5 compact
start -c v.toml --rabbitmq-url "$URLS" --journal "$WORK/journal.jsonl"
wait_log "Connected to RabbitMQ, consuming from $Q" 1 30

# Five alerts a second from start to end, each with a time of its own; the feed moves to the
# other node when its own stops.
"$FEED_BIN" amqp --url "$URLS" --rate 5 --loop --now --keep-going \
  "$SOURCE_DIR/samples/alerts.jsonl" >/dev/null 2>"$WORK/feed.err" &
FEED_PID=$!
wait_footer_above 5 20

node_stop 1
wait_log "Moved from queue $Q to queue $Q-1" 1 30
wait_log "Connected to RabbitMQ, consuming from $Q-1" 1 20
sleep 2
node_start 1
# The queue left behind is bound still: it fills with copies of what the monitor now shows.
sleep 6
node_stop 2
wait_log "Moved from queue $Q-1 to queue $Q" 1 30
wait_log "Connected to RabbitMQ, consuming from $Q" 2 20
log_since_start | grep -q "Dropped [1-9][0-9]* messages held by queue '$Q' since this monitor left it" ||
  fail "the queue taken back was not emptied"
sleep 2
node_start 2
sleep 3
kill "$FEED_PID"
wait "$FEED_PID" 2>/dev/null || true
FEED_PID=
settled=$(footer_settled)
((settled > 50)) || fail "only $settled alerts were shown"

python3 - "$WORK/journal.jsonl" "$settled" <<'PY' || fail "the journal holds alerts twice"
import collections, json, sys
times = []
for line in open(sys.argv[1]):
    body = json.loads(json.loads(line)["body"])
    times.append((body["symbol"], body["timestamp"]))
twice = [k for k, n in collections.Counter(times).items() if n > 1]
print(f"{len(times)} alerts journalled, {len(twice)} twice", file=sys.stderr)
if len(times) < int(sys.argv[2]) or twice:
    sys.exit(1)
PY

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "broker rolling restart: ok"
