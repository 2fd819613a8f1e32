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
expect_gave_up_logged "Failed to setup fanout consumer queue: "
# The terminal as it was: canonical mode and echo back on, lines wrapping again.
expect_terminal_restored
wait_screen "$(printf '%0130d' 0)" 5
screen | grep -q '^0\{20\}$' || fail "the long line after the program did not wrap"
echo "source gives up: ok"
