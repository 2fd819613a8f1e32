#!/usr/bin/env bash
# Desktop notices go out with the frames: inside tmux, in a terminal the environment names
# (VTE_VERSION: OSC 777), --notify sends the notices wrapped in tmux's passthrough, naming the
# sample feed's tier A rows and no other, and the screen shows nothing of them; a forced style
# and a lower tier from the file name the tier B rows too, in OSC 99.
source "$(dirname "$0")/lib.sh"
grep -v '"type":"Status"' "$SOURCE_DIR/samples/ws_messages.jsonl" >"$WORK/ws.jsonl"
ROWS=$(grep -c '"type":"Alert"' "$WORK/ws.jsonl")

# The program's bytes, as it writes them, recorded by script(1) between it and the tmux pane.
make_recorder
REAL_BIN=$VANTOREL_BIN

# The notices in the recording: one JSON list of [title, body] per notice, in order.
notices() { # style
  python3 - "$WORK/typescript" "$1" <<'PY'
import json, re, sys
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
if sys.argv[2] == "osc777":
    found = re.findall(r"\x1bPtmux;\x1b\x1b\]777;notify;([^;\x1b]*);([^\x1b]*)\x1b\x1b\\\x1b\\", data)
else:
    titles = re.findall(r"\x1bPtmux;\x1b\x1b\]99;i=vantorel-(\d+):d=0:p=title;([^\x1b]*)\x1b\x1b\\\x1b\\", data)
    bodies = dict(re.findall(r"\x1bPtmux;\x1b\x1b\]99;i=vantorel-(\d+):d=1:p=body;([^\x1b]*)\x1b\x1b\\\x1b\\", data))
    found = [(t, bodies.get(i)) for i, t in titles]
print(json.dumps(found))
PY
}

# The alerts the notices name between them: "QBTX" for one, "3 alerts, newest ZYNE" counts 3.
check_notices() { # style expected-count symbols...
  local style=$1 count=$2
  shift 2
  notices "$style" | python3 -c '
import json, re, sys
found = json.load(sys.stdin)
count, allowed = int(sys.argv[1]), set(sys.argv[2:])
named = 0
for title, body in found:
    m = re.fullmatch(r"Vantorel: (?:(\d+) alerts, newest )?[A-Za-z ]+ ([A-Z]+)", title)
    assert m, "title %r" % title
    assert m.group(2) in allowed, "names %s" % m.group(2)
    assert body and re.fullmatch(r"\$\d+\.\d\d [+-]\d+\.\d\d% tier [AB]", body), "body %r" % body
    named += int(m.group(1) or 1)
assert named == count, "the notices name %d alerts, not %d: %r" % (named, count, found)
' "$count" "$@" || fail "notices ($style): $(notices "$style")"
}

run_feed() { # vantorel arguments...
  feed_ws_start --rate 20 "$WORK/ws.jsonl"
  LOG_START=$(($(wc -l <"$LOG") + 1))
  rm -f "$WORK/typescript"
  VANTOREL_BIN="$WORK/recorded"
  start_env "TYPESCRIPT=$WORK/typescript" VTE_VERSION=7600 NO_COLOR=1 -- -c v.toml \
    --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts" "$@"
  VANTOREL_BIN=$REAL_BIN
  wait_screen "$ROWS alerts (compact)"
  sleep 0.5 # the frame after the last row
  # (777 with its semicolon: the server's random port may contain 777.)
  screen | grep -qE '777;|notify;|99;i=|tmux;' && fail "a notice shows on the screen"
  tmux send-keys -t "$SESSION" q
  wait_exit 0
  feed_ws_stop
}

write_config 10 compact
run_feed --notify
log_since_start | grep -qF "Desktop notices for tier A and above, as osc777, passed through tmux" ||
  fail "the log does not name the style"
check_notices osc777 3 QBTX HLXO ZYNE

write_config 10 compact 'notify = true
notify_style = "osc99"
notify_min_tier = "B"'
run_feed
check_notices osc99 5 QBTX NVRA HLXO GLDR ZYNE
echo "notify: ok"
