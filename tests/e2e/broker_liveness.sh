#!/usr/bin/env bash
# A broker that stops answering (its processes stopped, its connections open) is noticed within
# 25 s by the missed heartbeats, with the footer dated by the last traffic; once it answers
# again, alerts are back within 3 s. A monitor suspended while alerts expire in its queue says
# exactly how many expired, in the footer and the log. The test runs a node of its own.
source "$(dirname "$0")/lib.sh"
own_broker
URL=$AMQP_URL
write_config 4 compact
start -c v.toml --rabbitmq-url "$URL"
wait_log "Connected to RabbitMQ, consuming from"
publish --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_screen "7 alerts (compact) - q"

own_broker_signal STOP
stopped=$(date +%s.%N)
wait_screen "reconnecting since" 25
noticed=$(date +%s.%N)
python3 -c "import sys; sys.exit(0 if $noticed - $stopped <= 25 else 1)" ||
  fail "noticed $(python3 -c "print(round($noticed - $stopped, 1))") s after the stop"
log_since_start | grep -q "no traffic from the broker for 2[0-9] s (two heartbeats missed)" ||
  fail "the loss is not said to be the missed heartbeats"
since=$(footer_line | sed -n 's/.*reconnecting since \([0-9:]*\).*/\1/p')
python3 - "$since" "$stopped" <<'PY' || fail "the footer's since ($since) is not the last traffic"
import datetime, sys
h, m, s = map(int, sys.argv[1].split(":"))
stopped = datetime.datetime.fromtimestamp(float(sys.argv[2]))
shown = stopped.replace(hour=h, minute=m, second=s, microsecond=0)
sys.exit(0 if (stopped - shown).total_seconds() % 86400 <= 11 else 1)
PY
# Attempts meanwhile find the port open and no answer: each is followed by the next at once.
sleep 8

own_broker_signal CONT
back=$(date +%s.%N)
head -n 1 "$SOURCE_DIR/samples/alerts.jsonl" >"$WORK/one.jsonl"
publish --now "$WORK/one.jsonl"
wait_screen "8 alerts (compact) - " 15
shown=$(date +%s.%N)
python3 -c "import sys; sys.exit(0 if $shown - $back <= 3 else 1)" ||
  fail "alerts back $(python3 -c "print(round($shown - $back, 1))") s after the broker's return"
# Nothing expired: the outage is said in the footer all the same.
wait_screen "no alert expired while disconnected" 10

# Suspended for 30 s: the broker drops the connection after its heartbeats; the 21 alerts
# published meanwhile expire in the queue (and the ones it had handed over, when it takes them
# back). Back, the monitor counts them in the dead-letter queue.
LOG_START=$(($(wc -l <"$LOG") + 1))
for _ in 1 2 3; do cat "$SOURCE_DIR/samples/alerts.jsonl"; done >"$WORK/21.jsonl"
signal_program STOP
sleep 2
publish --now "$WORK/21.jsonl"
sleep 28
signal_program CONT
wait_screen "21 alerts expired while disconnected" 20
wait_log "21 alerts expired while disconnected from"
footer_count=$(footer_count)
[[ "$footer_count" == 8 ]] || fail "expired alerts were shown: $(footer_line)"
tmux send-keys -t "$SESSION" x # any key: the note was read
sleep 1
footer_line | grep -q "expired" && fail "the note stayed after a key: $(footer_line)"
tmux send-keys -t "$SESSION" q
wait_exit 0 3
echo "broker liveness: ok"
