#include "ws_session.hpp"
#include "ws_target.hpp"

#include <vantorel/core/ws_consumer.hpp>

#include <utility>

namespace vantorel::core {

namespace asio = boost::asio;

WebSocketConsumer::WebSocketConsumer(std::string url) : url_(std::move(url)) {}

Outcome WebSocketConsumer::check_url(const std::string& url) {
    if (auto target = detail::parse_target(url); !target)
        return target.error();
    return {};
}

asio::awaitable<Outcome> WebSocketConsumer::run(AlertSender alerts, ShutdownReader shutdown) {
    ReconnectFsm fsm({"Shutdown requested, stopping WebSocket consumer",
                      "Reconnecting to WebSocket...", "WebSocket error: "});
    // A session ends without error only when shutdown ended it.
    const ReconnectActions actions{
        [&]() -> asio::awaitable<SessionEnd> {
            auto outcome = co_await detail::run_session(url_, timing_, alerts, shutdown,
                                                        journal_.get(), server_feed_down_);
            if (outcome)
                co_return SessionEnd{ReconnectFsm::Result::Shutdown, {}};
            co_return SessionEnd{ReconnectFsm::Result::Failed, outcome.error().message()};
        },
        {}};
    co_await run_reconnecting(std::move(fsm), actions, alerts, shutdown, timing_.reconnect_delay);
    co_return Outcome{};
}

} // namespace vantorel::core
