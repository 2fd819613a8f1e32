#!/usr/bin/env bash
# A broker that accepts the connection and then says nothing: an interrupt still ends the
# program at once, without waiting for any network time-out.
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
start -c v.toml --rabbitmq-url "amqp://guest:guest@127.0.0.1:$(cat "$port_file")/"
wait_screen "Monitoring: larkspire.alerts.evaluated" 10
sleep 1
signal_program INT
wait_exit 0 3
echo "unresponsive broker: ok"
