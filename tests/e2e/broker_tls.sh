#!/usr/bin/env bash
# amqps end to end, on the node's TLS listener (AMQPS_URL, host localhost) with the throwaway CA
# that signed its certificate (VANTOREL_BROKER_CA). Without that CA the start-up fails and names
# the verification failure; trusting it through SSL_CERT_FILE, the program consumes over TLS and
# shows what the plain port published. The banner and the log show the amqps URL, password masked.
source "$(dirname "$0")/lib.sh"
[[ -n "${AMQPS_URL:-}" && -n "${VANTOREL_BROKER_CA:-}" ]] || { echo "no TLS listener: skipped"; exit 77; }
broker_vhost
Q=larkspire.alerts.evaluated.vantorel-terminal
TLS_URL="${AMQPS_URL%/}/$VHOST"
USERINFO=${TLS_URL#amqps://}
USERINFO=${USERINFO%%@*} # user:password
[[ "$USERINFO" == *:* ]] || fail "AMQPS_URL has no password to mask: $TLS_URL"
SHOWN_URL="amqps://${USERINFO%%:*}:****@${TLS_URL#*@}"
write_config 8 compact

no_password() { # where text
  ! grep -qF "$USERINFO@" <<<"$2" || fail "the password is in the $1"
}

# Only the system's authorities: the broker's certificate is refused and start-up fails.
start_env -u SSL_CERT_FILE -u SSL_CERT_DIR -- -c v.toml --rabbitmq-url "$TLS_URL"
wait_exit 1 20
wait_screen "Failed to create RabbitMQ pool"
wait_screen "SSL peer cert verification failed"
no_password screen "$(screen)"
no_password log "$(log_since_start)"

# The CA trusted: connected over TLS, alerts published on the plain port show.
LOG_START=$(($(wc -l <"$LOG") + 1))
start_env SSL_CERT_FILE="$VANTOREL_BROKER_CA" -- -c v.toml --rabbitmq-url "$TLS_URL"
wait_screen "0 alerts (compact)"
wait_log "Connected to RabbitMQ, consuming from $Q"
screen | grep -qxF "Connection: RabbitMQ ($SHOWN_URL)" || fail "the banner does not show $SHOWN_URL"
log_since_start | grep -qF "Connecting to RabbitMQ: $SHOWN_URL" || fail "the log does not show $SHOWN_URL"
# grep reads the whole listing: RabbitMQ 4's rabbitmqctl fails when its output is cut short.
ctl list_connections vhost ssl | grep -xF "$VHOST	true" >/dev/null || fail "no TLS connection on $VHOST"

publish --now "$SOURCE_DIR/samples/alerts.jsonl"
wait_screen "7 alerts (compact)"
deadline=$((SECONDS + 15))
until [[ "$(queue_messages "$Q")" == "0" ]]; do
  ((SECONDS < deadline)) || fail "deliveries left unacknowledged: $(queue_messages "$Q")"
  sleep 0.5
done
no_password screen "$(screen)"
no_password log "$(log_since_start)"

tmux send-keys -t "$SESSION" q
wait_exit 0
echo "broker tls: ok"
