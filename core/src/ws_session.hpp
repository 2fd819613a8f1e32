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

#include <string>

namespace vantorel::core::detail {

// One connection to `url`, from the attempt to its end. Success when shutdown ended it (a close
// frame was sent); otherwise the error that ended it: the URL's ("URL error: ..."), the
// connection error as the WebSocket client words it, a step of opening it that ran past its
// time limit in `timing` ("TCP connect timed out after 30 s", "TLS handshake ...", "WebSocket
// opening handshake ..."), "Connection closed by server", "WebSocket receive error: ...",
// "WebSocket stream ended". Every wait, connecting included, gives way to shutdown at once.
// Logs the URL it connects to with the password masked and without the query (which carries
// the key); no error text holds the query. Once connected it sends Connected, or, when
// `server_feed_down` says the server's last report (on this connection or an earlier one) was
// that its own feed is down, Disconnected for the server's feed; it keeps the server's reports
// in `server_feed_down` for the next connection. Each alert and news message is journalled as
// its frame's text when `journal` is given, before it is sent on. The caller awaits it, so the
// references outlive it.
boost::asio::awaitable<Outcome> run_session(std::string url,
                                            WebSocketConsumer::Timing timing,
                                            AlertSender& alerts,
                                            ShutdownReader& shutdown,
                                            Journal* journal,
                                            bool& server_feed_down);

// What every connection's TCP socket gets, under TLS or not: TCP_NODELAY (a failure ignored),
// then SO_KEEPALIVE with a first probe after 30 s of silence and further probes every 10 s.
// True when keep-alive could be switched on.
bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

} // namespace vantorel::core::detail
