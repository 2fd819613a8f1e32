#!/usr/bin/env bash
# Working the tape, on rows of known symbols sent one at a time by the test's WebSocket server:
# Down, Up and End select a row (in reverse video in the raw output), hold the view while new
# alerts arrive and count them in the footer, and go back to live; Space freezes and unfreezes;
# g shows the symbol board, whose counts are the rows' counts, s cycles its order, Enter picks a
# symbol; r collapses repeats; x snoozes the selected symbol (no bell for it meanwhile), X wakes
# them all; / finds the company's name, the headline and the keywords too.
source "$(dirname "$0")/lib.sh"
key() { tmux send-keys -t "$SESSION" "$@"; }
body() { screen | grep '^│' | grep -v '(ALRT)\|SYMBOL   ALRT'; }
footer() { footer_line; }

# The program's bytes, recorded by script(1) between it and the tmux pane.
make_recorder
REAL_BIN=$VANTOREL_BIN
VANTOREL_BIN=$WORK/recorded

# Sends one alert row, now: symbol, kind, tier, then name=value pairs of the row's JSON (a value
# that is JSON is taken as such).
sent=0
send_row() { # symbol kind tier [name=json ...]
  local frame
  frame=$(python3 - "$SOURCE_DIR/samples/alert_row.json" "$@" <<'PY'
import datetime, json, sys
row = json.load(open(sys.argv[1]))
symbol, kind, tier = sys.argv[2:5]
letters = {"hod_break": "H", "lod_break": "L", "volume_acceleration": "V", "top_reversal": "T",
           "bottom_reversal": "B", "squeeze": "S", "micro_squeeze": "M"}
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
row.update(symbol=symbol, alert_type=kind, alert_type_code=letters[kind], tier=tier,
           tier_display=tier, timestamp=now, bar_timestamp=now, has_breaking_news=False,
           breaking_news_keywords=[], news_headline=None, company_name="Plain Co")
for pair in sys.argv[5:]:
    name, value = pair.split("=", 1)
    try:
        row[name] = json.loads(value)
    except ValueError:
        row[name] = value
print(json.dumps({"type": "Alert", "data": row}))
PY
  )
  ws_cmd text "$frame"
  sent=$((sent + 1))
  wait_screen "${SHOWN:-$sent alerts (compact)}"
}
# The rows' symbols in the box, top to bottom, and the one in reverse video now.
symbols() { body | sed -n 's/^│.(..:..:..)  . \([A-Z]*\) .*/\1/p' | tr '\n' ' '; }
selected() {
  tmux capture-pane -p -e -t "$SESSION" | grep '^.*│' | grep -F $'\e[7m' |
    sed 's/\x1b\[[0-9;]*m//g' | sed -n 's/^│.(..:..:..)  . \([A-Z]*\) .*/\1/p'
}
recorded_reverse() { # symbol: the raw output drew its row in reverse video
  python3 - "$WORK/typescript" "$1" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
symbol = sys.argv[2]
sys.exit(0 if re.search(r"\x1b\[7m[^\n]*" + symbol, data) else 1)
PY
}

ws_server_start
# script(1) outlives the tmux server that a failing test kills: its monitor goes with the test.
trap 'pkill -f "^$REAL_BIN .*127.0.0.1:$WS_PORT/" 2>/dev/null || true; ws_server_stop; cleanup' EXIT
write_config 4 compact
sed -i 's/^audio_alerts = false$/audio_alerts = true/' "$WORK/v.toml" # the bell for tier A
start_env "TYPESCRIPT=$WORK/typescript" -- -c v.toml --websocket-url "ws://127.0.0.1:$WS_PORT/api/ws/alerts"
wait_ws 1 10 '"event": "open"'
send_row AAA hod_break A
send_row BBB lod_break B
send_row CCC volume_acceleration C 'company_name=Fdaco Holdings'
send_row DDD top_reversal B 'has_breaking_news=true' 'news_headline=FDA clears the trial'
send_row EEE squeeze C 'has_breaking_news=true' 'breaking_news_keywords=["fda","nod"]'
[[ "$(symbols)" == "EEE DDD CCC BBB " ]] || fail "the newest four are not shown: $(symbols)"

# --- Down selects the top row, Down again the next; the view holds while alerts arrive ---
key Down
wait_screen "5 alerts (compact) - 0 new, End for live - q"
[[ "$(selected)" == EEE ]] || fail "Down did not select the top row: '$(selected)'"
recorded_reverse EEE || fail "the raw output has no reverse video for EEE"
key Down Down Down Down
wait_screen "viewing 2-5, End for live"
[[ "$(selected)" == AAA ]] || fail "four more Downs did not reach AAA: '$(selected)'"
[[ "$(symbols)" == "DDD CCC BBB AAA " ]] || fail "the box did not scroll at its edge: $(symbols)"
send_row FFF hod_break C
wait_screen "viewing 3-6, 1 new, End for live"
[[ "$(symbols)" == "DDD CCC BBB AAA " ]] || fail "the view moved when an alert arrived: $(symbols)"
[[ "$(selected)" == AAA ]] || fail "the selection left its alert: '$(selected)'"
key Up
[[ "$(selected)" == BBB ]] || { sleep 0.5; [[ "$(selected)" == BBB ]]; } || fail "Up did not select BBB: '$(selected)'"
key End
wait_screen "6 alerts (compact) - q"
[[ "$(symbols)" == "FFF EEE DDD CCC " ]] || fail "End did not go live: $(symbols)"
[[ -z "$(selected)" ]] || fail "a row is still selected after End"

# --- Space freezes the view, and counts what arrives; Space again goes live ---
key Space
wait_screen "6 alerts (compact) - frozen, End for live - q"
send_row GGG hod_break C
wait_screen "7 alerts (compact) - viewing 2-5, 1 new"
[[ "$(symbols)" == "FFF EEE DDD CCC " ]] || fail "the frozen view moved: $(symbols)"
key Space
wait_screen "7 alerts (compact) - q"
[[ "$(symbols)" == "GGG FFF EEE DDD " ]] || fail "Space did not go live: $(symbols)"

# --- repeats: AAA's hod_break twice more within the window ---
send_row AAA hod_break A
send_row AAA hod_break B
body | grep -E '^│.\(..:..:..\)  H AAA ' | head -n 1 | grep -q ' x3' ||
  fail "the third AAA hod_break does not show x3: $(body)"
key r
wait_screen "repeats collapsed: 2 hidden"
[[ $(body | grep -c ' AAA ') == 1 ]] || fail "r left more than one AAA row: $(body)"
key r
wait_screen "9 alerts (compact) - q"

# --- the symbol board: counts equal to the rows', orders, Enter ---
key g
wait_screen "7 symbols by last alert"
board() { screen | grep '^│' | grep -v 'SYMBOL'; }
python3 - "$(board)" <<'PY' || fail "the board's counts are not the rows' counts: $(board)"
import sys
want = {"AAA": (3, 2), "BBB": (1, 0), "CCC": (1, 0), "DDD": (1, 0), "EEE": (1, 0),
        "FFF": (1, 0), "GGG": (1, 0)}
seen = {}
for line in sys.argv[1].splitlines():
    parts = line.strip("│").split()
    if parts and parts[0].lstrip(">") in want:
        seen[parts[0].lstrip(">")] = (int(parts[1]), 0 if parts[2] == "-" else int(parts[2]))
shown = {k: v for k, v in want.items() if k in seen}
sys.exit(0 if shown and all(seen[k] == v for k, v in shown.items()) else 1)
PY
[[ "$(board | head -n 1 | awk '{print $2}')" == AAA ]] || fail "the newest activity is not first: $(board)"
key s
wait_screen "7 symbols by count"
[[ "$(board | head -n 1 | awk '{print $2}')" == AAA ]] || fail "AAA has the most alerts: $(board)"
key s s s
wait_screen "7 symbols by last alert"
key Down Down # the first selects the top symbol, AAA; the second the next, GGG
key Home      # the last: BBB, the oldest activity
key Enter
wait_screen "symbol BBB: 8 hidden"
[[ "$(symbols)" == "BBB " ]] || fail "Enter on BBB did not filter the rows to it: $(symbols)"
key / Escape
wait_screen "9 alerts (compact) - q"

# --- snooze: x on the selected row hides its symbol and silences it; X wakes it ---
key Down
[[ "$(selected)" == AAA ]] || { sleep 0.5; [[ "$(selected)" == AAA ]]; } || fail "AAA is not selected: '$(selected)'"
key x
wait_screen "6 alerts (compact) - snoozed: AAA 15m: 3 hidden - q"
body | grep -q ' AAA ' && fail "a snoozed symbol's rows are shown: $(body)"
bells() { python3 -c 'import sys; print(open(sys.argv[1],"rb").read().count(b"\x07"))' "$WORK/typescript"; }
before=$(bells)
SHOWN="snoozed: AAA 15m: 4 hidden" send_row AAA hod_break A # stored and counted, not shown
send_row_rings=$(bells)
SHOWN="7 alerts (compact) - snoozed: AAA 15m: 4 hidden" send_row HHH hod_break A # it rings
[[ $send_row_rings == "$before" ]] || fail "a snoozed symbol's tier A alert rang the bell"
deadline=$((SECONDS + 5))
until (($(bells) > before)); do
  ((SECONDS < deadline)) || fail "a tier A alert of another symbol did not ring"
  sleep 0.1
done
key X
wait_screen "11 alerts (compact) - q"
body | grep -q ' AAA ' || fail "X did not wake AAA: $(body)"

# --- search: the company, the headline and the keywords, in any letter case ---
key / f d a Enter
wait_screen "matching fda"
[[ "$(symbols)" == "EEE DDD CCC " ]] || fail "/fda did not find the name, headline and keywords: $(symbols)"
key / Escape
wait_screen "11 alerts (compact) - q"

# --- a paste is text for the search's prompt only: never keys (a pasted q does not quit) ---
key -l $'\e[200~qx\e[201~'
sleep 0.5
[[ ! -s "$WORK/exit" ]] || fail "a pasted q quit the monitor"
screen | grep -q 'snoozed' && fail "a pasted x was taken for the snooze key"
key /
key -l $'\e[200~FDA\e[201~'
key Enter
wait_screen "matching FDA"
[[ "$(symbols)" == "EEE DDD CCC " ]] || fail "the pasted search did not find FDA: $(symbols)"
key / Escape
wait_screen "11 alerts (compact) - q"
key q
wait_exit 0
echo "tape keys: ok"
