#!/usr/bin/env bash
# A broker source that cannot set up its queue gives up: the error is logged at ERROR with its
# causes, the terminal is restored as after a quit, "Vantorel stopped" is written, then the
# causes in the start-up failure format, and the exit status is 1.
source "$(dirname "$0")/lib.sh"
broker_vhost
# The alerts exchange already exists on this virtual host, as a topic exchange: declaring it
# as a fanout exchange is refused.
ctl eval "rabbit_exchange:declare(rabbit_misc:r(<<\"$VHOST\">>, exchange, <<\"larkspire.alerts.evaluated\">>), topic, true, false, false, [], <<\"e2e\">>)." >/dev/null ||
  fail "could not declare the topic exchange"
write_config 3 compact
AFTER_EXIT="stty -a >$WORK/stty; printf '%0150d\n' 0" start -c v.toml --rabbitmq-url "$URL"
wait_exit 1 20
wait_screen "Vantorel stopped"
wait_screen "Error: Failed to setup fanout consumer queue"
wait_screen "PRECONDITION_FAILED - inequivalent arg 'type'"
screen | grep -qF "guest:guest" && fail "the password is on the screen"
wait_log "ERROR"
log_since_start | grep -F "ERROR" | grep -qF "Alert consumer gave up: Failed to setup fanout consumer queue: " ||
  fail "no ERROR line with the whole chain"
# The terminal as it was: canonical mode and echo back on, lines wrapping again.
deadline=$((SECONDS + 5))
until [[ -s "$WORK/stty" ]]; do
  ((SECONDS < deadline)) || fail "the pane never ran its command after the program"
  sleep 0.1
done
grep -qE '(^| )icanon( |$)' "$WORK/stty" || fail "raw mode left on: $(cat "$WORK/stty")"
grep -qE '(^| )echo( |$)' "$WORK/stty" || fail "echo left off: $(cat "$WORK/stty")"
wait_screen "$(printf '%0130d' 0)" 5
screen | grep -q '^0\{20\}$' || fail "the long line after the program did not wrap"
echo "source gives up: ok"
