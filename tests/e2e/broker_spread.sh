#!/usr/bin/env bash
# A desk of 30 monitors given the same three-node list. With the shuffled order they spread over
# the nodes: every node serves some, none more than half, and each monitor's queue lives on the
# node its connection is on (the broker's own placement of a classic queue), the node its log
# names first in its shuffled order. With the listed order (the default) every monitor and
# every queue is on the first node. The counts are printed. Each shuffled monitor draws its
# order from a seed of its own (VANTOREL_ADDRESS_SEED=1 to 30), so that the spread is the same
# on every run: 30 draws from the system's random source put more than half of the monitors on
# one node in about one run in twenty.
source "$(dirname "$0")/lib.sh"
own_cluster 3
N=30
write_config 3 compact

# Starts N monitors, each in a window of its own with a log and a queue name of its own (the
# prefix and its number), in the order given; waits until each consumes its queue.
start_desk() { # prefix listed|shuffled
  local prefix=$1 order=$2 i cmd seed=() option=()
  # The listed order is the default: given no option.
  [[ "$order" == shuffled ]] && option=(--address-order shuffled)
  tmux kill-server 2>/dev/null || true
  tmux new-session -d -s "$SESSION" -x 130 -y 20 "sleep 600"
  for ((i = 1; i <= N; i++)); do
    [[ "$order" == shuffled ]] && seed=("VANTOREL_ADDRESS_SEED=$i")
    cmd=$(printf '%q ' env "VANTOREL_LOG_FILE=$WORK/$prefix$i.log" ${seed[@]+"${seed[@]}"} \
      "ASAN_OPTIONS=log_path=$WORK/sanitizer" "UBSAN_OPTIONS=log_path=$WORK/sanitizer" \
      "$VANTOREL_BIN" -c v.toml --rabbitmq-url "$CLUSTER_URLS" --consumer-name "$prefix$i" \
      ${option[@]+"${option[@]}"})
    tmux new-window -d -t "$SESSION" "cd $WORK && $cmd; sleep 600"
  done
  local deadline=$((SECONDS + 120))
  for ((i = 1; i <= N; i++)); do
    until grep -qF "Connected to RabbitMQ, consuming from" "$WORK/$prefix$i.log" 2>/dev/null; do
      if ((SECONDS >= deadline)); then
        LOG="$WORK/$prefix$i.log"
        LOG_START=1
        fail "monitor $prefix$i never consumed its queue"
      fi
      sleep 0.5
    done
  done
}

# Stops the desk and waits until the broker has closed every connection.
stop_desk() {
  tmux kill-server 2>/dev/null || true
  local deadline=$((SECONDS + 30))
  until [[ -z "$(ctl list_connections pid)" ]]; do
    ((SECONDS < deadline)) || fail "connections left after the desk stopped: $(ctl list_connections pid name)"
    sleep 0.5
  done
}

# The node (1 to 3) that a process id of the broker names (<vantorel-PORT@localhost.…>).
node_of() { sed -n 's/^<vantorel-\([0-9]*\)@.*/\1/p' | awk -v first="$CLUSTER_PORT" '{ print $1 - first + 1 }'; }
# How many of the lines (node numbers) name each node, "node 1: 9, node 2: 11, node 3: 10".
counts() { sort | uniq -c | awk '{ printf "%snode %s: %s", (NR > 1 ? ", " : ""), $2, $1 }'; }

# Checks the desk of the prefix: each monitor's queue on the node of its connection, which is
# the first of its order (shuffled) or node 1 (listed); prints the counts of both.
check_desk() { # prefix listed|shuffled
  local prefix=$1 order=$2 i queues connections q node first
  queues=$(ctl list_queues name pid)
  connections=$(ctl list_connections pid | node_of)
  (($(wc -l <<<"$connections") == N)) || fail "the broker has $(wc -l <<<"$connections") connections, not $N"
  : >"$WORK/$prefix.nodes"
  for ((i = 1; i <= N; i++)); do
    q=larkspire.alerts.evaluated.vantorel-$prefix$i
    node=$(awk -v q="$q" '$1 == q { print $2 }' <<<"$queues" | node_of)
    [[ -n "$node" ]] || fail "no queue $q on the broker"
    grep -qF "Connected to RabbitMQ node $(shown_url "$node")" "$WORK/$prefix$i.log" ||
      fail "$q lives on node $node, but monitor $prefix$i is not connected there: $(grep -F 'Connected to RabbitMQ node' "$WORK/$prefix$i.log")"
    if [[ "$order" == shuffled ]]; then
      first=$(sed -n 's/.*Trying the RabbitMQ nodes in shuffled order: \([^,]*\),.*/\1/p' "$WORK/$prefix$i.log")
      [[ "$first" == "$(shown_url "$node")" ]] ||
        fail "monitor $prefix$i is on node $node, not on the first of its order (${first:-none logged})"
    else
      grep -qF "shuffled order" "$WORK/$prefix$i.log" && fail "monitor $prefix$i shuffled its listed addresses"
    fi
    echo "$node" >>"$WORK/$prefix.nodes"
  done
  echo "$order order, $N monitors: connections $(counts <<<"$connections"); queues $(counts <"$WORK/$prefix.nodes")"
}

start_desk s shuffled
check_desk s shuffled
for node in 1 2 3; do
  n=$(grep -cx "$node" "$WORK/s.nodes" || true)
  ((n > 0)) || fail "shuffled: no monitor on node $node"
  ((2 * n <= N)) || fail "shuffled: $n of the $N monitors on node $node, more than half"
done
stop_desk

# The default order: everything on the first node, as before.
start_desk l listed
check_desk l listed
[[ $(grep -cx 1 "$WORK/l.nodes") == "$N" ]] || fail "listed: not every monitor on node 1"
stop_desk
[[ -z "$(compgen -G "$WORK/sanitizer.*")" ]] || fail "a sanitizer report"
echo "broker spread: ok"
