#!/usr/bin/env bash
# WebSocket drain: the blast server of the perf kit pushes N alert messages as fast as the client
# takes them; the program (stdin on a tmux pseudo-terminal, the box written to /dev/null) drains
# them, rendering every alert, beside the kit's bare Beast client (synchronous, a simdjson DOM
# parse of each frame: the native anchor) and its Node and Python clients, which only parse.
# Prints frames per second and CPU microseconds per frame for each, then the program's ratio to
# Node's and to Beast's client: the median of the runs' ratios and their range. Loopback only.
# Usage: bench/run_ws_bench.sh [N=100000] [RUNS=3]
# `taskset -c 0-1 bench/run_ws_bench.sh ...` pins every client and server to two cores.
#   VANTOREL_BIN  the binary (default build/release/tui/vantorel: build the release preset first)
#   PERF_DIR      the perf kit (default ../shared/perf beside the repository)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-100000}
RUNS=${2:-3}
BIN=${VANTOREL_BIN:-$ROOT/build/release/tui/vantorel}
PERF_DIR=${PERF_DIR:-$ROOT/../shared/perf}
[[ -x "$BIN" ]] || { echo "no binary at $BIN (cmake --preset release && cmake --build --preset release -j2 --target vantorel)" >&2; exit 1; }
for tool in node npm tmux; do command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 1; }; done
# The first python3 on PATH that has python3-websockets.
PY=""
for p in $(which -a python3); do
  if "$p" -c 'import websockets' 2>/dev/null; then PY=$p; break; fi
done
[[ -n "$PY" ]] || { echo "needs python3-websockets (scripts/setup)" >&2; exit 1; }

WORK=$(mktemp -d)
SESSION="vantorel-bench-$$"
SPID=
cleanup() {
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  [[ -n "$SPID" ]] && kill "$SPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cp "$PERF_DIR"/{ws_server.py,ws_client.py,ws_client.js,ws_client_beast.cpp,ws_alert_frame.json,package.json,package-lock.json} "$WORK/"
(cd "$WORK" && npm ci --no-audit --no-fund >/dev/null 2>&1) || { echo "npm ci failed in $WORK" >&2; exit 1; }
# The bare Beast client, built as the kit's Makefile builds it.
g++ -O2 -Wall -Wextra -std=c++17 -DNDEBUG -o "$WORK/ws_client_beast" "$WORK/ws_client_beast.cpp" \
  -lsimdjson -lpthread || { echo "the Beast client did not build" >&2; exit 1; }

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_server() {
  PORT=$(free_port)
  (cd "$WORK" && exec "$PY" ws_server.py "$PORT" "$N" ws_alert_frame.json --blast) >"$WORK/server.log" 2>&1 &
  SPID=$!
  for _ in $(seq 1 100); do grep -q ready "$WORK/server.log" && return; sleep 0.1; done
  echo "the blast server did not start" >&2; exit 1
}

stop_server() {
  for _ in $(seq 1 100); do kill -0 "$SPID" 2>/dev/null || break; sleep 0.1; done
  kill "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
  SPID=
}

# The program: from the connected line of its log to the moment it falls idle after the server's
# close frame (all frames read, every alert rendered).
run_program() {
  # A log of the run's own, apart from any other program's on the machine.
  local log=$WORK/vantorel.log
  touch "$log"
  local from=$(($(wc -l <"$log") + 1))
  cat >"$WORK/bench.toml" <<TOML
[agent]
[display]
display_lines = 20
display_mode = "compact"
audio_alerts = false
update_interval_ms = 1000
TOML
  tmux new-session -d -s "$SESSION" -x 130 -y 50 \
    "VANTOREL_LOG_FILE=$log $(printf '%q ' "$BIN" -c "$WORK/bench.toml" --websocket-url "ws://127.0.0.1:$PORT/") >/dev/null; sleep 600"
  local pid=""
  for _ in $(seq 1 100); do
    pid=$(pgrep -f -n "^$BIN -c $WORK/bench.toml" || true)
    [[ -n "$pid" ]] && break
    sleep 0.05
  done
  [[ -n "$pid" ]] || { echo "the program did not start" >&2; exit 1; }
  # Watches the log and the process every 5 ms: the start is the connected line's own timestamp
  # (the log reaches the file later), the end the last moment any thread of the program was on a
  # CPU (the scheduler's nanosecond run times), once the server's close frame is logged and the
  # program has stayed idle for 300 ms (the render timer ticks once a second and costs little).
  # The CPU time is what the process has used in all, threads that have ended included, its
  # start-up too (a few ms: it connects at once, before this watch can begin).
  local timing
  timing=$(python3 - "$pid" "$log" "$from" <<'PY'
import datetime, glob, os, re, sys, time
pid, log, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
def ran():
    total = 0
    for t in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try: total += int(open(t).read().split()[0])
        except (OSError, ValueError, IndexError): pass
    return total
def stamp(line):
    t = re.search(r"\d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)", line).group(0)
    return datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()
f = open(log, errors="replace")
for _ in range(first - 1): f.readline()
start = None
closed = False
last_ran, last_change = ran(), time.time()
deadline = time.time() + 300
while time.time() < deadline:
    for line in f.readlines():
        if start is None and "WebSocket connected" in line:
            start = stamp(line)
        elif start is not None and "received Close frame from server" in line:
            closed = True
    now_ran, now = ran(), time.time()
    if now_ran != last_ran:
        last_ran, last_change = now_ran, now
    if closed and now - last_change > 0.3:
        stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
        hwm = next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM"))
        print(f"start={start} end={last_change} cpu={cpu:.3f} rss={int(hwm) / 1024:.1f}")
        sys.exit(0)
    time.sleep(0.005)
sys.exit("the program never connected" if start is None else "the program never received the close frame")
PY
) || exit 1
  local start end cpu
  start=$(field start "$timing"); end=$(field end "$timing"); cpu=$(field cpu "$timing")
  rss=$(field rss "$timing")
  tmux send-keys -t "$SESSION" q
  sleep 0.5
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  python3 -c "n=$N; secs=$end-$start; print(f'count={n} secs={secs:.3f} rate={n/secs:.0f}/s cpu=$cpu rss=$rss')"
}

printf '%-5s %-36s %12s %18s %14s\n' "run" "client (blast server)" "frames/s" "CPU us/frame" "peak RSS MiB"
node_ratios=()
beast_ratios=()
for ((run = 1; run <= RUNS; run++)); do
  for client in vantorel beast node python; do
    start_server
    case $client in
      vantorel) out=$(run_program) ;;
      beast) out=$(cd "$WORK" && timeout 330 ./ws_client_beast "$PORT" "$N") ;;
      node) out=$(cd "$WORK" && timeout 330 node ws_client.js "ws://127.0.0.1:$PORT/" "$N") ;;
      python) out=$(cd "$WORK" && timeout 330 "$PY" ws_client.py "ws://127.0.0.1:$PORT/" "$N") ;;
    esac
    stop_server
    label=$client
    [[ $client == vantorel ]] && label="vantorel (parse + render to /dev/null)" && program_rate=$(field rate "$out")
    [[ $client == beast ]] && label="Beast + simdjson DOM (parse only)" && beast_rate=$(field rate "$out")
    [[ $client == node ]] && label="Node ws (parse only)" && node_rate=$(field rate "$out")
    [[ $client == python ]] && label="python3-websockets (parse only)"
    printf '%-5s %-36s %12s %18s %14s\n' "$run" "$label" "$(field rate "$out")" \
      "$(awk -v c="$(field cpu "$out")" -v n="$N" 'BEGIN{printf "%.2f", c * 1e6 / n}')" "$(field rss "$out")"
  done
  node_ratios+=("$(awk -v p="$program_rate" -v n="$node_rate" 'BEGIN { printf "%.2f", p / n }')")
  beast_ratios+=("$(awk -v p="$program_rate" -v n="$beast_rate" 'BEGIN { printf "%.2f", p / n }')")
done
# The ratio to each client within each run, then the median over the runs and their range: the
# host's load moves every client's rate by a third from one minute to the next.
summary() {
  printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 }
    END { printf "%s (%s-%s)", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2, a[1], a[NR] }'
}
printf 'program / Node, per run: %s; median (range): %s\n' "${node_ratios[*]}" "$(summary "${node_ratios[@]}")"
printf 'program / Beast, per run: %s; median (range): %s\n' "${beast_ratios[*]}" "$(summary "${beast_ratios[@]}")"
