#!/usr/bin/env bash
# The desk's keys and options on the sample feed's rows (three of tier A, two of B, two of C,
# one of each kind): ? shows the keys until the next key; 1, 2, 3 show tier A, tiers A-B, all; w
# the watched symbols only (--watch, which marks their rows); / searches (the start of the
# symbol among others; Enter keeps it, Escape clears it, neither quits); m mutes the bell, the notices and the
# alert program, which the raw output and the program's record show; --kinds and --theme light;
# a key of the file that the monitor does not know is on the top border until a key is pressed.
source "$(dirname "$0")/lib.sh"
grep -v '"type":"Status"' "$SOURCE_DIR/samples/ws_messages.jsonl" >"$WORK/ws.jsonl"
key() { tmux send-keys -t "$SESSION" "$@"; }
body() { screen | grep '^│' | grep -v '(ALRT)'; }
running() { [[ ! -s "$WORK/exit" ]] || fail "the program ended: status $(cat "$WORK/exit")"; }

# --- the view's keys, once through the file ---
feed_ws_start --rate 50 "$WORK/ws.jsonl"
write_config 10 compact
start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts" --watch QBTX,zyne
wait_screen "7 alerts (compact) - q"
[[ $(body | grep -c '^│>(') == 2 ]] || fail "the two watched rows are not marked: $(body)"
body | grep '^│>(' | grep -q QBTX || fail "QBTX is not marked"

key '?'
wait_screen "Keys (any key goes back to the alerts)"
body | grep -q QBTX && fail "the keys' help shows rows too"
key x
wait_screen "7 alerts (compact) - q"
body | grep -q QBTX || fail "the rows did not come back after the help"

key 1
wait_screen "3 alerts (compact) - tier A: 4 hidden - q"
body | grep -qE 'NVRA|PRMT' && fail "tier 1 shows other tiers: $(body)"
key 2
wait_screen "5 alerts (compact) - tiers A-B: 2 hidden - q"
key 3
wait_screen "7 alerts (compact) - q"

key w
wait_screen "2 alerts (compact) - watched: 5 hidden - q"
body | grep -qE 'NVRA|HLXO' && fail "w shows symbols that are not watched: $(body)"
key w
wait_screen "7 alerts (compact) - q"

key / z
wait_screen "search: z_ - Enter keeps, Esc clears"
key Enter
wait_screen "1 alerts (compact) - matching z: 6 hidden - q"
body | grep -q ZYNE || fail "the symbol filter hides ZYNE"
# q and Escape are text while the prompt is open: neither quits.
key / BSpace q
wait_screen "search: q_"
running
key Escape
wait_screen "7 alerts (compact) - q"
running

key m
wait_screen "7 alerts (compact) - muted - q"
key m
wait_screen "7 alerts (compact) - q"
key q
wait_exit 0
feed_ws_stop

# --- kinds from the command line, and the light theme ---
feed_ws_start --rate 50 "$WORK/ws.jsonl"
start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts" --kinds H,l --theme light
wait_screen "2 alerts (compact) - kinds H,L: 5 hidden - q"
body | grep -qE 'HLXO|ZYNE' && fail "--kinds shows other kinds: $(body)"
coloured=$(tmux capture-pane -p -e -t "$SESSION")
grep -q '38;5;' <<<"$coloured" || fail "the light theme's colours are not on the screen"
grep -qE '\[(93|2)m|;93m|;2m' <<<"$coloured" && fail "the light theme shows yellow or dim text"
key q
wait_exit 0
feed_ws_stop
start -c v.toml --websocket-url "ws://127.0.0.1:1/x" --kinds H,X
wait_exit 2

# --- a key of the file that the monitor does not know: on the top border until a key ---
write_config 10 compact "display_line = 5"
feed_ws_start --rate 50 "$WORK/ws.jsonl"
start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts"
wait_screen "7 alerts (compact) - q"
screen | grep '^┌' | grep -qF "config line 7: display_line: unknown key; did you mean display_lines?" ||
  fail "the top border does not name the unknown key: $(screen | grep '^┌')"
log_since_start | grep -qF "v.toml line 7: display_line: unknown key; did you mean display_lines?" ||
  fail "the log does not name the unknown key"
key x
for _ in $(seq 1 50); do screen | grep '^┌' | grep -q 'config line' || break; sleep 0.1; done
screen | grep '^┌' | grep -q 'config line' && fail "the note stays after a key: $(screen | grep '^┌')"
key q
wait_exit 0
feed_ws_stop

# The program's bytes, as it writes them, recorded by script(1) between it and the tmux pane.
make_recorder

# --- notices and the alert program for the watchlist: its symbols whatever their tier ---
cat >"$WORK/watched.sh" <<'SH'
#!/bin/sh
echo "$VANTOREL_SYMBOL" >>"$0.out"
SH
chmod +x "$WORK/watched.sh"
write_config 10 compact "notify = true
notify_style = \"osc777\"
notify_min_tier = \"watchlist\"
on_alert = [\"$WORK/watched.sh\"]
on_alert_min_tier = \"watchlist\""
feed_ws_start --rate 50 "$WORK/ws.jsonl"
REAL_BIN=$VANTOREL_BIN
VANTOREL_BIN="$WORK/recorded"
start_env "TYPESCRIPT=$WORK/watched.typescript" -- -c v.toml \
  --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts" --watch NVRA,PRMT
VANTOREL_BIN=$REAL_BIN
wait_screen "7 alerts (compact) - q"
sleep 1
key q
wait_exit 0
feed_ws_stop
log_since_start | grep -qF "Desktop notices for the watchlist, as osc777" || fail "the log does not name the watchlist"
# The two watched symbols, of tiers B and C, and none of the three tier A ones.
[[ "$(sort "$WORK/watched.sh.out" | paste -sd,)" == "NVRA,PRMT" ]] ||
  fail "the program ran for $(paste -sd, "$WORK/watched.sh.out"), not NVRA and PRMT"
notices=$(grep -ao ']777;notify;Vantorel: [^;]*' "$WORK/watched.typescript" | sed 's/.*Vantorel: //' | paste -sd,)
[[ "$notices" =~ NVRA && "$notices" =~ PRMT && ! "$notices" =~ QBTX|HLXO|ZYNE ]] ||
  fail "the notices name $notices, not the watched symbols alone"

# --- muted: no bell, no notice, no program; then all of them again ---
cat >"$WORK/record.sh" <<'SH'
#!/bin/sh
echo "$VANTOREL_SYMBOL" >>"$0.out"
SH
chmod +x "$WORK/record.sh"
write_config 10 compact "max_alerts = 100000
notify = true
notify_style = \"osc777\"
on_alert = [\"$WORK/record.sh\"]"
sed -i 's/^audio_alerts = false/audio_alerts = true/' "$WORK/v.toml"
feed_ws_start --rate 20 --loop --now "$WORK/ws.jsonl"
REAL_BIN=$VANTOREL_BIN
VANTOREL_BIN="$WORK/recorded"
start_env "TYPESCRIPT=$WORK/typescript" -- -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts"
VANTOREL_BIN=$REAL_BIN
wait_footer_above 20 20
[[ -s "$WORK/record.sh.out" ]] || fail "the program did not run before the mute"
key m
wait_screen " - muted - q"
sleep 1 # what was on its way goes out
before=$(stat -c %s "$WORK/typescript")
runs=$(wc -l <"$WORK/record.sh.out")
shown=$(footer_count)
sleep 3
((shown + 30 < $(footer_count))) || fail "alerts stopped coming while muted"
python3 - "$WORK/typescript" "$before" <<'PY' || fail "a bell or a notice went out while muted"
import sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
sys.exit(1 if b"\x07" in data or b"]777;notify;" in data else 0)
PY
(($(wc -l <"$WORK/record.sh.out") == runs)) || fail "the program ran while muted"
key m
after=$(stat -c %s "$WORK/typescript")
sleep 2
python3 - "$WORK/typescript" "$after" <<'PY' || fail "no bell or notice once unmuted"
import sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
sys.exit(0 if b"\x07" in data and b"]777;notify;" in data else 1)
PY
(($(wc -l <"$WORK/record.sh.out") > runs)) || fail "the program did not run once unmuted"
key q
wait_exit 0
echo "desk keys: ok"
