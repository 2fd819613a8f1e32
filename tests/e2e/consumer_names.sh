#!/usr/bin/env bash
# Ten monitors of one consumer name hold its ten queue names; an eleventh gives up with status 1,
# the causes on standard error (how many names it tried, how to run more) and an ERROR line, the
# terminal restored. Under another name it runs, on a queue of that name.
source "$(dirname "$0")/lib.sh"
broker_vhost
write_config 3 compact
base="larkspire.alerts.evaluated.vantorel-terminal"

# The ten holders, one after the other: each takes the first name no running monitor holds.
for i in $(seq 0 9); do
  cmd=$(printf '%q ' env "VANTOREL_LOG_FILE=$WORK/held$i.log" "ASAN_OPTIONS=log_path=$WORK/sanitizer" \
    "UBSAN_OPTIONS=log_path=$WORK/sanitizer" "$VANTOREL_BIN" -c v.toml --rabbitmq-url "$URL")
  tmux new-session -d -s "$SESSION-held$i" -x 130 -y 20 "cd $WORK && $cmd; sleep 600"
  name=$base
  ((i > 0)) && name="$base-$i"
  deadline=$((SECONDS + 20))
  until grep -qF "Connected to RabbitMQ, consuming from $name" "$WORK/held$i.log" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "monitor $i never consumed from $name: $(tail -n 3 "$WORK/held$i.log")"
    sleep 0.2
  done
done

AFTER_EXIT="stty -a >$WORK/stty" start -c v.toml --rabbitmq-url "$URL"
wait_exit 1 20
wait_screen "Vantorel stopped"
wait_screen "Error: Failed to setup fanout consumer queue"
wait_screen "Could not find available queue after 10 attempts (base: vantorel-terminal)"
wait_screen "another name (--consumer-name, VANTOREL_CONSUMER_NAME or rabbitmq.consumer_name)"
expect_gave_up_logged "Failed to setup fanout consumer queue: "
expect_terminal_restored

# Another name: its own queue, named in the banner.
start -c v.toml --rabbitmq-url "$URL" --consumer-name desk2
wait_log "Connected to RabbitMQ, consuming from larkspire.alerts.evaluated.vantorel-desk2" 1 20
screen | grep -qF "Consumer name: desk2" || fail "the banner does not name the consumer"
tmux send-keys -t "$SESSION" q
wait_exit 0 10
echo "consumer names: ok"
