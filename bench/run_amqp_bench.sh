#!/usr/bin/env bash
# Drains N pre-published 1.3 KB alerts through RabbitMQPool::consume (prefetch 10, one ack per
# message) and, in the same run on the same private broker, through the bare synchronous
# rabbitmq-c loop; prints both and the ratios of rate and consumer CPU per message. The library
# runs on a one-thread io_context, the program's shape.
#   bench/run_amqp_bench.sh [N=50000] [RUNS=3]
# Builds the release preset's two targets, starts a node under build/broker-bench on
# BENCH_PORT (default 5681) and stops it again whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
n=${1:-50000}
runs=${2:-3}
port=${BENCH_PORT:-5681}

cmake --preset release >/dev/null
cmake --build --preset release -j "${VANTOREL_JOBS:-2}" --target larkspire_amqp_bare larkspire_amqp_consume_bench >/dev/null
bare=build/release/bench/larkspire_amqp_bare
lib=build/release/bench/larkspire_amqp_consume_bench

dir="$root/build/broker-bench"
rows=$(mktemp)
cleanup() { "$root/scripts/broker" stop "$dir" || true; rm -f "$rows"; }
trap cleanup EXIT
./scripts/broker stop "$dir" || true
./scripts/broker start "$dir" "$port"
export AMQP_PORT=$port

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
printf '| run | bare msg/s | library msg/s | rate ratio | bare CPU us/msg | library CPU us/msg | CPU ratio |\n'
printf '|---|---|---|---|---|---|---|\n'
for run in $(seq 1 "$runs"); do
  "$bare" fill "$n" bench/data/alert.json
  b=$("$bare" drain "$n")
  "$bare" fill "$n" bench/data/alert.json
  l=$("$lib" "$n" 2>/dev/null)
  br=$(echo "$b" | field rate); bc=$(echo "$b" | field cpu)
  lr=$(echo "$l" | field rate); lc=$(echo "$l" | field cpu)
  awk -v run="$run" -v n="$n" -v br="$br" -v bc="$bc" -v lr="$lr" -v lc="$lc" 'BEGIN {
    bu = bc / n * 1e6; lu = lc / n * 1e6
    printf "| %d | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f |\n", run, br, lr, lr / br, bu, lu, lu / bu }' |
    tee -a "$rows"
done
# Each ratio is taken within one run (both loops on the same broker, one after the other); the
# medians over the runs damp the load bursts of a shared machine.
awk -F'|' '$2 + 0 > 0 { r[++n] = $5; c[n] = $8 }
  function median(a, n,   i, j, x) {
    for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END { printf "| median | | | %.2f | | | %.2f |\n", median(r, n), median(c, n) }' "$rows"
