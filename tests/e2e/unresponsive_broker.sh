#!/usr/bin/env bash
# A broker that accepts the connection and then says nothing: the box and its footer are up at
# once, saying "connecting since", and q or an interrupt ends the program at once, without
# waiting for any network time-out, with the terminal as it was. A broker that refuses every
# address still ends the start-up with status 1.
source "$(dirname "$0")/lib.sh"
port_file="$WORK/port"
python3 - "$port_file" <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
conns = []
end = time.time() + 60
s.settimeout(1)
while time.time() < end:
    try:
        conns.append(s.accept()[0])
    except OSError:
        pass
PY
silent=$!
trap 'kill $silent 2>/dev/null; cleanup' EXIT
for _ in $(seq 50); do [[ -s "$port_file" ]] && break; sleep 0.1; done
write_config 3 compact
url="amqp://guest:guest@127.0.0.1:$(cat "$port_file")/"
AFTER_EXIT="stty -a >$WORK/stty" start -c v.toml --rabbitmq-url "$url"
wait_screen "0 alerts (compact) - connecting since" 5
screen | grep -q '^┌─ ALERTS' || fail "no box while connecting"
tmux send-keys -t "$SESSION" q
wait_exit 0 3
expect_terminal_restored

start -c v.toml --rabbitmq-url "$url"
wait_screen "Monitoring: larkspire.alerts.evaluated" 10
sleep 1
signal_program INT
wait_exit 0 3

# A broker that refuses every address: the box is up meanwhile, and the start-up still fails
# with status 1 and the error chain, the box cleared and the terminal as it was.
closed_port=$(free_port_run 1)
rm -f "$WORK/stty"
AFTER_EXIT="stty -a >$WORK/stty" start -c v.toml \
  --rabbitmq-url "amqp://guest:guest@127.0.0.1:$closed_port/,amqp://guest:guest@127.0.0.1:$closed_port/"
wait_exit 1 15
expect_terminal_restored
screen | grep -qF "Error: Failed to create alert consumer" || fail "no error chain after a refused start"
screen | grep -q '^└' && fail "the box was left on the screen"
echo "unresponsive broker: ok"
