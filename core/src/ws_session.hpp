// One WebSocket connection of the alert source, from the attempt to its end: the URL read, the
// host resolved, the connection opened on the stream its scheme names, its socket set up, and
// every server message turned into an event. Internal to the core library (its tests include
// it); WebSocketConsumer runs one after another.
#pragma once

#include <vantorel/core/journal.hpp>
#include <vantorel/core/source.hpp>
#include <vantorel/core/ws_consumer.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vantorel::core::detail {

// What a session leaves for the consumer's run: what it learnt of the server for the next
// session, and how this one went.
struct SessionFacts {
    // Kept from session to session:
    bool server_feed_down = false;    // the server's last report was that its feed is down
    bool binary_alert_logged = false; // an alert in a binary frame has been logged once
    // Of the last session, set afresh by each:
    std::optional<std::chrono::steady_clock::time_point> live_since; // when Connected went
    std::optional<std::chrono::system_clock::time_point> last_heard; // anything from the server
    bool unanswered = false; // a step of opening the connection ran past its time limit
    std::string refusal;     // the server refused the handshake: why, as the footer says it
    bool backs_off = false;  // with a refusal: one that asking again does not mend (not a 5xx)
};

// Why a server that answers the opening handshake with `status` instead of 101 refused it, as
// the footer says it ("server refused the key (401)"), and whether asking again soon is
// pointless (every status but a 5xx, which a server that is starting or overloaded gives).
struct HandshakeRefusal {
    std::string reason;
    bool backs_off;
};
[[nodiscard]] HandshakeRefusal handshake_refusal(unsigned status);

// One connection to `url`, from the attempt to its end. Success when shutdown ended it (a close
// frame was sent); otherwise the error that ended it: the URL's ("URL error: ..."), the
// connection error as the WebSocket client words it, a step of opening it that ran past its
// time limit in `timing` ("TCP connect timed out after 30 s", "TLS handshake ...", "WebSocket
// opening handshake ..."), "Connection closed by server", "WebSocket receive error: ...",
// "WebSocket stream ended", "No traffic from the server for 20 s", "Connection closed by server:
// the closing handshake took over 2 s", "HTTP error: ...", "WebSocket handshake refused: ...".
// Every wait, connecting included, gives way to shutdown at once.
// Logs the URL it connects to with the password masked and without the query (which carries
// the key); no error text holds the query. Once connected it sends Connected, or, when
// `server_feed_down` says the server's last report (on this connection or an earlier one) was
// that its own feed is down, Disconnected for the server's feed; it keeps the server's reports
// in `facts` for the next connection, with how this one went. Each alert and news message is
// journalled as its frame's text when `journal` is given, before it is sent on. A ping frame
// goes out every ping interval; a connection on which nothing came for twice that is ended. An
// answer to the opening handshake that names an extension or a subprotocol the client did not
// offer is refused, and so is a close frame whose code no endpoint may send. The caller awaits
// it, so the references outlive it.
boost::asio::awaitable<Outcome> run_session(std::string url,
                                            WebSocketConsumer::Timing timing,
                                            AlertSender& alerts,
                                            ShutdownReader& shutdown,
                                            Journal* journal,
                                            SessionFacts& facts);

// What every connection's TCP socket gets, under TLS or not: TCP_NODELAY (a failure ignored),
// then SO_KEEPALIVE with a first probe after 30 s of silence, further probes every 10 s and
// the connection dropped after 3 unanswered, and TCP_USER_TIMEOUT, so that data the peer does
// not acknowledge for 30 s ends it too. True when keep-alive could be switched on.
bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

} // namespace vantorel::core::detail
