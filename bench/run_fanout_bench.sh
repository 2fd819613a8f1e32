#!/usr/bin/env bash
# A desk's cost on the broker, queue pairs against one stream: N simulated monitors (the broker
# library's consumers, no terminal, each with a connection of its own) read the alerts exchange
# while one publisher sends RATE alerts a second for SECONDS; each mode and N on a fresh node.
# Prints, per row, the broker's CPU seconds and resident memory (its Erlang VM, read from /proc),
# the deliveries and their rate, and the publish-to-consumer latency p50/p99. Then, with
# --search, the largest N each mode sustains (every delivery made, p99 at most 50 ms), doubling N
# from the last N given and then halving the gap twice, in shorter runs of SEARCH_SECONDS.
#   bench/run_fanout_bench.sh [--search] [N...]     (default N: 10 100)
# With --cluster, the same on a three-node cluster, for each RabbitMQ version of CLUSTER_VERSIONS:
# the monitors are given the three addresses in shuffled order (the publisher and the stream's
# declaration take the first node), and each row prints per node the monitors' connections, the
# queues (classic queues live on one node; the stream has a member on each) and the broker's CPU
# seconds and memory, the largest node's share of the connections and of the CPU (the nodes share
# this machine's cores), and the latency. The stream runs at each N with the readers' prefetch
# (the credit each gives) of STREAM_PREFETCHES; --search then doubles N from the last N given.
#   bench/run_fanout_bench.sh --cluster [--search] [N...]     (default N: 30 300)
# Every node's open-file limit is checked before the runs: a stream reader holds a file of the
# stream's log beside its connection, and a stream row whose readers need more than a node has
# is marked.
# RATE (100), RUN_SECONDS (60), SEARCH_SECONDS (20), THREADS (the bench client's, 8),
# BENCH_PORT (5691), VANTOREL_RABBITMQ (4) from the environment (SEARCH_ONLY=1: the search
# alone, without the rows of the N given); for --cluster, CLUSTER_VERSIONS
# (the versions this machine runs, `scripts/broker versions`), BENCH_CLUSTER_PORT3 (5694) and
# BENCH_CLUSTER_PORT4 (5697: each cluster takes three ports from there) and STREAM_PREFETCHES
# ("10 100 500"). Builds the release preset's bench; stops its nodes whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
search=false
cluster=false
sizes=()
for a in "$@"; do
  case "$a" in
  --search) search=true ;;
  --cluster) cluster=true ;;
  *) sizes+=("$a") ;;
  esac
done
if $cluster; then
  ((${#sizes[@]})) || sizes=(30 300)
else
  ((${#sizes[@]})) || sizes=(10 100)
fi
rate=${RATE:-100}
seconds=${RUN_SECONDS:-60}
search_seconds=${SEARCH_SECONDS:-20}
port=${BENCH_PORT:-5691}
version=${VANTOREL_RABBITMQ:-4}

cmake --preset release >/dev/null
cmake --build --preset release -j "${VANTOREL_JOBS:-2}" --target vantorel_fanout_bench >/dev/null
bench=build/release/bench/vantorel_fanout_bench
dir="$root/build/broker-fanout"
cluster_dir=
cleanup() {
  "$root/scripts/broker" stop "$dir" >/dev/null 2>&1 || true
  [[ -z "$cluster_dir" ]] || "$root/scripts/broker-cluster" stop "$cluster_dir" >/dev/null 2>&1 || true
}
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
  local nofile note=""
  nofile=$(cat "$dir/nofile" 2>/dev/null || echo 0)
  if [[ "$1" == stream ]] && ! { [[ "$nofile" =~ ^[0-9]+$ ]] && ((2 * $2 + 100 <= nofile)); }; then
    note=" (node open-file limit $nofile)"
  fi
  out=$("$bench" "amqp://guest:guest@127.0.0.1:$port/" "$1" "$2" "$rate" "$3" "${THREADS:-8}" | grep -v '^ready$')
  local cpu1 rss
  cpu1=$(cpu_seconds "$pid")
  rss=$(rss_mb "$pid")
  local expected got per p50 p99
  expected=$(echo "$out" | field expected); got=$(echo "$out" | field deliveries)
  per=$(echo "$out" | field per_second); p50=$(echo "$out" | field p50_ms); p99=$(echo "$out" | field p99_ms)
  printf '| %s | %s | %ss | %.1f | %s | %s/%s%s | %s | %s | %s |\n' "$1" "$2" "$3" \
    "$(awk -v a="$cpu1" -v b="$cpu0" 'BEGIN { print a - b }')" "$rss" "$got" "$expected" "$note" "$per" "$p50" "$p99"
  # A run that ended in an error reports no deliveries: not sustained either.
  [[ -n "$got" && "$got" == "$expected" && -n "$p99" ]] && awk -v p="$p99" 'BEGIN { exit !(p <= 50) }'
}

# The largest N that a run sustains, from the last N given: doubled until a run fails, then
# two halvings of the gap (to a multiple of 50). Sets best (0: not even the first) and failed.
search_largest() { # run-function mode [prefetch]
  local fn=$1 mode=$2 extra=("${@:3}") n=${sizes[-1]} mid step
  best=0
  while "$fn" "$mode" "$n" "$search_seconds" ${extra[@]+"${extra[@]}"}; do
    best=$n
    n=$((n * 2))
  done
  failed=$n
  ((best > 0)) || return 0
  for step in 1 2; do
    mid=$(((best + failed) / 2 / 50 * 50))
    ((mid > best && mid < failed)) || break
    if "$fn" "$mode" "$mid" "$search_seconds" ${extra[@]+"${extra[@]}"}; then best=$mid; else failed=$mid; fi
  done
}

# --- a three-node cluster ---

# Node I of the cluster: its Erlang VM's process id.
node_pid() { "$root/scripts/broker" ctl "$cluster_dir/node$1" eval 'os:getpid().' | tr -dc '0-9'; }
# The node (1 to 3) that each process id read on standard input names (<vantorel-PORT@...>).
node_of() { sed -n 's/^<vantorel-\([0-9]*\)@.*/\1/p' | awk -v first="$cluster_port" '{ print $1 - first + 1 }'; }
# "a/b/c": how many of the node numbers read on standard input are 1, 2 and 3.
per_node() { awk '{ n[$1]++ } END { printf "%d/%d/%d", n[1], n[2], n[3] }'; }
# The largest of "a/b/c" as a share of their sum, in per cent.
largest_share() { tr / '\n' | awk '{ s += $1; if ($1 > m) m = $1 } END { if (s > 0) printf "%.0f %%", 100 * m / s; else print "-" }'; }

# One run on the cluster, in a virtual host of its own: prints its row; returns 1 when the mode
# did not sustain it.
cluster_run() { # mode n seconds prefetch
  local mode=$1 n=$2 secs=$3 prefetch=$4 vhost="bench-$RANDOM$RANDOM" i
  local ctl=("$root/scripts/broker" ctl "$cluster_dir/node1")
  "${ctl[@]}" add_vhost "$vhost" >/dev/null
  "${ctl[@]}" set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
  local urls=()
  for ((i = 0; i < 3; i++)); do urls+=("amqp://guest:guest@127.0.0.1:$((cluster_port + i))/$vhost"); done
  local pids=() cpu0=()
  for i in 1 2 3; do
    pids+=("$(node_pid "$i")")
    cpu0+=("$(cpu_seconds "${pids[-1]}")")
  done
  local out
  out=$(mktemp)
  "$bench" "$(IFS=,; echo "${urls[*]}")" "$mode" "$n" "$rate" "$secs" "${THREADS:-8}" "$prefetch" shuffled >"$out" 2>&1 &
  local run=$! deadline=$((SECONDS + 300))
  until grep -q '^ready$' "$out"; do
    if ! kill -0 "$run" 2>/dev/null || ((SECONDS >= deadline)); then
      kill "$run" 2>/dev/null || true
      printf '| %s | %s | %s | - | - | - | - | - | failed: %s | - | - |\n' "$mode" "$prefetch" "$n" "$(tail -n 1 "$out")"
      rm -f "$out"
      "${ctl[@]}" delete_vhost "$vhost" >/dev/null 2>&1 || true
      return 1
    fi
    sleep 0.5
  done
  # While the alerts flow: where the monitors' connections and queues are.
  local connections queues
  # The publisher's connection, on node 1 once it has started, is left out.
  connections=$("${ctl[@]}" list_connections vhost pid | awk -v v="$vhost" '$1 == v { print $2 }' | node_of |
    sort | uniq -c |
    awk -v n="$n" '{ k[$2] = $1; s += $1 } END { if (s > n) k[1]--; printf "%d/%d/%d", k[1], k[2], k[3] }')
  if [[ "$mode" == queue ]]; then
    queues=$("${ctl[@]}" list_queues -p "$vhost" name pid | awk '$1 ~ /\.bench-[0-9]+$/ { print $2 }' | node_of | per_node)
  else
    queues="stream on $("${ctl[@]}" list_queues -p "$vhost" name members | grep -o '@' | wc -l) nodes"
  fi
  wait "$run" || true
  local cpu=() rss=()
  for i in 0 1 2; do
    cpu+=("$(awk -v a="$(cpu_seconds "${pids[i]}")" -v b="${cpu0[i]}" 'BEGIN { printf "%.0f", a - b }')")
    rss+=("$(rss_mb "${pids[i]}")")
  done
  local cpus="${cpu[0]}/${cpu[1]}/${cpu[2]}" expected got p50 p99
  expected=$(field expected <"$out"); got=$(field deliveries <"$out")
  p50=$(field p50_ms <"$out"); p99=$(field p99_ms <"$out")
  local note=""
  if [[ "$mode" == stream ]] && ((2 * n + 100 > min_nofile)); then note=" (over the open-file limit)"; fi
  printf '| %s | %s | %s | %s | %s | %s (%s) | %s | %s/%s/%s | %s of %s%s | %s | %s |\n' \
    "$mode" "$prefetch" "$n" "$connections" "$queues" "$cpus" \
    "$(tr / '\n' <<<"$cpus" | awk '{ s += $1 } END { print s }')" \
    "$(largest_share <<<"$connections") / $(largest_share <<<"$cpus")" \
    "${rss[0]}" "${rss[1]}" "${rss[2]}" "${got:-0}" "${expected:-?}" "$note" "${p50:--}" "${p99:--}"
  rm -f "$out"
  "${ctl[@]}" delete_vhost "$vhost" >/dev/null 2>&1 || true
  [[ -n "$got" && "$got" == "$expected" && -n "$p99" ]] && awk -v p="$p99" 'BEGIN { exit !(p <= 50) }'
}

if $cluster; then
  seconds=${RUN_SECONDS:-60}
  for version in ${CLUSTER_VERSIONS:-$("$root/scripts/broker" versions)}; do
    if [[ "$version" == 3 ]]; then cluster_port=${BENCH_CLUSTER_PORT3:-5694}; else cluster_port=${BENCH_CLUSTER_PORT4:-5697}; fi
    cluster_dir="$root/build/broker-fanout-cluster$version"
    "$root/scripts/broker-cluster" stop "$cluster_dir" >/dev/null 2>&1 || true
    rm -rf "$cluster_dir"
    "$root/scripts/broker-cluster" start "$cluster_dir" "$cluster_port" 3 --rabbitmq "$version" >/dev/null 2>&1 ||
      { echo "the RabbitMQ $version cluster did not start" >&2; exit 1; }
    limits=()
    for i in 1 2 3; do limits+=("$(cat "$cluster_dir/node$i/nofile" 2>/dev/null || echo '?')"); done
    min_nofile=$(printf '%s\n' "${limits[@]}" | sort -n | head -n 1)
    [[ "$min_nofile" =~ ^[0-9]+$ ]] || { echo "the nodes' open-file limits are unknown: ${limits[*]}" >&2; exit 1; }
    echo
    echo "RabbitMQ $version, three nodes on one machine, $rate alerts/s, $(nproc) cores (load $(cut -d' ' -f1-3 /proc/loadavg)); open files per node: ${limits[*]}"
    echo "(n1/n2/n3: the three nodes; share: the largest node's part of the connections / of the CPU)"
    printf '| mode | prefetch | monitors | connections | queues | broker CPU s (total) | largest share | memory MB | deliveries | p50 ms | p99 ms |\n'
    printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
    for n in "${sizes[@]}"; do
      [[ -z "${SEARCH_ONLY:-}" ]] || break
      cluster_run queue "$n" "$seconds" 10 || true
      for prefetch in ${STREAM_PREFETCHES:-10 100 500}; do
        cluster_run stream "$n" "$seconds" "$prefetch" || true
      done
    done
    if $search; then
      for mode in queue stream; do
        search_largest cluster_run "$mode" 10
        echo "$mode on three nodes (RabbitMQ $version): sustains $best monitors (p99 <= 50 ms, every delivery made); $failed did not"
      done
    fi
    "$root/scripts/broker-cluster" stop "$cluster_dir" >/dev/null 2>&1 || true
    cluster_dir=
  done
  exit 0
fi

echo "RabbitMQ $version, $rate alerts/s, $(nproc) cores"
printf '| mode | monitors | run | broker CPU s | broker RSS MB | deliveries | per s | p50 ms | p99 ms |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for n in "${sizes[@]}"; do
  [[ -z "${SEARCH_ONLY:-}" ]] || break
  for mode in queue stream; do
    run "$mode" "$n" "$seconds" || true
  done
done
if $search; then
  for mode in queue stream; do
    search_largest run "$mode"
    echo "$mode: sustains $best monitors (p99 <= 50 ms, every delivery made); $failed did not"
  done
fi
