# Helpers for the end-to-end tests: the real binary in tmux, the real broker, the sample feed.
# Every wait is bounded, so a hang fails the test instead of stalling the run.
set -euo pipefail

: "${VANTOREL_BIN:?}" "${FEED_BIN:?}" "${SOURCE_DIR:?}"
SESSION="vantorel-e2e-$$"
WORK=$(mktemp -d)
# A tmux server of the test's own: tests that run side by side never wait for each other's
# terminals.
export TMUX_TMPDIR="$WORK"
unset TMUX
# Each test's program logs to a file of the test's own, so that tests can run side by side.
LOG="$WORK/vantorel.log"
touch "$LOG"
LOG_START=$(($(wc -l <"$LOG") + 1))

fail() {
  echo "FAIL: $*" >&2
  echo "--- screen:" >&2
  tmux capture-pane -p -t "$SESSION" 2>/dev/null | grep -v '^$' | tail -n 30 >&2 || true
  echo "--- log since the start:" >&2
  tail -n +"$LOG_START" "$LOG" | tail -n 30 >&2 || true
  if compgen -G "$WORK/sanitizer.*" >/dev/null; then
    echo "--- sanitizer report:" >&2
    head -n 80 "$WORK"/sanitizer.* >&2
  fi
  exit 1
}

cleanup() {
  tmux kill-server 2>/dev/null || true
  if [[ -n "${CLUSTER:-}" ]]; then
    "$SOURCE_DIR/scripts/broker-cluster" stop "$CLUSTER" >/dev/null 2>&1 || true
  fi
  if [[ -n "${OWN_BROKER_DIR:-}" ]]; then
    own_broker_stop # its virtual hosts go with it
  elif [[ -n "${VHOST:-}" ]]; then
    ctl delete_vhost "$VHOST" >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

ctl() { "$SOURCE_DIR/scripts/broker" ctl "${VANTOREL_BROKER_DIR:?}" "$@"; }

# A virtual host of this test's own, so that tests never see each other's queues.
broker_vhost() {
  [[ -n "${AMQP_URL:-}" && -n "${VANTOREL_BROKER_DIR:-}" ]] || { echo "no broker: skipped"; exit 77; }
  VHOST="e2e-$$-$RANDOM"
  ctl add_vhost "$VHOST" >/dev/null
  ctl set_permissions -p "$VHOST" guest '.*' '.*' '.*' >/dev/null
  URL="${AMQP_URL%/}/$VHOST"
}

# --- a broker node of the test's own ---

# The first of COUNT consecutive free loopback ports whose distribution ports (20000 above)
# are free too, picked at random; empty when none was found. Both below the kernel's range of
# ephemeral ports when it leaves room: a port free now may otherwise be taken, before the node
# binds it, as the local port of some other test's outgoing connection.
free_port_run() { # count
  python3 - "$1" <<'PY'
import random, socket, sys
def ephemeral_low():
    try:
        return int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768
def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
count = int(sys.argv[1])
low, high = 1024, ephemeral_low() - 20000 - count
if high - low < 1000:
    low, high = 10000, 40000
for _ in range(200):
    p = random.randrange(low, high)
    if all(free(p + i) and free(p + i + 20000) for i in range(count)):
        print(p)
        break
PY
}

# Starts a node of the test's own on free loopback ports, of the run's RabbitMQ version (that of
# the shared node unless VANTOREL_RABBITMQ says), so that the test may stop and restart it
# without disturbing the tests beside it. With --tls it has an amqps listener on the next port.
# Points AMQP_URL and VANTOREL_BROKER_DIR (so ctl and broker_vhost) at it, with --tls also
# AMQPS_URL and VANTOREL_BROKER_CA; sets OWN_BROKER_PORT. cleanup, which every test's exit trap
# runs, stops it. Skips the test when the run has no broker.
own_broker() { # [--tls]
  [[ -n "${AMQP_URL:-}" && -n "${VANTOREL_BROKER_DIR:-}" ]] || { echo "no broker: skipped"; exit 77; }
  local version=${VANTOREL_RABBITMQ:-} tls=()
  [[ -n "$version" ]] || version=$(cat "$VANTOREL_BROKER_DIR/version" 2>/dev/null || echo 3)
  [[ "${1:-}" == --tls ]] && tls=(--tls)
  # The node's port, its TLS port and their distribution ports.
  OWN_BROKER_PORT=$(free_port_run 2)
  [[ -n "$OWN_BROKER_PORT" ]] || fail "no free port for the test's own broker node"
  # In the test's folder: the node keeps its own files elsewhere, where its user may go.
  OWN_BROKER_DIR="$WORK/broker"
  OWN_BROKER_START=("$SOURCE_DIR/scripts/broker" start "$OWN_BROKER_DIR" "$OWN_BROKER_PORT"
    --rabbitmq "$version" ${tls[@]+"${tls[@]}"})
  export VANTOREL_RABBITMQ=$version VANTOREL_BROKER_DIR=$OWN_BROKER_DIR
  export AMQP_URL="amqp://guest:guest@127.0.0.1:$OWN_BROKER_PORT/"
  if ((${#tls[@]})); then
    export AMQPS_URL="amqps://guest:guest@localhost:$((OWN_BROKER_PORT + 1))/"
    export VANTOREL_BROKER_CA="$OWN_BROKER_DIR/tls/ca.pem"
  fi
  own_broker_start
}

# Starts the test's own node again after own_broker_stop; its data (virtual hosts, queues) kept.
own_broker_start() {
  "${OWN_BROKER_START[@]}" 2>"$WORK/own-broker.err" ||
    fail "the test's own broker node did not start: $(tail -n 20 "$WORK/own-broker.err")"
}

own_broker_stop() {
  own_broker_signal CONT # a stopped node cannot be asked to stop
  "$SOURCE_DIR/scripts/broker" stop "$OWN_BROKER_DIR" >/dev/null 2>&1 || true
}

# Stops (STOP) or continues (CONT) every process of the test's own node, the port mapper left
# out: a broker that keeps its connections open and answers nothing.
own_broker_signal() { # STOP|CONT
  local home pid environ
  home=$(cat "$OWN_BROKER_DIR/node")
  for environ in $(grep -lzF "VANTOREL_NODE=$home" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == epmd ]] || kill -"$1" "$pid" 2>/dev/null || true
  done
}

# --- a cluster of the test's own ---

# Starts COUNT clustered nodes of the test's own on free loopback ports, of the run's version,
# which must be RabbitMQ 4 (a cluster costs its nodes' start: the test is skipped against 3.10).
# Sets CLUSTER (its folder), CLUSTER_PORT (node I listens on CLUSTER_PORT + I - 1) and
# CLUSTER_URLS (every node's address, as the monitor takes them); VANTOREL_BROKER_DIR (so ctl)
# points at the last node. cleanup, which every test's exit trap runs, stops the nodes.
own_cluster() { # count
  [[ -n "${AMQP_URL:-}" && -n "${VANTOREL_BROKER_DIR:-}" ]] || { echo "no broker: skipped"; exit 77; }
  local version=${VANTOREL_RABBITMQ:-$(cat "$VANTOREL_BROKER_DIR/version" 2>/dev/null || echo 3)}
  [[ "$version" == 4 ]] || { echo "the cluster tests run against RabbitMQ 4 only: skipped"; exit 77; }
  CLUSTER_PORT=$(free_port_run "$1")
  [[ -n "$CLUSTER_PORT" ]] || fail "no free ports for the test's cluster"
  CLUSTER="$WORK/cluster"
  "$SOURCE_DIR/scripts/broker-cluster" start "$CLUSTER" "$CLUSTER_PORT" "$1" --rabbitmq "$version" \
    2>"$WORK/cluster.err" || fail "the cluster did not start: $(tail -n 20 "$WORK/cluster.err")"
  export VANTOREL_BROKER_DIR="$CLUSTER/node$1"
  CLUSTER_URLS=$("$SOURCE_DIR/scripts/broker-cluster" urls "$CLUSTER")
}

node_url() { echo "amqp://guest:guest@127.0.0.1:$((CLUSTER_PORT + $1 - 1))/"; }
# As the log and the banner show it.
shown_url() { echo "amqp://guest:****@127.0.0.1:$((CLUSTER_PORT + $1 - 1))/"; }
node_stop() { "$SOURCE_DIR/scripts/broker-cluster" node-stop "$CLUSTER" "$1" >/dev/null 2>&1; }
node_start() {
  "$SOURCE_DIR/scripts/broker-cluster" node-start "$CLUSTER" "$1" 2>>"$WORK/cluster.err" ||
    fail "node $1 did not start again: $(tail -n 20 "$WORK/cluster.err")"
}

write_config() { # lines mode [extra toml for [display]]
  cat >"$WORK/v.toml" <<TOML
[agent]
[display]
display_lines = $1
display_mode = "$2"
audio_alerts = false
update_interval_ms = 200
${3:-}
TOML
}

# Starts the program in a fresh tmux session with the arguments given. A sanitizer build writes
# its reports to $WORK/sanitizer.PID, which fail() shows: the pane keeps only the last screen.
# WINDOW_COLS and WINDOW_ROWS size the window (130x50); AFTER_EXIT is a shell command the pane
# runs once the program has ended.
start() {
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  rm -f "$WORK/exit"
  local cmd
  cmd=$(printf '%q ' env "VANTOREL_LOG_FILE=$LOG" "ASAN_OPTIONS=log_path=$WORK/sanitizer" \
    "UBSAN_OPTIONS=log_path=$WORK/sanitizer" "$VANTOREL_BIN" "$@")
  tmux new-session -d -s "$SESSION" -x "${WINDOW_COLS:-130}" -y "${WINDOW_ROWS:-50}" \
    "cd $WORK && $cmd; echo \$? >$WORK/exit; ${AFTER_EXIT:-true}; sleep 600"
}

screen() { tmux capture-pane -p -t "$SESSION"; }

# The process id of this test's program (the child of its tmux pane's shell), empty when it
# does not run: tests that run side by side never signal each other's programs.
program_pid() {
  local shell
  shell=$(tmux display-message -p -t "$SESSION" '#{pane_pid}' 2>/dev/null) || return 0
  pgrep -P "$shell" -f "^$VANTOREL_BIN( |\$)" | head -n 1 || true
}

# Sends a signal (INT, TERM, ...) to this test's program.
signal_program() { # signal
  local pid
  pid=$(program_pid)
  [[ -n "$pid" ]] || fail "no process to signal"
  kill -"$1" "$pid"
}

wait_screen() { # text [seconds]
  local deadline=$((SECONDS + ${2:-15}))
  until screen | grep -qF -- "$1"; do
    ((SECONDS < deadline)) || fail "screen never showed: $1"
    sleep 0.2
  done
}

log_since_start() { tail -n +"$LOG_START" "$LOG"; }

wait_log() { # text [count] [seconds]
  local deadline=$((SECONDS + ${3:-15}))
  until (($(log_since_start | grep -cF -- "$1") >= ${2:-1})); do
    ((SECONDS < deadline)) || fail "log never showed${2:+ $2 times}: $1"
    sleep 0.2
  done
}

# After a run started with AFTER_EXIT="stty -a >$WORK/stty": waits for the pane to run that
# command and checks that the terminal is as it was, canonical mode and echo back on.
expect_terminal_restored() {
  local deadline=$((SECONDS + 5))
  until [[ -s "$WORK/stty" ]]; do
    ((SECONDS < deadline)) || fail "the pane never ran its command after the program"
    sleep 0.1
  done
  grep -qE '(^| )icanon( |$)' "$WORK/stty" || fail "raw mode left on: $(cat "$WORK/stty")"
  grep -qE '(^| )echo( |$)' "$WORK/stty" || fail "echo left off: $(cat "$WORK/stty")"
}

# The ERROR line of a source that gave up, with the start of its chain.
expect_gave_up_logged() { # chain-start
  log_since_start | grep -F "ERROR" | grep -qF "Alert consumer gave up: $1" || fail "no ERROR line with the whole chain"
}

wait_exit() { # expected-status [seconds]
  local deadline=$((SECONDS + ${2:-10}))
  until [[ -s "$WORK/exit" ]]; do
    ((SECONDS < deadline)) || fail "the program did not end"
    sleep 0.1
  done
  local status
  status=$(cat "$WORK/exit")
  [[ "$status" == "$1" ]] || fail "exit status $status, expected $1"
}

publish() { # feed arguments...
  "$FEED_BIN" amqp --url "$URL" --rate 0 "$@" >/dev/null || fail "feed failed: $*"
}

# Number of messages in a queue of the test's virtual host.
queue_messages() {
  ctl list_queues -p "$VHOST" name messages | awk -v q="$1" '$1 == q { print $2 }'
}

# --- WebSocket source: the test server of tests/e2e/ws_server.py ---

# Starts the test server (arguments: --mode accept|401|hang, --tls); sets WS_PORT, WS_DIR.
ws_server_start() {
  WS_DIR="$WORK/ws"
  mkdir -p "$WS_DIR"
  : >"$WS_DIR/record"
  : >"$WS_DIR/control"
  rm -f "$WS_DIR/port"
  local args=(--port-file "$WS_DIR/port" --record "$WS_DIR/record" --control "$WS_DIR/control")
  if [[ "${1:-}" == --tls ]]; then
    shift
    ws_make_certs
    args+=(--tls "$WORK/tls/server.pem" "$WORK/tls/server.key")
  fi
  python3 "$SOURCE_DIR/tests/e2e/ws_server.py" "${args[@]}" "$@" &
  WS_PID=$!
  trap 'ws_server_stop; cleanup' EXIT
  local deadline=$((SECONDS + 10))
  until [[ -s "$WS_DIR/port" ]]; do
    ((SECONDS < deadline)) || fail "the WebSocket test server did not start"
    sleep 0.1
  done
  WS_PORT=$(cat "$WS_DIR/port")
}

ws_server_stop() {
  [[ -n "${WS_PID:-}" ]] && kill "$WS_PID" 2>/dev/null || true
  WS_PID=
}

# A throwaway CA and a server certificate for the name localhost (not for the address 127.0.0.1)
# signed by it, in $WORK/tls.
ws_make_certs() {
  "$SOURCE_DIR/scripts/tls-certs" "$WORK/tls" || fail "could not make the test certificates"
}

# Appends one command for the server (see ws_server.py).
ws_cmd() { printf '%s\n' "$*" >>"$WS_DIR/control"; }

# How many records of the server hold all the given texts.
ws_count() {
  local lines
  lines=$(cat "$WS_DIR/record")
  local t
  for t in "$@"; do lines=$(grep -F -- "$t" <<<"$lines" || true); done
  [[ -z "$lines" ]] && echo 0 || wc -l <<<"$lines"
}

wait_ws() { # count seconds text...
  local want=$1 deadline=$((SECONDS + $2))
  shift 2
  until (($(ws_count "$@") >= want)); do
    ((SECONDS < deadline)) || fail "the server never recorded $want x: $* (record: $(tail -n 5 "$WS_DIR/record"))"
    sleep 0.1
  done
}

# Like start, with environment variables (NAME=value ...) before `--`. tmux gives the program the
# server's environment, not the test's, so the variables travel on the command line.
start_env() {
  local vars=()
  while [[ "$1" != -- ]]; do vars+=("$1"); shift; done
  shift
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  rm -f "$WORK/exit"
  local cmd
  # After the caller's words: env takes its options (-u NAME) only before any assignment.
  cmd=$(printf '%q ' env "${vars[@]}" "VANTOREL_LOG_FILE=$LOG" "ASAN_OPTIONS=log_path=$WORK/sanitizer" \
    "UBSAN_OPTIONS=log_path=$WORK/sanitizer" "$VANTOREL_BIN" "$@")
  tmux new-session -d -s "$SESSION" -x 130 -y 50 \
    "cd $WORK && $cmd; echo \$? >$WORK/exit; sleep 600"
}

# Writes $WORK/recorded, the program run under script(1): its bytes, as it writes them, are
# recorded between it and the tmux pane into the file that TYPESCRIPT names (given with
# start_env). A test points VANTOREL_BIN at it for the runs it records.
make_recorder() {
  cat >"$WORK/recorded" <<SH
#!/usr/bin/env bash
exec script -qfec "\$(printf '%q ' "$VANTOREL_BIN" "\$@")" "\$TYPESCRIPT"
SH
  chmod +x "$WORK/recorded"
}

# The time of a server record (its n-th match of text), in seconds since the epoch.
ws_time() { # n text
  grep -F -- "$2" "$WS_DIR/record" | sed -n "$1p" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["time"])'
}

# --- the sample feed's WebSocket server (vantorel-feed ws) ---

FEED_STARTS=0
# Starts `vantorel-feed ws` with the arguments given, on a free port of 127.0.0.1 unless they
# hold a --listen; sets FEED_PID, FEED_PORT and FEED_ERR (its standard error, one file a start).
feed_ws_start() {
  FEED_STARTS=$((FEED_STARTS + 1))
  FEED_ERR="$WORK/feed-ws.$FEED_STARTS.err"
  local args=("$@")
  [[ " $* " == *" --listen "* ]] || args=(--listen 127.0.0.1:0 "${args[@]}")
  "$FEED_BIN" ws "${args[@]}" 2>"$FEED_ERR" &
  FEED_PID=$!
  trap 'feed_ws_kill; cleanup' EXIT
  local deadline=$((SECONDS + 10))
  until grep -q '^vantorel-feed: serving .* on ws://' "$FEED_ERR"; do
    kill -0 "$FEED_PID" 2>/dev/null || fail "the feed did not start: $(cat "$FEED_ERR")"
    ((SECONDS < deadline)) || fail "the feed did not start listening"
    sleep 0.1
  done
  FEED_PORT=$(sed -n 's|^vantorel-feed: serving .* on ws://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$FEED_ERR")
}

# Stops the feed with SIGTERM and waits (bounded) for it to end; its status goes to FEED_STATUS.
feed_ws_stop() { # [seconds]
  local deadline=$((SECONDS + ${1:-5}))
  kill -TERM "$FEED_PID" 2>/dev/null || true
  while kill -0 "$FEED_PID" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the feed did not end after SIGTERM"
    sleep 0.05
  done
  FEED_STATUS=0
  wait "$FEED_PID" || FEED_STATUS=$?
  FEED_PID=
}

feed_ws_kill() {
  [[ -n "${FEED_PID:-}" ]] && kill -KILL "$FEED_PID" 2>/dev/null || true
  FEED_PID=
}

# --- the footer ---

# The count of stored alerts, whatever the footer says after it (the source's state, a view into
# older rows).
footer_count() {
  local n
  n=$(screen | sed -n 's/.* \([0-9][0-9]*\) alerts (\(compact\|standard\)) - .*/\1/p' | tail -n 1)
  echo "${n:-0}"
}

# The footer line: the bottom border of the box.
footer_line() { screen | grep '^└' | tail -n 1; }

# Checks the lines of the box on screen: each exactly COLS columns wide and closed by the right
# border, and the footer whole and centred between its corners.
check_box_width() { # cols
  screen | python3 -c '
import re, sys
cols = int(sys.argv[1])
box = [l.rstrip("\n") for l in sys.stdin if l[:1] in ("┌", "│", "└")]
if len(box) < 4:
    sys.exit("no box on screen")
for line in box:
    if len(line) != cols or line[-1] not in "┐│┘":
        sys.exit("not %d columns with its right border (%d): %r" % (cols, len(line), line))
footer = box[-1]
m = re.fullmatch(r"└(─*)(.*?)(─*)┘", footer)
if not m or abs(len(m.group(1)) - len(m.group(3))) > 1 or not re.search(r"\d\d:\d\d(:\d\d)? .*\d", m.group(2)):
    sys.exit("footer not whole and centred: %r" % footer)
' "$1" || fail "the box at $1 columns"
}

# Whether a time HH:MM:SS shown on screen is within a minute of now.
is_recent_time() { # HH:MM:SS
  python3 - "$1" <<'PY'
import datetime, sys
h, m, s = map(int, sys.argv[1].split(":"))
now = datetime.datetime.now()
shown = now.replace(hour=h, minute=m, second=s, microsecond=0)
gap = abs((now - shown).total_seconds())
sys.exit(0 if min(gap, 86400 - gap) < 60 else 1)
PY
}

wait_footer_above() { # count [seconds]
  local deadline=$((SECONDS + ${2:-15}))
  until (($(footer_count) > $1)); do
    ((SECONDS < deadline)) || fail "the footer count stayed at $(footer_count), not above $1"
    sleep 0.2
  done
}

# Waits until the footer count holds still for a second (bounded); prints it.
footer_settled() { # [seconds]
  local deadline=$((SECONDS + ${1:-20})) last now
  last=$(footer_count)
  while :; do
    sleep 1
    now=$(footer_count)
    [[ "$now" == "$last" ]] && break
    ((SECONDS < deadline)) || fail "the footer count does not settle ($last, then $now)"
    last=$now
  done
  echo "$now"
}
