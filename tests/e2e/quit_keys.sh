#!/usr/bin/env bash
# Every way out ends with status 0 and "Vantorel stopped": q, Q, Escape, Control-C, SIGINT;
# and --tier B keeps tier C rows off the screen.
source "$(dirname "$0")/lib.sh"
broker_vhost
write_config 8 standard

for key in q Q Escape C-c SIGINT; do
  start -c v.toml --rabbitmq-url "$URL"
  wait_screen "0 alerts (standard)"
  wait_log "Connected to RabbitMQ" 1
  LOG_START=$(($(wc -l <"$LOG") + 1))
  if [[ "$key" == SIGINT ]]; then
    signal_program INT
    wait_exit 0
    wait_log "Shutdown signal received"
  else
    tmux send-keys -t "$SESSION" "$key"
    wait_exit 0
  fi
  wait_screen "Vantorel stopped"
done

start -c v.toml --rabbitmq-url "$URL" --tier B
wait_screen "0 alerts (standard)"
wait_log "Connected to RabbitMQ" 1
publish --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_screen "5 alerts (standard)" # the two tier C alerts of the sample are dropped
screen | grep -qF " PRMT " && fail "a tier C row is shown with --tier B"
tmux send-keys -t "$SESSION" q
wait_exit 0
echo "quit keys: ok"
