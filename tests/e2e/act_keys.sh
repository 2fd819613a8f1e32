#!/usr/bin/env bash
# Acting on an alert, in tmux on rows the test's WebSocket server sends: with display.chart_url
# each symbol is an OSC 8 link (none with links = "off"), hostile symbols percent-encoded; Enter
# opens the chart with a recording open_command (its one argument the address, nothing run by a
# symbol like $(touch x)); c puts the symbol on tmux's clipboard by OSC 52; p starts the alert
# program for the selected alert whatever its tier, its line marked; with --mouse a click
# selects, the wheel moves the selection, a double click opens, and the mouse is switched off at
# the end.
source "$(dirname "$0")/lib.sh"
key() { tmux send-keys -t "$SESSION" "$@"; }
body() { screen | grep '^│' | grep -v '(ALRT)'; }

make_recorder
REAL_BIN=$VANTOREL_BIN
VANTOREL_BIN=$WORK/recorded
# The opener and the program record what they were given.
cat >"$WORK/opener" <<'SH'
#!/bin/sh
printf '%s\n' "$#" "$@" >>"$RECORD_DIR/opened"
SH
cat >"$WORK/program" <<'SH'
#!/bin/sh
{ cat; echo "asked=${VANTOREL_ASKED:-} symbol=$VANTOREL_SYMBOL"; } >>"$RECORD_DIR/program.out"
SH
chmod +x "$WORK/opener" "$WORK/program"

sent=0
send_row() { # symbol tier
  local frame
  frame=$(python3 - "$SOURCE_DIR/samples/alert_row.json" "$1" "$2" <<'PY'
import datetime, json, sys
row = json.load(open(sys.argv[1]))
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
row.update(symbol=sys.argv[2], tier=sys.argv[3], tier_display=sys.argv[3], timestamp=now,
           bar_timestamp=now, has_breaking_news=False, breaking_news_keywords=[])
print(json.dumps({"type": "Alert", "data": row}))
PY
  )
  ws_cmd text "$frame"
  sent=$((sent + 1))
  wait_screen "$sent alerts (compact)"
}
raw() { python3 -c 'import sys; sys.stdout.write(open(sys.argv[1],"rb").read().decode("utf-8","replace"))' "$WORK/typescript"; }
selected() {
  tmux capture-pane -p -e -t "$SESSION" | grep -F $'\e[7m' | sed 's/\x1b\[[0-9;]*m//g; s/\x1b\]8;;[^\x1b]*\x1b\\//g' |
    sed -n 's/^│.(..:..:..)  . \([^ ]*\) .*/\1/p'
}
opens=0
run() { # extra config lines...
  write_config 4 compact "$(printf '%s\n' "$@")"
  rm -f "$WORK/typescript"
  start_env "TYPESCRIPT=$WORK/typescript" "RECORD_DIR=$WORK" -- -c v.toml \
    --websocket-url "ws://127.0.0.1:$WS_PORT/api/ws/alerts" ${MOUSE:-}
  # This run's own connection, not an earlier run's.
  opens=$((opens + 1))
  wait_ws "$opens" 10 '"event": "open"'
}
quit() {
  key q
  wait_exit 0
  ws_cmd drop
  sent=0
}

ws_server_start
# script(1) outlives the tmux server that a failing test kills: its monitor goes with the test.
trap 'pkill -f "^$REAL_BIN .*127.0.0.1:$WS_PORT/" 2>/dev/null || true; ws_server_stop; cleanup' EXIT
tmux_opts() { tmux set-option -s -t "$SESSION" set-clipboard on; }

# --- links around each symbol, the opener's one argument, hostile symbols ---
run 'chart_url = "https://charts.example.com/c?s={symbol}&tf=1"' \
  "open_command = [\"$WORK/opener\"]"
send_row QBTX A
send_row '$(touch x)' C
send_row 'A;B]' B
raw | grep -qF $'\e]8;;https://charts.example.com/c?s=QBTX&tf=1\e\\QBTX\e]8;;\e\\' ||
  fail "no OSC 8 link around QBTX in the raw output"
raw | grep -qF $'\e]8;;https://charts.example.com/c?s=%24%28touch%20x%29&tf=1\e\\' ||
  fail "the hostile symbol's address is not percent-encoded"
raw | grep -qF $'\e]8;;https://charts.example.com/c?s=A%3BB%5D&tf=1\e\\' ||
  fail "the symbol with ; and ] is not percent-encoded"
key Down Down # the second row: $(touch x)
key Enter
deadline=$((SECONDS + 10))
until [[ -s "$WORK/opened" ]]; do
  ((SECONDS < deadline)) || fail "Enter did not start the open command"
  sleep 0.1
done
[[ "$(cat "$WORK/opened")" == $'1\nhttps://charts.example.com/c?s=%24%28touch%20x%29&tf=1' ]] ||
  fail "the opener was not given the address as its one argument: $(cat "$WORK/opened")"
wait_screen "opening https://charts.example.com/c?s=%24%28touch%20x%29&tf=1"
[[ ! -e "$WORK/x" ]] || fail "a symbol ran a command"
quit

# --- links off; c copies by OSC 52; p runs the program for a tier C alert, marked ---
run 'chart_url = "https://charts.example.com/c?s={symbol}"' 'links = "off"' \
  "on_alert = [\"$WORK/program\"]" 'on_alert_min_tier = "A"'
tmux_opts
send_row NVRA C
raw | grep -qF $'\e]8;;' && fail "links = off still writes OSC 8"
key Down
key c
wait_screen "NVRA copied"
raw | grep -qF $'\e]52;c;TlZSQQ==\e\\' || fail "c did not write the OSC 52 of NVRA"
deadline=$((SECONDS + 5))
until [[ "$(tmux show-buffer 2>/dev/null)" == NVRA ]]; do
  ((SECONDS < deadline)) || fail "tmux's clipboard does not hold NVRA: '$(tmux show-buffer 2>&1)'"
  sleep 0.1
done
key p
wait_screen "alert program started for NVRA"
deadline=$((SECONDS + 10))
until grep -q "asked=1 symbol=NVRA" "$WORK/program.out" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "p did not start the program for the tier C alert"
  sleep 0.1
done
head -n 1 "$WORK/program.out" | grep -q '^{"vantorel_asked":true,' ||
  fail "the program's line is not marked as asked for: $(head -c 200 "$WORK/program.out")"
quit

# --- the mouse: a click selects, the wheel moves, a double click opens; off at the end ---
rm -f "$WORK/opened"
MOUSE=--mouse run 'chart_url = "https://charts.example.com/c?s={symbol}"' \
  "open_command = [\"$WORK/opener\"]"
send_row AAA A
send_row BBB B
send_row CCC C
raw | grep -qF $'\e[?1000h\e[?1006h' || fail "the mouse reports were not switched on"
row_of() { screen | grep -n "^│.(..:..:..)  . $1 " | cut -d: -f1; }
click() { key -l $'\e[<0;'"$1;$2M"; key -l $'\e[<0;'"$1;$2m"; }
click 20 "$(row_of BBB)"
deadline=$((SECONDS + 5))
until [[ "$(selected)" == BBB ]]; do
  ((SECONDS < deadline)) || fail "a click did not select BBB: '$(selected)'"
  sleep 0.1
done
key -l $'\e[<65;20;10M' # the wheel, down: an older row
deadline=$((SECONDS + 5))
until [[ "$(selected)" == AAA ]]; do
  ((SECONDS < deadline)) || fail "the wheel did not move the selection to AAA: '$(selected)'"
  sleep 0.1
done
r=$(row_of CCC)
click 20 "$r"
click 20 "$r"
deadline=$((SECONDS + 10))
until [[ -s "$WORK/opened" ]]; do
  ((SECONDS < deadline)) || fail "a double click did not open the chart"
  sleep 0.1
done
grep -qx 'https://charts.example.com/c?s=CCC' "$WORK/opened" || fail "the double click opened $(cat "$WORK/opened")"
quit
raw | tail -c 300 | grep -qF $'\e[?1006l\e[?1000l' || fail "the mouse was not switched off at the end"
raw | tail -c 300 | grep -qF $'\e[?25h' || fail "the cursor was not shown again at the end"
# --- a crash (a signal the program catches and cannot go on from): the modes still go off ---
MOUSE=--mouse run
send_row DDD A
pid=$(pgrep -f "^$REAL_BIN .*127.0.0.1:$WS_PORT/" | head -n 1)
[[ -n "$pid" ]] || fail "no monitor to signal"
kill -SEGV "$pid"
deadline=$((SECONDS + 10))
until [[ -s "$WORK/exit" ]]; do
  ((SECONDS < deadline)) || fail "the program did not end on SIGSEGV"
  sleep 0.1
done
raw | tail -c 300 | grep -qF $'\e[?1006l\e[?1000l' || fail "the mouse was left on by a crash"
raw | tail -c 300 | grep -qF $'\e[?25h\e[?7h' || fail "the cursor or wrapping was left off by a crash"
echo "act keys: ok"
