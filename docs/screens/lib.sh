# What the scripts that make the pictures share (capture.sh, xterm.sh source it): the checkout
# as the working folder, the ci preset's programs, a folder of the run's own ($work) with the
# sample feed's alert rows (ws.jsonl), those rows spread over the last hour, and the sample
# feed's WebSocket server started on a free port.
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
here=docs/screens
bin=$PWD/build/ci/tui/vantorel
feed=$PWD/build/ci/tools/vantorel-feed
work=$(mktemp -d)
grep -v '"type":"Status"' samples/ws_messages.jsonl >"$work/ws.jsonl"

# Writes $work/board.jsonl: the sample rows, each symbol's as many times as its weight, dated at
# the same spread of minutes within the last hour on every run, oldest first, so that the
# board's activity shows.
spread_rows() {
  python3 - "$work/ws.jsonl" >"$work/board.jsonl" <<'PY'
import datetime, json, random, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if '"type":"Alert"' in l]
now = datetime.datetime.now(datetime.timezone.utc)
shot = random.Random(7)
weights = {"QBTX": 9, "HLXO": 6, "ZYNE": 5, "NVRA": 3, "GLDR": 2, "PRMT": 2, "MCRO": 1}
out = []
for row in rows:
    for _ in range(weights.get(row["data"]["symbol"], 1)):
        r = json.loads(json.dumps(row))
        at = now - datetime.timedelta(minutes=shot.uniform(0, 58))
        r["data"]["timestamp"] = at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        out.append((at, r))
for _, r in sorted(out, key=lambda p: p[0]):
    print(json.dumps(r))
PY
}

# Starts `vantorel-feed ws` on a free port of 127.0.0.1 with the arguments given (its options
# and file); sets feed_pid and port once it serves.
start_feed() {
  "$feed" ws --listen 127.0.0.1:0 "$@" 2>"$work/feed.err" &
  feed_pid=$!
  for _ in $(seq 1 50); do grep -q 'serving' "$work/feed.err" && break; sleep 0.1; done
  port=$(sed -n 's|.* on ws://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/feed.err")
}
