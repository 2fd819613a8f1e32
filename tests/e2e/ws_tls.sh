#!/usr/bin/env bash
# wss: a server whose certificate no trusted authority signed is refused; trusting the test CA
# through SSL_CERT_FILE makes the same server work, and a dropped connection is a stream end.
source "$(dirname "$0")/lib.sh"
ws_server_start --tls
write_config 8 compact
ROW=$(tr -d '\n' <"$SOURCE_DIR/samples/alert_row.json")

# Not trusted: the handshake fails with a TLS error and is retried; nothing reaches the server's
# WebSocket layer.
start_env -u SSL_CERT_FILE -u SSL_CERT_DIR -- -c v.toml --websocket-url "wss://localhost:$WS_PORT/ws" --api-key "tls-key"
wait_log "WebSocket error: TLS error: certificate verify failed"
[[ $(ws_count '"event": "request"') == 0 ]] || fail "a request went to an untrusted server"
tmux send-keys -t "$SESSION" q
wait_exit 0 3

# The name in the certificate must match the URL's host: trusted CA, the certificate names
# localhost only.
LOG_START=$(($(wc -l <"$LOG") + 1))
start_env SSL_CERT_FILE="$WORK/tls/ca.pem" -- -c v.toml --websocket-url "wss://127.0.0.1:$WS_PORT/ws"
wait_log "WebSocket error: TLS error: certificate verify failed"
tmux send-keys -t "$SESSION" q
wait_exit 0 3
[[ $(ws_count '"event": "request"') == 0 ]] || fail "a request went to a server of another name"

# Trusted: connected, rows flow. A peer that drops TCP without TLS close_notify ends the stream
# as a plain one does, and the next connection follows.
LOG_START=$(($(wc -l <"$LOG") + 1))
start_env SSL_CERT_FILE="$WORK/tls/ca.pem" -- -c v.toml --websocket-url "wss://localhost:$WS_PORT/ws" --api-key "tls-key"
wait_ws 1 15 '"event": "open"'
wait_log "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"
ws_cmd "text {\"type\":\"Alert\",\"data\":$ROW}"
wait_screen "QBTX"
ws_cmd "drop"
wait_log "WebSocket error: WebSocket stream ended"
grep -q "stream truncated" <(log_since_start) && fail "a dropped TLS connection was logged as a receive error"
wait_ws 2 15 '"event": "open"'
tmux send-keys -t "$SESSION" q
wait_exit 0 5
wait_ws 1 5 '"event": "close"'
echo "websocket tls: ok"
