#!/usr/bin/env bash
# An outage under a stream monitor: the path to the broker breaks for 30 s while the feed goes
# on publishing. Once it heals, the monitor reads on from where it was: every alert of those
# 30 s is shown and journalled, those that waited more than 5 s marked late, none of them rung
# or noticed on its own; one notice and a footer note sum the backlog up; then new alerts ring
# again.
source "$(dirname "$0")/lib.sh"
broker_vhost
S=larkspire.alerts.evaluated.stream
BROKER_PORT=$(sed -n 's|^amqp://[^@]*@127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$URL")
[[ -n "$BROKER_PORT" ]] || fail "no port in $URL"

"$SOURCE_DIR/tests/e2e/relay.py" "$BROKER_PORT" >"$WORK/relay.port" &
RELAY_PID=$!
FEED_PID=
trap '[[ -n "$FEED_PID" ]] && kill "$FEED_PID" 2>/dev/null; kill "$RELAY_PID" 2>/dev/null; cleanup' EXIT
for _ in $(seq 1 50); do [[ -s "$WORK/relay.port" ]] && break; sleep 0.1; done
RELAY_URL="amqp://guest:guest@127.0.0.1:$(cat "$WORK/relay.port")/$VHOST"

# The program's bytes, as it writes them, recorded by script(1) between it and the tmux pane.
make_recorder
VANTOREL_BIN="$WORK/recorded"

write_config 5 compact 'max_alerts = 100000
notify = true
notify_style = "osc777"'
sed -i 's/^audio_alerts = false/audio_alerts = true/' "$WORK/v.toml"
start_env "TYPESCRIPT=$WORK/typescript" -- -c v.toml --stream --rabbitmq-url "$RELAY_URL" \
  --journal "$WORK/journal.jsonl"
wait_log "Connected to RabbitMQ, consuming from $S" 1 30

"$FEED_BIN" amqp --url "$URL" --rate 5 --loop --now --sequence "$SOURCE_DIR/samples/alerts.jsonl" \
  >/dev/null 2>"$WORK/feed.err" &
FEED_PID=$!
wait_footer_above 10 20

kill -USR1 "$RELAY_PID" # the path breaks
wait_screen "reconnecting since" 20
sleep 30
kill -USR2 "$RELAY_PID" # and heals
wait_log " alerts while disconnected, " 1 30
sleep 4 # new alerts after the backlog
kill "$FEED_PID"
wait "$FEED_PID" 2>/dev/null || true
FEED_PID=
footer_settled >/dev/null
tmux send-keys -t "$SESSION" q
wait_exit 0

line=$(log_since_start | grep -o "Took [0-9]* alerts while disconnected, [a-z0-9]* of tier A")
python3 - "$WORK/journal.jsonl" "$WORK/typescript" "$line" <<'PY' || fail "the outage was not shown as it should"
import collections, json, re, sys
journal, typescript, line = sys.argv[1:4]
seq = collections.Counter()
tier_a = 0
for l in open(journal):
    body = json.loads(json.loads(l)["body"])
    seq[body["sequence"]] += 1
    tier_a += body["quality_tier"] == "A"
m = re.fullmatch(r"Took (\d+) alerts while disconnected, (\d+|none) of tier A", line)
late, late_a = int(m.group(1)), 0 if m.group(2) == "none" else int(m.group(2))
data = open(typescript, "rb").read()
# (Inside tmux the notice is passed through, each ESC doubled.)
notice = re.findall(rb"\x1b\]777;notify;Vantorel: (\d+) alerts while disconnected;([^\x1b]*)\x1b+\\", data)
bells = data.count(b"\x07")
after = data[data.find(b"alerts while disconnected;"):].count(b"\x07") if notice else 0
first, last = min(seq), max(seq)
missing = [n for n in range(first, last + 1) if n not in seq]
twice = [n for n, c in seq.items() if c > 1]
print(f"{len(seq)} journalled, late {late} ({late_a} of tier A), notices {notice}, "
      f"bells {bells} for {tier_a - late_a} expected, {after} after the summary; "
      f"missing {missing[:5]}, twice {twice[:5]}", file=sys.stderr)
ok = (not missing and not twice and 120 <= late <= 190 and len(notice) == 1
      and int(notice[0][0]) == late and bells == tier_a - late_a and after > 0
      and b")\x1b[0m* " in data)
sys.exit(0 if ok else 1)
PY
echo "stream outage: ok"
