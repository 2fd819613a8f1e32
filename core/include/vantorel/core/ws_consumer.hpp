// The WebSocket alert source: one connection to the alert server, each server message turned into
// an event, the server's pings answered, and a new connection after every failure until shutdown
// is requested.
#pragma once

#include <vantorel/core/events.hpp>
#include <vantorel/core/journal.hpp>
#include <vantorel/core/source.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vantorel::core {

class WebSocketConsumer {
  public:
    // Waits that tests shorten; the program uses the defaults.
    struct Timing {
        std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
        // A ping frame goes to the server this often, and a connection on which nothing at all
        // came for twice this long is lost (`connection.websocket_ping_seconds`).
        std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(10);
        // How long a closing handshake the server began may take before the connection is
        // dropped anyway: a server that sends its close frame and keeps the TCP connection
        // open must not hold the monitor.
        std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(2);
        // How long a close frame sent on shutdown may wait for the server's answer before the
        // connection is dropped anyway.
        std::chrono::steady_clock::duration close_grace = std::chrono::milliseconds(500);
        // The longest each step of opening a connection may take: the TCP connect, the TLS
        // handshake and the WebSocket opening handshake. A server (or a load balancer in front
        // of a dead one) that takes the connection and never answers is then an unanswered
        // attempt, followed by the next at once. The TCP connect's bound is short: a network
        // that drops packets answers no SYN, and the kernel's own retries come ever later, so a
        // network that is back would otherwise wait for the next of them.
        std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(2);
        std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(30);
        std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    };

    // Holds a copy of `url` (ws:// or wss://, the API key in its query). Validates nothing: a bad
    // URL shows up as failed connection attempts; check_url tells one before.
    explicit WebSocketConsumer(std::string url);

    // Success when `url` is one the consumer can connect to; else the error starts "URL error: "
    // and says why (it does not read, another scheme than ws or wss, no host), never showing
    // the URL, whose query may carry a key.
    [[nodiscard]] static Outcome check_url(const std::string& url);

    // Connects and consumes until shutdown is requested; after every failure logs it, sends
    // Disconnected and tries again as ReconnectFsm says: at once after a connection that was
    // live, or an attempt without an answer; after the reconnect delay (cut short by shutdown)
    // after a failed attempt; after a refused handshake (an HTTP status other than 101) the
    // delay doubled at each refusal, up to a minute, with Disconnected naming the refusal. Never
    // returns an error. Releases `alerts` (closing the channel) when it returns. Each
    // connection logs the URL with its password masked and without its query, which carries
    // the API key; no error text holds the query. A new connection says nothing of the
    // server's own feed until the server does: while its last report was that the feed is down,
    // connecting sends Disconnected for the server's feed instead of Connected.
    boost::asio::awaitable<Outcome> run(AlertSender alerts, ShutdownReader shutdown);

    void set_timing(Timing timing) { timing_ = timing; }
    // Every alert and news message is journalled as its frame's text, before it is sent on.
    void set_journal(std::shared_ptr<Journal> journal) { journal_ = std::move(journal); }

  private:
    std::string url_;
    Timing timing_;
    std::shared_ptr<Journal> journal_;
};

} // namespace vantorel::core
