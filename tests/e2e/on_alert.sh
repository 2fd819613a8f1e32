#!/usr/bin/env bash
# The trader's program on each alert: a script that appends its input and variables to a file
# receives every tier A alert of the sample feed, one line each, in order, and no other tier; a
# program that sleeps a minute holds up nothing (every alert shown, the queue drained, the
# alerts beyond four running programs skipped and counted), and the monitor quits under a
# second with those programs running, which it leaves be; a missing program is one ERROR line
# and the monitor runs on.
source "$(dirname "$0")/lib.sh"
broker_vhost
SAMPLES="$SOURCE_DIR/samples/alerts.jsonl"
COUNT=$(grep -c . "$SAMPLES")
QUEUE=larkspire.alerts.evaluated.vantorel-terminal

kill_sleepers() {
  local pid
  for pid in $(cat "$WORK/sleepers" 2>/dev/null); do kill -KILL -- "-$pid" 2>/dev/null || true; done
}
trap 'kill_sleepers; cleanup' EXIT

quit_program() {
  tmux send-keys -t "$SESSION" q
  wait_exit 0
}

# --- every tier A alert, in order, with its variables ---
cat >"$WORK/record.sh" <<'SH'
#!/bin/sh
{ cat; echo "env $VANTOREL_SYMBOL $VANTOREL_KIND $VANTOREL_TIER $VANTOREL_PRICE $VANTOREL_MOVE_PERCENT"; } >>"$0.out"
SH
chmod +x "$WORK/record.sh"
write_config 10 compact "on_alert = [\"$WORK/record.sh\"]"
start_env NO_COLOR=1 -- -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from"
log_since_start | grep -qF "Alert program for tier A and above: $WORK/record.sh" || fail "the program is not named in the log"
# A pace of a real feed: each program has ended before the next alert comes, so the file's
# order is the alerts' (programs may run side by side, and the faster may write first).
"$FEED_BIN" amqp --url "$URL" --rate 10 "$SAMPLES" >/dev/null || fail "feed failed"
wait_screen "$COUNT alerts (compact)"
TIER_A=$(grep -c '"quality_tier":"A"' "$SAMPLES")
deadline=$((SECONDS + 10))
until [[ -f "$WORK/record.sh.out" && $(grep -c . "$WORK/record.sh.out") -ge $((2 * TIER_A)) ]]; do
  ((SECONDS < deadline)) || fail "the program recorded $(grep -c . "$WORK/record.sh.out" 2>/dev/null) lines"
  sleep 0.1
done
sleep 0.5 # nothing more comes
python3 - "$WORK/record.sh.out" "$SAMPLES" <<'PY' || fail "the program's input differs from the tier A alerts: $(cut -c1-120 "$WORK/record.sh.out")"
import json, sys
got = open(sys.argv[1]).read().split("\n")
assert got[-1] == "", "the file does not end with a line end"
got = got[:-1]
sent = [l.rstrip("\n") for l in open(sys.argv[2]) if l.strip()]
tier_a = [l for l in sent if json.loads(l)["quality_tier"] == "A"]
assert got[0::2] == tier_a, "inputs, in order: %r" % [l[:40] for l in got[0::2]]
for line, doc in zip(got[1::2], map(json.loads, tier_a)):
    want = "env %s %s A %.2f" % (doc["symbol"], doc["alert_type"], doc["price"])
    assert line.startswith(want + " "), "%r is not %r" % (line, want)
PY
quit_program
log_since_start | grep -E " (WARN|ERROR) " | grep -qF "alert program" && fail "the program was reported as failing"

# --- a program that sleeps a minute: nothing waits for it, nor does the exit ---
cat >"$WORK/sleep.sh" <<SH
#!/bin/sh
echo \$\$ >>"$WORK/sleepers"
exec sleep 60
SH
chmod +x "$WORK/sleep.sh"
write_config 10 compact "on_alert = [\"$WORK/sleep.sh\"]
on_alert_min_tier = \"C\""
LOG_START=$(($(wc -l <"$LOG") + 1))
start_env NO_COLOR=1 -- -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from"
publish --loop --count 500 "$SAMPLES"
wait_screen "500 alerts (compact)" 20
[[ $(queue_messages "$QUEUE") == 0 ]] || fail "alerts wait in the queue: $(queue_messages "$QUEUE")"
deadline=$((SECONDS + 5))
until [[ $(grep -c . "$WORK/sleepers" 2>/dev/null) == 4 ]]; do
  ((SECONDS < deadline)) || fail "not four programs started: $(grep -c . "$WORK/sleepers" 2>/dev/null)"
  sleep 0.1
done
start_ns=$(date +%s%N)
tmux send-keys -t "$SESSION" q
until [[ -s "$WORK/exit" ]]; do
  (($(date +%s%N) - start_ns < 5000000000)) || fail "the program did not end"
  sleep 0.02
done
took_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "quit with four programs running: ${took_ms} ms"
((took_ms < 1000)) || fail "quitting took ${took_ms} ms with programs running"
wait_exit 0
for pid in $(cat "$WORK/sleepers"); do
  kill -0 "$pid" 2>/dev/null || fail "program $pid did not outlive the monitor: it is left to finish"
done
[[ $(log_since_start | grep -cF "WARN Skipped the alert program for 496 alerts: 4 were still running") == 1 ]] ||
  fail "no single WARN line counting the skipped alerts"
log_since_start | grep -qF "Alert programs still running, left to finish on their own: 4" || fail "the exit does not count the programs left"
kill_sleepers

# --- a missing program: one ERROR line, and the monitor runs on ---
write_config 10 compact "on_alert = [\"$WORK/no-such-program\", \"--flag\"]"
LOG_START=$(($(wc -l <"$LOG") + 1))
start_env NO_COLOR=1 -- -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from"
publish "$SAMPLES"
publish "$SAMPLES"
wait_screen "$((2 * COUNT)) alerts (compact)"
publish "$SAMPLES"
wait_screen "$((3 * COUNT)) alerts (compact)"
[[ $(log_since_start | grep -c " ERROR ") == 1 ]] || fail "not exactly one ERROR line: $(log_since_start | grep ERROR)"
log_since_start | grep -F " ERROR " |
  grep -qF "Failed to start the alert program $WORK/no-such-program: No such file or directory" ||
  fail "the ERROR line does not name the program and the cause"
quit_program
log_since_start | grep -qF "failed to start for $((3 * TIER_A - 1)) more alerts" || fail "the exit does not count the failures"
echo "on alert: ok"
