// Connecting to a broker: the address an AMQP URL names, read once, and the connection to it,
// made on a short-lived thread of its own (name lookup, TCP, TLS handshake and login block in
// the client library and cannot be made otherwise).
#pragma once

#include "amqp_error.hpp"
#include "rabbitmq_c.hpp"

#include <boost/asio/awaitable.hpp>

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

// Connects (the server certificate and host name checked against the system's CA store for
// amqps), logs in and negotiates heartbeats on a thread of its own, and hands the logged-in
// client over to the caller's thread. Cancelled through the caller's slot, the attempt's
// socket is shut down so that its thread ends promptly, and system_error(operation_aborted)
// is thrown. Errors: "could not open socket to {host}:{port}: {why} ({cause})", the broker's
// refusal of the login, "login failed: {why}".
boost::asio::awaitable<AmqpResult<OwnedState>> connect_and_log_in(AmqpAddress address);

} // namespace larkspire::common::detail
