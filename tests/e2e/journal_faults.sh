#!/usr/bin/env bash
# A journal that stops taking writes. A FIFO whose reader exits (a log shipper restarting): the
# next alert is one ERROR line and the box says the journal is failing, the monitor goes on,
# and once a reader is back it gets the waiting lines and the box says nothing more. A FIFO
# whose reader never reads: an exit by SIGTERM takes one second at most, whatever waits for
# the journal, and leaves the terminal as it was. A journal that cannot be opened at all (a
# directory) is said on the box's top border from the first frame.
source "$(dirname "$0")/lib.sh"
broker_vhost
SAMPLES="$SOURCE_DIR/samples/alerts.jsonl"
write_config 5 compact

readers=()
kill_readers() { local p; for p in ${readers[@]+"${readers[@]}"}; do kill "$p" 2>/dev/null || true; done; }
trap 'kill_readers; cleanup' EXIT

# --- the reader exits, and a new one comes ---
mkfifo "$WORK/j.fifo"
cat "$WORK/j.fifo" >"$WORK/first.out" &
readers+=($!)
first=$!
AFTER_EXIT="stty -a >$WORK/stty" start -c v.toml --rabbitmq-url "$URL" --journal "$WORK/j.fifo"
wait_log "Connected to RabbitMQ, consuming from"
publish --count 1 "$SAMPLES"
wait_screen "1 alerts (compact)"
deadline=$((SECONDS + 10))
until [[ $(grep -c . "$WORK/first.out") == 1 ]]; do
  ((SECONDS < deadline)) || fail "the first reader did not get the first alert"
  sleep 0.1
done
kill "$first"
wait "$first" 2>/dev/null || true
publish --count 1 "$SAMPLES"
wait_screen "2 alerts (compact)"
wait_log "Failed to write journal $WORK/j.fifo: Broken pipe"
wait_screen "journal failing since"
[[ -n "$(program_pid)" ]] || fail "the monitor ended"
publish --count 1 "$SAMPLES"
wait_screen "3 alerts (compact)"
cat "$WORK/j.fifo" >"$WORK/second.out" &
readers+=($!)
deadline=$((SECONDS + 10))
until [[ $(grep -c . "$WORK/second.out") == 2 ]]; do
  ((SECONDS < deadline)) || fail "the new reader got $(grep -c . "$WORK/second.out") of the 2 waiting alerts"
  sleep 0.1
done
wait_log "Journal $WORK/j.fifo takes writes again"
deadline=$((SECONDS + 5))
while screen | grep -qF "journal failing"; do
  ((SECONDS < deadline)) || fail "the box still says the journal is failing"
  sleep 0.2
done
[[ $(log_since_start | grep -c "ERROR") == 1 ]] || fail "not exactly one ERROR line: $(log_since_start | grep ERROR)"
tmux send-keys -t "$SESSION" q
wait_exit 0
expect_terminal_restored
kill_readers

# --- a reader that never reads: the exit's one second holds ---
mkfifo "$WORK/idle.fifo"
exec {idle}<>"$WORK/idle.fifo" # a reader (and writer) that reads nothing
LOG_START=$(($(wc -l <"$LOG") + 1))
rm -f "$WORK/stty"
AFTER_EXIT="stty -a >$WORK/stty" start -c v.toml --rabbitmq-url "$URL" --journal "$WORK/idle.fifo"
wait_log "Connected to RabbitMQ, consuming from"
publish --loop --count 80 "$SAMPLES" # more than the pipe holds
wait_screen "80 alerts (compact)"
sleep 1.5 # the journal's thread is now waiting for the pipe
start_ns=$(date +%s%N)
signal_program TERM
until [[ -s "$WORK/exit" ]]; do
  (($(date +%s%N) - start_ns < 10000000000)) || fail "the program did not end"
  sleep 0.02
done
took_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "exit with a stalled journal: ${took_ms} ms"
wait_exit 0
((took_ms < 1600)) || fail "the exit took ${took_ms} ms, not one second"
log_since_start | grep -qF "Journal $WORK/idle.fifo took no writes at the end" || fail "the lost lines are not logged"
expect_terminal_restored
exec {idle}<&-

# --- a journal that cannot be opened: said from the first frame, the monitor runs ---
mkdir "$WORK/a-directory"
LOG_START=$(($(wc -l <"$LOG") + 1))
start -c v.toml --rabbitmq-url "$URL" --journal "$WORK/a-directory"
wait_screen "journal not open: Is a directory"
wait_log "Failed to open journal $WORK/a-directory: Is a directory"
publish --count 1 "$SAMPLES"
wait_screen "1 alerts (compact)"
screen | grep -qF "journal not open: Is a directory" || fail "the border no longer says it"
tmux send-keys -t "$SESSION" q
wait_exit 0
echo "journal faults: ok"
