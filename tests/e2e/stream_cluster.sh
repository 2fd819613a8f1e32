#!/usr/bin/env bash
# A stream monitor on a three-node cluster while the feed publishes 50 numbered alerts a second,
# each confirmed by the broker, all along: the monitor's node stops and starts again, then the
# next node it moved to. At the end every alert the broker confirmed is in the journal exactly
# once, nothing else is (but for messages whose confirm a stopping node took with it, or that
# were on their way when the feed stopped), and
# the footer counts exactly what the journal holds.
source "$(dirname "$0")/lib.sh"
own_cluster 3
FEED_PID=
trap '[[ -n "$FEED_PID" ]] && kill "$FEED_PID" 2>/dev/null; cleanup' EXIT
URLS=$CLUSTER_URLS
S=larkspire.alerts.evaluated.stream

write_config 5 compact "max_alerts = 100000"
start -c v.toml --stream --rabbitmq-url "$URLS" --journal "$WORK/journal.jsonl"
wait_log "Declared stream $S" 1 30
wait_log "Started reading stream $S from the next message" 1 30
# Replicated on every node of the cluster.
members=$(ctl list_queues name type members 2>/dev/null | awk -v s="$S" '$1 == s')
[[ $(grep -o '@' <<<"$members" | wc -l) -eq 3 ]] || fail "the stream is not on the three nodes: $members"

# The feed goes to the last node first, which stays up longest: the monitor's moves are what
# is tested, and a moving feed only adds unconfirmed messages.
FEED_URLS=$(tr ',' '\n' <<<"$URLS" | tac | paste -sd,)
"$FEED_BIN" amqp --url "$FEED_URLS" --rate 50 --loop --now --sequence --confirm \
  --confirmed "$WORK/confirmed" --keep-going "$SOURCE_DIR/samples/alerts.jsonl" \
  >/dev/null 2>"$WORK/feed.err" &
FEED_PID=$!
wait_footer_above 100 20

node_stop 1
wait_log "Lost RabbitMQ node $(shown_url 1); trying $(shown_url 2)" 1 20
wait_log "Started reading stream $S from offset" 1 30
sleep 3
node_start 1
sleep 3
# The node the monitor reads from now: usually node 2, but a node whose replica is restarting
# after the leader's loss may close the connection ("INTERNAL_ERROR"), and the monitor then
# moves on to node 3. That node is the one stopped next.
now_on=$(log_since_start | grep -o "Successfully reconnected to RabbitMQ node [^ ]*" | tail -n 1)
next=2
[[ "$now_on" == *"$(shown_url 3)" ]] && next=3
lost_before=$(log_since_start | grep -cF "Lost RabbitMQ node $(shown_url $next);" || true)
node_stop $next
wait_log "Lost RabbitMQ node $(shown_url $next);" $((lost_before + 1)) 20
wait_log "Started reading stream $S from offset" 2 30
sleep 3
node_start $next
sleep 3
kill "$FEED_PID"
wait "$FEED_PID" 2>/dev/null || true
FEED_PID=
settled=$(footer_settled 30)

python3 - "$WORK/journal.jsonl" "$WORK/confirmed" "$WORK/feed.err" "$settled" <<'PY' || fail "the journal does not hold every confirmed alert exactly once"
import collections, json, re, sys
journal, confirmed_file, feed_err, footer = sys.argv[1:5]
seen = collections.Counter()
for line in open(journal):
    seen[json.loads(json.loads(line)["body"])["sequence"]] += 1
confirmed = {int(l) for l in open(confirmed_file) if l.strip()}
unconfirmed = {int(m) for m in re.findall(r"message (\d+) not confirmed", open(feed_err).read())}
twice = sorted(n for n, c in seen.items() if c > 1)
missing = sorted(confirmed - seen.keys())
# The feed is stopped while it waits for its last confirms: those in flight may be there too.
last = max(confirmed, default=0)
strays = sorted(n for n in seen.keys() - confirmed - unconfirmed if n <= last)
total = sum(seen.values())
print(f"{len(confirmed)} confirmed, {len(unconfirmed)} unconfirmed, {total} journalled, "
      f"footer {footer}; twice {twice[:10]}, missing {missing[:10]}, strays {strays[:10]}",
      file=sys.stderr)
sys.exit(1 if twice or missing or strays or total != int(footer) or len(confirmed) < 500 else 0)
PY

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "stream cluster: ok"
