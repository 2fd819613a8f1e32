#!/usr/bin/env bash
# The whole program on the broker path: N alerts are published into its queue (the program held
# stopped meanwhile), then it drains them with standard input on a pseudo-terminal and the box
# written to /dev/null (so no terminal emulator is measured). Prints its drain rate, its CPU time
# per alert (parse, row, full redraw, ack) and its peak RSS beside the bare synchronous
# rabbitmq-c loop draining N pre-published copies on the same broker in the same run; each size
# BENCH_RUNS times (default 3), the runs of the sizes interleaved, then per size the median of
# the runs' ratios with their range.
#   bench/run_program_bench.sh [--stream] [N=10000 ...]     e.g. bench/run_program_bench.sh 10000 100000
# Both time themselves alike: the bare loop from its first delivery to its last acknowledgement,
# the program from its first delivery taken to its last acknowledgement, as it logs when its
# session ends (a program that does not log it is timed from outside: from its release to the
# moment the queue is seen empty, polled every 10 ms). CPU is the scheduler's run time of every
# thread of the program, in nanoseconds, over the drain.
# `taskset -c 0-1 bench/run_program_bench.sh ...` pins everything it starts (the broker too) to
# two cores.
# --stream measures the stream road instead: the program reads the desk's stream (--stream), the
# bare loop a stream of its own from its first message; a stream has no ready count to poll, so
# the program's drain ends when its threads have used no CPU for half a second.
# BENCH_TMUX=1 adds, for the record, a row per N with the box drawn in a detached tmux session
# (the terminal emulator then takes part; only the rate is compared).
# BENCH_PERF=1 samples each drain of the program with perf (cpu-clock, every thread) and prints
# where its CPU went, by library and function.
# BENCH_STRACE=1 traces each drain of the program with strace -f (every thread) and prints,
# under the table, its system calls per alert that wait or wake (futex, eventfd, poll, epoll)
# and that move bytes; the trace slows the program, so its rows then say nothing of speed.
# Builds the release preset, starts a node under build/broker-progbench on BENCH_PORT (default
# 5682) and stops it again whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
stream=false
if [[ "${1:-}" == --stream ]]; then
  stream=true
  shift
fi
sizes=("${@:-10000}")
runs=${BENCH_RUNS:-3}
order=()
for ((r = 1; r <= runs; r++)); do order+=("${sizes[@]}"); done
port=${BENCH_PORT:-5682}
preset=${BENCH_PRESET:-release}

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${VANTOREL_JOBS:-2}" --target vantorel vantorel-feed larkspire_amqp_bare >/dev/null
bin=${VANTOREL_BIN:-$root/build/$preset/tui/vantorel} # another build of the program, to compare
feed=$root/build/$preset/tools/vantorel-feed
bare=$root/build/$preset/bench/larkspire_amqp_bare

dir="$root/build/broker-progbench"
work=$(mktemp -d)
prog_pid=
cleanup() {
  [[ -n "$prog_pid" ]] && kill "$prog_pid" 2>/dev/null
  tmux kill-session -t "vantorel-bench-$$" 2>/dev/null || true
  "$root/scripts/broker" stop "$dir" || true
  rm -rf "$work"
}
trap cleanup EXIT
./scripts/broker stop "$dir" 2>/dev/null || true
./scripts/broker start "$dir" "$port"
url="amqp://guest:guest@127.0.0.1:$port/"
export AMQP_PORT=$port
q=larkspire.alerts.evaluated.vantorel-terminal
road=()
if $stream; then
  q=larkspire.alerts.evaluated.stream
  road=(--stream)
fi
tr -d '\n' <bench/data/alert.json >"$work/alert.jsonl"
echo >>"$work/alert.jsonl"
cat >"$work/bench.toml" <<TOML
[agent]
[display]
display_lines = 10
display_mode = "compact"
audio_alerts = false
TOML

ctl() { "$root/scripts/broker" ctl "$dir" "$@"; }
# The run time of every thread of the process, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
# The program's own log, apart from any other program's on the machine.
log="$work/vantorel.log"
touch "$log"
# The time the process's threads last ran, once they have used no CPU (at most 0.2 ms in each
# 2 ms) for half a second after running; read from schedstat in nanoseconds every 2 ms.
wait_idle() {
  python3 - "$1" <<'PY'
import glob, sys, time
def cpu():
    total = 0
    for f in glob.glob(f"/proc/{sys.argv[1]}/task/*/schedstat"):
        try:
            total += int(open(f).read().split()[0])
        except (OSError, ValueError):
            pass
    return total
last, busy, ran = cpu(), time.time(), False
give_up = busy + 600
while time.time() < give_up and (not ran or time.time() - busy < 0.5):
    time.sleep(0.002)
    now = cpu()
    if now - last > 200_000:
        busy, ran = time.time(), True
    last = now
print(f"{busy:.6f}")
PY
}
queue_field() { ctl list_queues name "$2" | awk -v q="$1" '$1 == q { print $2 }'; }

echo "Road: $($stream && echo "the desk's stream" || echo "the monitor's queue")"
printf '| N | box | bare msg/s | program msg/s | rate ratio | bare CPU us/msg | program CPU us/msg | CPU ratio | program peak RSS MiB | expired |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
modes=(null)
[[ "${BENCH_TMUX:-0}" == 1 ]] && modes+=(tmux)
session="vantorel-bench-$$"
for n in "${order[@]}"; do
  for mode in "${modes[@]}"; do
  if $stream; then
    "$bare" fill-stream "$n" bench/data/alert.json
    sleep 1 # the stream's last copies written before the drain starts
    b=$("$bare" drain-stream "$n")
    # Each run declares the program's stream anew, so that it starts with nothing to read.
    ctl delete_queue "$q" >/dev/null 2>&1 || true
  else
    "$bare" fill "$n" bench/data/alert.json
    b=$("$bare" drain "$n")
  fi
  br=$(echo "$b" | sed -n 's/.*rate=\([0-9.]*\).*/\1/p')
  bc=$(echo "$b" | sed -n 's/.*cpu=\([0-9.]*\).*/\1/p')

  log_mark=$(($(wc -l <"$log") + 1))
  if [[ "$mode" == tmux ]]; then
    tmux new-session -d -s "$session" -x 110 -y 40 "VANTOREL_LOG_FILE=$log $bin -c $work/bench.toml --rabbitmq-url $url ${road[*]}; sleep 600"
  else
    VANTOREL_LOG_FILE=$log script -qfec "$bin -c $work/bench.toml --rabbitmq-url $url ${road[*]} >/dev/null" /dev/null </dev/null >/dev/null 2>&1 &
  fi
  for _ in $(seq 100); do
    prog_pid=$(pgrep -f "^$bin -c $work/bench.toml" || true)
    [[ -n "$prog_pid" ]] && tail -n +"$log_mark" "$log" | grep -q "Connected to RabbitMQ, consuming" && break
    sleep 0.2
  done
  [[ -n "$prog_pid" ]] || { echo "the program did not start" >&2; exit 1; }
  ctl purge_queue "$q.dlq" >/dev/null 2>&1 || true
  # The program is stopped while the alerts are published, so that, like the bare loop, it
  # drains a queue that is already full instead of racing the publisher for the cores.
  # (The queue's 5 s message TTL still expires what a slow drain does not reach in time.)
  kill -STOP "$prog_pid"
  "$feed" amqp --url "$url" --rate 0 --count "$n" "$work/alert.jsonl"
  strace_pid=
  if [[ "${BENCH_STRACE:-0}" == 1 ]]; then
    strace -f -y -o "$work/strace.$n.$mode" -p "$prog_pid" \
      -e trace=futex,read,write,writev,recvfrom,sendto,poll,ppoll,epoll_wait,epoll_pwait,epoll_ctl 2>/dev/null &
    strace_pid=$!
    sleep 1 # attached to every thread before the drain starts
  fi
  perf_pid=
  if [[ "${BENCH_PERF:-0}" == 1 ]]; then
    perf record -q -e cpu-clock -F 4000 -g -p "$prog_pid" -o "$work/perf.$n.$mode" 2>/dev/null &
    perf_pid=$!
    sleep 1
  fi
  # Timed from here: a tracer attached above is not counted in the rate.
  start_cpu=$(cpu_ns "$prog_pid")
  start=$(date +%s.%N)
  kill -CONT "$prog_pid"
  # Polled over AMQP, not with rabbitmqctl, whose every run costs a second of CPU;
  # the at most prefetch-many deliveries still unacknowledged then take microseconds.
  if $stream; then
    end=$(wait_idle "$prog_pid")
  else
    "$bare" wait_empty "$q"
    end=$(date +%s.%N)
  fi
  end_cpu=$(cpu_ns "$prog_pid")
  if [[ -n "$strace_pid" ]]; then
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
  fi
  if [[ -n "$perf_pid" ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
  fi
  rss=$(awk '/VmHWM/ { print $2 }' "/proc/$prog_pid/status")
  kill -INT "$prog_pid"
  for _ in $(seq 50); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
  wait 2>/dev/null || true
  tmux kill-session -t "$session" 2>/dev/null || true
  prog_pid=
  # The program's own timing, from its first delivery taken to its last acknowledgement.
  own=$(tail -n +"$log_mark" "$log" | sed -n 's/.*Took [0-9]* alerts from .* in \([0-9.]*\) s, from the first.*/\1/p' | tail -n 1)
  expired=0 # a stream expires nothing; late alerts are still shown
  $stream || expired=$(queue_field "$q.dlq" messages)
  awk -v n="$n" -v mode="$mode" -v br="$br" -v bc="$bc" -v s="$start" -v e="$end" -v own="${own:-}" \
      -v c0="$start_cpu" -v c1="$end_cpu" -v rss="$rss" -v x="${expired:-0}" 'BEGIN {
    shown = n - x; secs = own != "" ? own : e - s; pr = shown / secs
    pc = (c1 - c0) / 1e9 / shown * 1e6; bu = bc / n * 1e6
    printf "| %d | %s | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f | %.1f | %d |\n", n, mode, br, pr, pr / br, bu, pc, pc / bu, rss / 1024, x }' |
    tee -a "$work/rows"
  [[ -n "$own" ]] || echo "(the program logged no timing of its own: timed from outside)"
  done
done
# Each ratio is taken within one run (both drains on the same broker, one after the other); the
# median over the runs of one size, with the range of the runs, damps the load bursts of a
# shared machine.
echo
printf '| N | runs | program msg/s | rate ratio (range) | program CPU us/msg | CPU ratio (range) |\n'
printf '|---|---|---|---|---|---|\n'
for n in $(printf '%s\n' "${sizes[@]}" | sort -nu); do
  awk -F'|' -v n="$n" '$2 + 0 == n && $3 ~ /null/ { pr[++k] = $5; r[k] = $6; pc[k] = $8; c[k] = $9 }
    function sort(a, k,   i, j, x) {
      for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x } }
    function median(a, k) { sort(a, k); return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
    END { if (k > 0) printf "| %d | %d | %.0f | %.2f (%.2f-%.2f) | %.1f | %.2f (%.2f-%.2f) |\n", n, k,
      median(pr, k), median(r, k), r[1], r[k], median(pc, k), median(c, k), c[1], c[k] }' "$work/rows"
done
if [[ "${BENCH_STRACE:-0}" == 1 ]]; then
  echo
  printf '| N | box | futex | eventfd | poll | epoll_wait | epoll_ctl | other reads | other writes |\n'
  printf '|---|---|---|---|---|---|---|---|---|\n'
  for f in "$work"/strace.*; do
    n=${f#"$work"/strace.}; mode=${n#*.}; n=${n%%.*}
    # A line: "PID name(fd<path>, ...) = result"; a call cut by a thread switch is counted once.
    awk -v n="$n" -v mode="$mode" '/resumed>/ { next }
      { call = $2; sub(/\(.*/, "", call) }
      call == "futex" { c["futex"]++ }
      call ~ /^(read|write)$/ && /eventfd/ { c["eventfd"]++; next }
      call ~ /^p?poll$/ { c["poll"]++ }
      call ~ /^epoll_p?wait$/ { c["epoll_wait"]++ }
      call == "epoll_ctl" { c["epoll_ctl"]++ }
      call ~ /^(read|recvfrom)$/ { c["read"]++ }
      call ~ /^(write|writev|sendto)$/ { c["write"]++ }
      END {
        printf "| %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", n, mode, c["futex"] / n,
          c["eventfd"] / n, c["poll"] / n, c["epoll_wait"] / n, c["epoll_ctl"] / n, c["read"] / n, c["write"] / n }' "$f"
  done
  echo "(system calls per alert during the drain, all threads)"
fi
if [[ "${BENCH_PERF:-0}" == 1 ]]; then
  for f in "$work"/perf.*; do
    echo
    echo "Where the program's CPU went while it drained (${f#"$work"/perf.}, perf cpu-clock samples):"
    # perf pads each line to the terminal's width with its (empty) source columns.
    report() { perf report -i "$f" --stdio --no-children "$@" 2>/dev/null | grep -E '^ +[0-9.]+%' | sed -E 's/[ -]+$//'; }
    report --sort dso,symbol --percent-limit 1.5 | head -n 30
    echo "By library:"
    report --sort dso | head -n 8
    echo "Within the program (share of all samples):"
    report --dsos vantorel --sort symbol --percent-limit 0.4 | head -n 25
  done
fi
echo
if $stream; then
  echo "Both read a stream filled beforehand, from its first message; a stream expires nothing."
else
  echo "Both drain a queue filled beforehand."
fi
echo "box: null is the box written to /dev/null from a pseudo-terminal; tmux is the box drawn in"
echo "a tmux session. expired: alerts the queue's 5 s message TTL moved to the dead-letter queue"
echo "before the program reached them."
