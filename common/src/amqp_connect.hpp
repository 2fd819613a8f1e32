// Connecting to a broker: the address an AMQP URL names, read once, and the connection to it,
// made on a short-lived thread of its own (name lookup, TCP, TLS handshake and login block in
// the client library and cannot be made otherwise).
#pragma once

#include "amqp_error.hpp"
#include "rabbitmq_c.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace larkspire::common::detail {

// What an AMQP URL names, read once when the setting is checked and reused for every
// connection.
struct AmqpAddress {
    std::string url; // as given; shown only masked
    std::string host;
    int port = 5672;
    std::string vhost = "/";
    std::string user;
    std::string password;
    bool tls = false;
};

// The address of an AMQP URL (amqp:// or amqps://). "amqp://host/" names the default virtual
// host "/". Error: "invalid AMQP URL '{masked url}': {client's reason}".
[[nodiscard]] AmqpResult<AmqpAddress> parse_amqp_url(const std::string& url);

// The client's connection state, destroyed (socket closed) with its owner.
struct StateDeleter {
    void operator()(amqp_connection_state_t s) const { amqp_destroy_connection(s); }
};
using OwnedState = std::unique_ptr<amqp_connection_state_t_, StateDeleter>;

// How a connection is made and kept.
struct ConnectLimits {
    // The heartbeat interval offered to the broker (it may choose a shorter one): a broker
    // that sends nothing for twice the interval agreed is lost.
    int heartbeat_seconds = 10;
    // The longest the TCP connect may take. Short when reconnecting: a network that drops
    // packets answers no SYN and the kernel's own retries come ever later, so a network that is
    // back would otherwise wait for the next of them.
    std::chrono::milliseconds tcp_connect{10'000};
};

// Connects (the server certificate and host name checked against the system's CA store for
// amqps), logs in and negotiates heartbeats on a thread of its own, and hands the logged-in
// client over to the caller's thread. The socket gets TCP_USER_TIMEOUT of twice the heartbeat:
// what the broker does not acknowledge for that long ends the connection. Cancelled through the
// caller's slot, the attempt's socket is shut down so that its thread ends promptly, and
// system_error(operation_aborted) is thrown. Errors: "could not open socket to {host}:{port}:
// {why} ({cause})", the broker's refusal of the login (with its reply code: 403
// ACCESS_REFUSED, 530 NOT_ALLOWED for the virtual host), "login failed: {why}"; a connect or
// login that ran past its time limit is marked unanswered.
boost::asio::awaitable<AmqpResult<OwnedState>> connect_and_log_in(AmqpAddress address,
                                                                  ConnectLimits limits);

} // namespace larkspire::common::detail
