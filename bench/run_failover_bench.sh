#!/usr/bin/env bash
# Failover in a cluster: the time from stopping the node the monitor is on to the first alert
# it shows after that, while the sample feed publishes 20 alerts a second to another node.
# RUNS times (default 5) on one three-node cluster, the stopped node started again between
# runs; prints each run and the median beside the goal (2 s) and the bar (7 s: one reconnect
# delay plus the set-up). Also from the moment the monitor's connection was lost: a node's
# orderly stop takes a few seconds before it closes its connections, which no client can
# shorten.
#   bench/run_failover_bench.sh [RUNS]
# BENCH_RABBITMQ picks the version (default 4), BENCH_PORT the first port (default 5860).
# Builds the release preset, starts the cluster under build/broker-failover and stops it again
# whatever happens; the monitor's log is left in build/failover-vantorel.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-5}
port=${BENCH_PORT:-5860}
version=${BENCH_RABBITMQ:-4}
preset=${BENCH_PRESET:-release}

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${VANTOREL_JOBS:-2}" --target vantorel vantorel-feed >/dev/null
bin=$root/build/$preset/tui/vantorel
feed=$root/build/$preset/tools/vantorel-feed

dir="$root/build/broker-failover"
work=$(mktemp -d)
session="vantorel-failover-$$"
# With BENCH_KEEP, a tmux server that outlives the script (tmux -L vantorel-failover attach).
if [[ -n "${BENCH_KEEP:-}" ]]; then tmux_socket=(-L vantorel-failover); else export TMUX_TMPDIR=$work; tmux_socket=(); fi
feed_pid=
feed_stop() {
  [[ -n "$feed_pid" ]] || return 0
  kill "$feed_pid" 2>/dev/null || true
  wait "$feed_pid" 2>/dev/null || true
  feed_pid=
}
cleanup() {
  feed_stop
  [[ -n "${BENCH_KEEP:-}" ]] || tmux "${tmux_socket[@]}" kill-server 2>/dev/null || true
  cp "$work/vantorel.log" "$root/build/failover-vantorel.log" 2>/dev/null || true
  # BENCH_KEEP=1 leaves the cluster and the program running, to look at after a failed run.
  [[ -n "${BENCH_KEEP:-}" ]] || "$root/scripts/broker-cluster" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/broker-cluster" stop "$dir" 2>/dev/null || true
rm -rf "$dir"
echo "starting a cluster of three RabbitMQ $version nodes..." >&2
"$root/scripts/broker-cluster" start "$dir" "$port" 3 --rabbitmq "$version"
node_url() { echo "amqp://guest:guest@127.0.0.1:$((port + $1 - 1))/"; }

cat >"$work/v.toml" <<TOML
[agent]
[display]
# The footer counts the alerts kept: enough room that it counts every one of the runs.
max_alerts = 1000000
display_lines = 3
display_mode = "compact"
audio_alerts = false
update_interval_ms = 100
TOML
log=$work/vantorel.log
tmux "${tmux_socket[@]}" new-session -d -s "$session" -x 130 -y 40 \
  "VANTOREL_LOG_FILE=$log $bin -c $work/v.toml --rabbitmq-url $("$root/scripts/broker-cluster" urls "$dir"); sleep 600"
footer_count() {
  tmux "${tmux_socket[@]}" capture-pane -p -t "$session" | sed -n 's/.* \([0-9][0-9]*\) alerts (compact).*/\1/p' | tail -n 1
}
footer_above() { (($(footer_count) > $1)); }
# The node the monitor is connected to now, from its log.
current_node() {
  local last
  last=$(grep -oE "(Connected to RabbitMQ node|reconnected to RabbitMQ node) amqp://[^ ]*" "$log" | tail -n 1)
  local p=${last##*:}
  p=${p%%/*}
  echo $((p - port + 1))
}
wait_for() { # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}
consuming() { grep -q "Connected to RabbitMQ, consuming from" "$log" 2>/dev/null; }
wait_for 60 consuming || { echo "the monitor did not start consuming" >&2; exit 1; }

times=()
losses=()
for ((run = 1; run <= runs; run++)); do
  m=$(current_node)
  f=$((m % 3 + 1))
  # A steady stream to another node, restarted should it end.
  (while :; do "$feed" amqp --url "$(node_url "$f")" --rate 20 --loop --now samples/alerts.jsonl >/dev/null 2>&1 || sleep 0.2; done) &
  feed_pid=$!
  before=$(footer_count)
  wait_for 20 footer_above $((before + 20)) ||
    { echo "no alerts before run $run" >&2; exit 1; }
  lost_before=$(grep -c "Consumer error" "$log" || true)
  t0=$(date +%s.%N)
  "$root/scripts/broker-cluster" node-stop "$dir" "$m" >/dev/null 2>&1 &
  stopper=$!
  # Alerts may still arrive while the node shuts down: count from the moment the loss is seen.
  wait_for 30 bash -c "(( \$(grep -c 'Consumer error' $log) > $lost_before ))" ||
    { echo "run $run: the monitor never saw node $m go" >&2; exit 1; }
  t_loss=$(date +%s.%N)
  at_loss=$(footer_count)
  wait_for 30 footer_above "$at_loss" ||
    { echo "run $run: no alert after the failover" >&2; exit 1; }
  t1=$(date +%s.%N)
  took=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
  after_loss=$(python3 -c "print(f'{$t1 - $t_loss:.2f}')")
  times+=("$took")
  losses+=("$after_loss")
  echo "run $run: node $m stopped, alerts again after $took s, $after_loss s after the connection was lost (now on node $(current_node))"
  wait "$stopper" || true
  feed_stop
  "$root/scripts/broker-cluster" node-start "$dir" "$m" 2>/dev/null
done

python3 - "${times[*]}" "${losses[*]}" <<'PY'
import statistics, sys
for what, values in (("stop to first alert", sys.argv[1]), ("connection lost to first alert", sys.argv[2])):
    t = [float(x) for x in values.split()]
    median = statistics.median(t)
    print(f"failover, {what}: median {median:.2f} s of {len(t)} runs "
          f"(min {min(t):.2f}, max {max(t):.2f}); goal 2 s: {median / 2:.2f}x, bar 7 s: {median / 7:.2f}x")
PY
