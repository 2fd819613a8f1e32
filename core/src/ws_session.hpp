// One WebSocket connection, from resolving the host to the connection's end. Internal to the
// core library.
#pragma once

#include "ws_target.hpp"

#include <vantorel/core/ws_consumer.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantorel::core::detail {

// Resolves the host, then connects and consumes on the stream kind of the URL's scheme, as
// WebSocketConsumer::connect_and_consume describes; `server_feed_down` keeps the server's last
// report on its own feed across connections. The caller awaits it, so the references
// outlive it.
boost::asio::awaitable<Outcome> connect_session(std::string url,
                                                WebSocketConsumer::Timing timing,
                                                AlertSender& alerts,
                                                ShutdownReader& shutdown,
                                                Journal* journal,
                                                bool& server_feed_down,
                                                Target target);

} // namespace vantorel::core::detail
