#!/usr/bin/env bash
# Started without a terminal (standard input not one, no controlling terminal) while the broker
# answers: the consumer is made and running by the time raw mode is refused, and the program
# still ends as a failed start-up does, with status 1 and its message, never on a signal.
source "$(dirname "$0")/lib.sh"
broker_vhost
write_config 3 compact
for run in 1 2 3; do
  status=0
  (cd "$WORK" && setsid env "VANTOREL_LOG_FILE=$LOG" "ASAN_OPTIONS=log_path=$WORK/sanitizer" \
    "UBSAN_OPTIONS=log_path=$WORK/sanitizer" \
    "$VANTOREL_BIN" -c v.toml --rabbitmq-url "$URL" </dev/null >"$WORK/out" 2>&1) || status=$?
  [[ $status == 1 ]] || fail "run $run ended with status $status: $(tail -n 5 "$WORK/out")"
  grep -qF "Error: Failed to enable raw mode" "$WORK/out" || fail "run $run: no message: $(cat "$WORK/out")"
  grep -qF "no terminal to read keys from" "$WORK/out" || fail "run $run: no cause: $(cat "$WORK/out")"
done
grep -qF "Consumer created for queue" "$LOG" || fail "the consumer was never made: the test shows nothing"
echo "no terminal: ok"
