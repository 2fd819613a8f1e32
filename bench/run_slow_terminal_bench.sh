#!/usr/bin/env bash
# A slow terminal (a remote session over SSH or a VPN): the program runs on a pseudo-terminal
# whose output drains at RATE bytes a second; N alerts are published in one burst. Prints how
# many the queue's 5 s message TTL moved to the dead-letter queue before the program took them
# (none may), how long the queue took to drain, and the time from the burst's last publish until
# the terminal showed the footer counting every alert.
#   bench/run_slow_terminal_bench.sh [N:RATE ...]      default: 2000:200k 20000:1m
# Needs pv and util-linux's script. VANTOREL_BIN names another program binary to measure;
# BENCH_JOURNAL=1 runs it with --journal and counts the journal's lines.
# Builds the release preset, starts a node under
# build/broker-slowterm on BENCH_PORT (default 5691) and stops it again whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cases=("${@:-2000:200k 20000:1m}")
read -r -a cases <<<"${cases[*]}"
port=${BENCH_PORT:-5691}
preset=${BENCH_PRESET:-release}
command -v pv >/dev/null || { echo "needs pv (apt-get install pv)" >&2; exit 1; }
command -v script >/dev/null || { echo "needs script (util-linux)" >&2; exit 1; }

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${VANTOREL_JOBS:-2}" --target vantorel vantorel-feed >/dev/null
# VANTOREL_BIN measures another build of the program (an older one, say) with this feed.
bin=${VANTOREL_BIN:-$root/build/$preset/tui/vantorel}
feed=$root/build/$preset/tools/vantorel-feed

dir="$root/build/broker-slowterm"
work=$(mktemp -d)
cleanup() {
  pkill -f "^$bin -c $work/" 2>/dev/null || true
  "$root/scripts/broker" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
./scripts/broker stop "$dir" 2>/dev/null || true
rm -rf "$dir"
./scripts/broker start "$dir" "$port" 2>/dev/null
url="amqp://guest:guest@127.0.0.1:$port/"
q=larkspire.alerts.evaluated.vantorel-terminal
ctl() { "$root/scripts/broker" ctl "$dir" "$@"; }
queue_messages() { ctl list_queues name messages 2>/dev/null | awk -v q="$1" '$1 == q { print $2 }'; }
tr -d '\n' <bench/data/alert.json >"$work/alert.jsonl"
echo >>"$work/alert.jsonl"

# Reads the terminal's output as it drains and writes the wall-clock time at which a footer
# first counted WANT alerts.
cat >"$work/watch.py" <<'PY'
import re, sys, time
want, out = sys.argv[1].encode(), sys.argv[2]
footer = re.compile(rb" (\d+) alerts \((?:compact|standard)\)")
tail = b""
stream = sys.stdin.buffer.raw
while True:
    chunk = stream.read(65536)
    if not chunk:
        break
    text = tail + chunk
    if any(m.group(1) == want for m in footer.finditer(text)):
        open(out, "w").write("%.3f\n" % time.time())
        while stream.read(65536):
            pass
        break
    tail = text[-64:]
PY

printf '| N | terminal rate | expired | queue drained in s | last publish to footer showing all, s | journal lines |\n'
printf '|---|---|---|---|---|---|\n'
for c in "${cases[@]}"; do
  n=${c%%:*}
  rate=${c#*:}
  conf="$work/c-$n.toml"
  printf '[agent]\n[display]\ndisplay_lines = 10\ndisplay_mode = "standard"\naudio_alerts = false\nmax_alerts = %s\n' "$n" >"$conf"
  rm -f "$work/shown"
  ctl delete_queue "$q" >/dev/null 2>&1 || true
  ctl delete_queue "$q.dlq" >/dev/null 2>&1 || true
  journal=()
  [[ "${BENCH_JOURNAL:-0}" == 1 ]] && journal=(--journal "$work/journal-$n.jsonl")
  (script -qfec "$bin -c $conf --rabbitmq-url $url ${journal[*]}" /dev/null </dev/null | pv -q -L "$rate" |
    python3 "$work/watch.py" "$n" "$work/shown") &
  pipeline=$!
  for _ in $(seq 100); do [[ "$(queue_messages "$q")" == 0 ]] && break; sleep 0.3; done
  sleep 1
  t0=$(date +%s.%N)
  "$feed" amqp --url "$url" --rate 0 --count "$n" "$work/alert.jsonl" >/dev/null 2>&1
  t_published=$(date +%s.%N)
  for _ in $(seq 1200); do [[ "$(queue_messages "$q")" == 0 ]] && break; sleep 0.1; done
  t_drained=$(date +%s.%N)
  # Read before waiting for the screen: dead letters expire after 60 s.
  sleep 1
  expired=$(queue_messages "$q.dlq")
  for _ in $(seq 1200); do [[ -s "$work/shown" ]] && break; sleep 0.1; done
  shown="never"
  [[ -s "$work/shown" ]] && shown=$(awk -v a="$t_published" -v b="$(cat "$work/shown")" 'BEGIN { printf "%.1f", b - a }')
  pkill -INT -f "^$bin -c $conf" 2>/dev/null || true
  wait "$pipeline" 2>/dev/null || true
  lines=-
  [[ "${BENCH_JOURNAL:-0}" == 1 ]] && lines=$(wc -l <"$work/journal-$n.jsonl")
  printf '| %s | %s/s | %s | %s | %s | %s |\n' "$n" "$rate" "${expired:-?}" \
    "$(awk -v a="$t0" -v b="$t_drained" 'BEGIN { printf "%.1f", b - a }')" "$shown" "$lines"
done
