#!/usr/bin/env bash
# Back-fill from the stream: two batches of alerts published twelve seconds apart; a monitor
# started with --since between them shows exactly the later batch (the broker may hand it the
# older one too, from the start of a chunk: the monitor drops what is older than asked), marked
# late. Settings that do not go together are refused before anything is drawn.
source "$(dirname "$0")/lib.sh"
broker_vhost
SAMPLES="$SOURCE_DIR/samples/alerts.jsonl"
S=larkspire.alerts.evaluated.stream

quit_program() {
  tmux send-keys -t "$SESSION" q
  wait_exit 0
}

write_config 10 compact
# The first stream monitor declares the stream; alerts published before it are nobody's.
start -c v.toml --stream --rabbitmq-url "$URL"
wait_log "Declared stream $S"
wait_log "Connected to RabbitMQ, consuming from $S"
quit_program

publish --count 7 --now --sequence "$SAMPLES"
sleep 12
publish --count 5 --now --sequence "$SAMPLES"
start -c v.toml --stream --since 6s --rabbitmq-url "$URL" --journal "$WORK/journal.jsonl"
wait_log "Using stream $S as it stands"
wait_log "Started reading stream $S from time"
wait_footer_above 4 20
[[ $(footer_settled) == 5 ]] || fail "the footer counts $(footer_count) alerts, not the 5 of the later batch"
[[ $(grep -c . "$WORK/journal.jsonl") == 5 ]] ||
  fail "the journal holds $(grep -c . "$WORK/journal.jsonl") alerts, not the 5 of the later batch"
quit_program

# A back-fill without the stream, a stream without a prefetch limit, and a start later than now
# are refused at start, saying why: status 2 for what the command line gave, 1 for the file's.
refused() { # expected-status expected-text config-extra args...
  local status=$1 text=$2 extra=$3
  shift 3
  write_config 10 compact
  printf '[rabbitmq]\n%s\n' "$extra" >>"$WORK/v.toml"
  start -c v.toml --rabbitmq-url "$URL" "$@"
  wait_exit "$status"
  tmux capture-pane -p -t "$SESSION" -S -50 | tr -s '\n' ' ' | grep -qF "$text" ||
    fail "no \"$text\" for $*: $(tmux capture-pane -p -t "$SESSION" -S -50)"
}
refused 2 "needs the stream" "" --since 30m
refused 1 "needs the stream" "since = \"30m\""
refused 1 "a stream needs a prefetch limit" "prefetch_count = 0" --stream
refused 2 "that time is later than now" "" --stream --since 2200-01-01T00:00:00Z
refused 2 "is not a start" "" --stream --since yesterday
refused 2 "too long a time before now" "" --stream --since 99999999d
echo "stream back-fill: ok"
