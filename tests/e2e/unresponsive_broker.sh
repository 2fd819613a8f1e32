#!/usr/bin/env bash
# A broker that accepts the connection and then says nothing: the box and its footer are up at
# once, saying "connecting since", and q or an interrupt ends the program at once, without
# waiting for any network time-out, with the terminal as it was.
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
echo "unresponsive broker: ok"
