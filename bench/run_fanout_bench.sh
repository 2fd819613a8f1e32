#!/usr/bin/env bash
# A desk's cost on the broker, queue pairs against one stream: N simulated monitors (the broker
# library's consumers, no terminal, each with a connection of its own) read the alerts exchange
# while one publisher sends RATE alerts a second for SECONDS; each mode and N on a fresh node.
# Prints, per row, the broker's CPU seconds and resident memory (its Erlang VM, read from /proc),
# the deliveries and their rate, and the publish-to-consumer latency p50/p99. Then, with
# --search, the largest N each mode sustains (every delivery made, p99 at most 50 ms), doubling N
# from the last N given, in shorter runs of SEARCH_SECONDS.
#   bench/run_fanout_bench.sh [--search] [N...]     (default N: 10 100)
# RATE (100), RUN_SECONDS (60), SEARCH_SECONDS (20), THREADS (the bench client's, 8),
# BENCH_PORT (5691) and VANTOREL_RABBITMQ (4) from the environment. Builds the release preset's bench; stops its node whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
search=false
sizes=()
for a in "$@"; do
  case "$a" in
  --search) search=true ;;
  *) sizes+=("$a") ;;
  esac
done
((${#sizes[@]})) || sizes=(10 100)
rate=${RATE:-100}
seconds=${RUN_SECONDS:-60}
search_seconds=${SEARCH_SECONDS:-20}
port=${BENCH_PORT:-5691}
version=${VANTOREL_RABBITMQ:-4}

cmake --preset release >/dev/null
cmake --build --preset release -j "${VANTOREL_JOBS:-2}" --target vantorel_fanout_bench >/dev/null
bench=build/release/bench/vantorel_fanout_bench
dir="$root/build/broker-fanout"
cleanup() { "$root/scripts/broker" stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# The node's Erlang VM: its process id, its CPU seconds so far and its resident memory (MB).
vm_pid() { "$root/scripts/broker" ctl "$dir" eval 'os:getpid().' | tr -dc '0-9'; }
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
rss_mb() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# One run on a fresh node: prints its row; returns 1 when the mode did not sustain it.
run() { # mode n seconds
  "$root/scripts/broker" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
  "$root/scripts/broker" start "$dir" "$port" --rabbitmq "$version" >/dev/null 2>&1
  local pid cpu0 out
  pid=$(vm_pid)
  sleep 2 # the node settles after its start
  cpu0=$(cpu_seconds "$pid")
  out=$("$bench" "amqp://guest:guest@127.0.0.1:$port/" "$1" "$2" "$rate" "$3" "${THREADS:-8}")
  local cpu1 rss
  cpu1=$(cpu_seconds "$pid")
  rss=$(rss_mb "$pid")
  local expected got per p50 p99
  expected=$(echo "$out" | field expected); got=$(echo "$out" | field deliveries)
  per=$(echo "$out" | field per_second); p50=$(echo "$out" | field p50_ms); p99=$(echo "$out" | field p99_ms)
  printf '| %s | %s | %ss | %.1f | %s | %s/%s | %s | %s | %s |\n' "$1" "$2" "$3" \
    "$(awk -v a="$cpu1" -v b="$cpu0" 'BEGIN { print a - b }')" "$rss" "$got" "$expected" "$per" "$p50" "$p99"
  # A run that ended in an error reports no deliveries: not sustained either.
  [[ -n "$got" && "$got" == "$expected" && -n "$p99" ]] && awk -v p="$p99" 'BEGIN { exit !(p <= 50) }'
}

echo "RabbitMQ $version, $rate alerts/s, $(nproc) cores"
printf '| mode | monitors | run | broker CPU s | broker RSS MB | deliveries | per s | p50 ms | p99 ms |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for n in "${sizes[@]}"; do
  for mode in queue stream; do
    run "$mode" "$n" "$seconds" || true
  done
done
if $search; then
  for mode in queue stream; do
    n=${sizes[-1]}
    best=0
    while run "$mode" "$n" "$search_seconds"; do
      best=$n
      n=$((n * 2))
    done
    echo "$mode: sustains $best monitors (p99 <= 50 ms, every delivery made); $n did not"
  done
fi
