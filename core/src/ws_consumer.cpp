#include "ws_session.hpp"
#include "ws_target.hpp"

#include <larkspire/common/redact.hpp>
#include <vantorel/core/ws_consumer.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

namespace vantorel::core {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int KEEPALIVE_IDLE_S = 30;
constexpr int KEEPALIVE_INTERVAL_S = 10;

} // namespace

std::string mask_url_query(std::string text, const std::string& url) {
    const auto mark = url.find('?');
    if (mark == std::string::npos || mark + 1 == url.size())
        return text;
    const std::string query = url.substr(mark + 1);
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at + 3))
        text.replace(at, query.size(), "***");
    return text;
}

WebSocketConsumer::WebSocketConsumer(std::string url) : url_(std::move(url)) {}

bool WebSocketConsumer::set_tcp_keepalive(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec)
        return false;
    const int fd = socket.native_handle();
    const int idle = KEEPALIVE_IDLE_S;
    const int interval = KEEPALIVE_INTERVAL_S;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

asio::awaitable<Outcome> WebSocketConsumer::run(AlertSender alerts, ShutdownReader shutdown) {
    ReconnectFsm fsm({"Shutdown requested, stopping WebSocket consumer",
                      "Reconnecting to WebSocket...", "WebSocket error: "});
    // A session ends without error only when shutdown ended it.
    const ReconnectActions actions{
        [&]() -> asio::awaitable<SessionEnd> {
            auto outcome = co_await connect_and_consume(alerts, shutdown);
            if (outcome)
                co_return SessionEnd{ReconnectFsm::Result::Shutdown, {}};
            co_return SessionEnd{ReconnectFsm::Result::Failed, outcome.error().message()};
        },
        {}};
    co_await run_reconnecting(std::move(fsm), actions, alerts, shutdown, timing_.reconnect_delay);
    co_return Outcome{};
}

asio::awaitable<Outcome> WebSocketConsumer::connect_and_consume(AlertSender& alerts,
                                                                ShutdownReader& shutdown) {
    spdlog::info("Connecting to WebSocket: {}", larkspire::common::mask_url_without_query(url_));
    auto target = detail::parse_target(url_);
    if (!target)
        co_return ErrorChain(mask_url_query(std::move(target).error(), url_));

    co_return co_await detail::connect_session(url_, timing_, alerts, shutdown, journal_.get(),
                                               std::move(*target));
}

} // namespace vantorel::core
