#!/usr/bin/env bash
# The box in an 80x24 window, the default of most terminals: as wide as the window, whole rows
# with the tier column, the right border and the whole footer. The server's report that its own
# feed is down (a Status message the sample feed sends on SIGUSR1) shows in the footer with the
# time it came; the report that it is up again (SIGUSR2) clears it. At 60 columns the same holds.
source "$(dirname "$0")/lib.sh"
grep -F '"type":"Alert"' "$SOURCE_DIR/samples/ws_messages.jsonl" >"$WORK/rows.jsonl"
# The file once, then only pings: the screen holds still.
feed_ws_start --rate 20 --now "$WORK/rows.jsonl"
write_config 4 standard
WINDOW_COLS=80 WINDOW_ROWS=24 start -c v.toml --websocket-url "ws://127.0.0.1:$FEED_PORT/api/ws/alerts"
wait_screen "7 alerts (standard) - q"
# The legend names the server (it has scrolled up above the box, which fills the window).
tmux capture-pane -p -S - -t "$SESSION" | grep -qxF "Monitoring: ws://127.0.0.1:$FEED_PORT/api/ws/alerts" ||
  fail "the legend does not name the server"

# 80 columns: the columns that fit, each whole, with the tier; every line closed by its border.
check_box_width 80
screen | grep -qxF "│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME       FLOAT T          │" ||
  fail "80 columns: not the expected headings"
rows=$(screen | grep -cE '^│ \([0-9:]{8}\)  [HLVTBSM] [A-Z]+ +\$[0-9.]+ +[-+][0-9.]+% +[0-9.]+[KMB]?\( *[0-9.]+x\) +\S+ [ABC] +│$' || true)
((rows == 4)) || fail "80 columns: $rows whole rows with their tier, expected 4"

# The server reports its feed down: the footer says so, with the time, at once.
kill -USR1 "$FEED_PID"
wait_screen "server reports feed down since" 2
grep -qF "sending Status connected=false to 1 client(s)" "$FEED_ERR" || fail "the feed did not log the Status it sent"
since=$(footer_line | sed -n 's/.*feed down since \([0-9:]\{8\}\).*/\1/p')
[[ -n "$since" ]] && is_recent_time "$since" || fail "the time the feed went down is not now: $(footer_line)"
check_box_width 80
# The connection itself is untouched.
log_since_start | grep -q "WebSocket error" && fail "a Status message ended the connection"

# And up again: the usual footer.
kill -USR2 "$FEED_PID"
deadline=$((SECONDS + 2))
until ! screen | grep -qF "feed down" && footer_line | grep -qF " - 7 alerts (standard) - q "; do
  ((SECONDS < deadline)) || fail "Status true did not clear the footer: $(footer_line)"
  sleep 0.1
done

# 60 columns: narrower still, every line whole; the state in shorter words.
tmux resize-window -t "$SESSION" -x 60 -y 24
sleep 1
check_box_width 60
kill -USR1 "$FEED_PID"
wait_screen "feed down " 2
check_box_width 60
footer_line | grep -qE ' - 7 alerts \(standard\) - feed down [0-9:]{8} ' || fail "60 columns: $(footer_line)"

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "ws feed status: ok"
