// The WebSocket alert source: one connection to the alert server, each server message turned into
// an event, the server's pings answered, and a new connection after every failure until shutdown
// is requested.
#pragma once

#include <vantorel/core/events.hpp>
#include <vantorel/core/journal.hpp>
#include <vantorel/core/source.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace vantorel::core {

class WebSocketConsumer {
  public:
    // Waits that tests shorten; the program uses the defaults.
    struct Timing {
        std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
        // How long a close frame sent on shutdown may wait for the server's answer before the
        // connection is dropped anyway.
        std::chrono::steady_clock::duration close_grace = std::chrono::milliseconds(500);
        // The longest each step of opening a connection may take: the TCP connect, the TLS
        // handshake and the WebSocket opening handshake. A server (or a load balancer in front
        // of a dead one) that takes the connection and never answers is then a failed attempt,
        // retried as any other.
        std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
        std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(30);
        std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    };

    // Holds a copy of `url` (ws:// or wss://, the API key in its query). Validates nothing: a bad
    // URL shows up as failed connection attempts.
    explicit WebSocketConsumer(std::string url);

    // Connects and consumes until shutdown is requested; after every failure logs it, sends
    // Disconnected and tries again after the reconnect delay (cut short by shutdown). Never
    // returns an error. Releases `alerts` (closing the channel) when it returns.
    boost::asio::awaitable<Outcome> run(AlertSender alerts, ShutdownReader shutdown);

    // One connection from the attempt to its end. Success when shutdown ended it (a close frame
    // was sent); otherwise the error that ended it: the connection error as the WebSocket client
    // or the URL parser words it, a step of opening it that ran past its time limit ("TCP
    // connect timed out after 30 s", "TLS handshake ...", "WebSocket opening handshake ..."),
    // "Connection closed by server", "WebSocket receive error: ...", "WebSocket stream ended".
    // Every wait, connecting included, gives way to shutdown at once. Error texts never hold the
    // URL's query. Once connected it sends Connected, or, when the server's last report (on this
    // connection or an earlier one) was that its own feed is down, Disconnected for the server's
    // feed: a new connection says nothing of the server's feed until the server does.
    boost::asio::awaitable<Outcome> connect_and_consume(AlertSender& alerts,
                                                        ShutdownReader& shutdown);

    // On the TCP socket under a connection (plain or TLS): TCP_NODELAY (a failure ignored), then
    // SO_KEEPALIVE with a first probe after 30 s of silence and further probes every 10 s. True
    // when keep-alive could be switched on.
    static bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

    void set_timing(Timing timing) { timing_ = timing; }
    // Every alert and news message is journalled as its frame's text, before it is sent on.
    void set_journal(std::shared_ptr<Journal> journal) { journal_ = std::move(journal); }

  private:
    std::string url_;
    Timing timing_;
    std::shared_ptr<Journal> journal_;
    bool server_feed_down_ = false; // the server's last Status said its feed is down
};

// `text` with every occurrence of the query of `url` (after its first "?") replaced by "***", so
// that the API key never reaches the log or the terminal. `text` unchanged when `url` has none.
[[nodiscard]] std::string mask_url_query(std::string text, const std::string& url);

} // namespace vantorel::core
