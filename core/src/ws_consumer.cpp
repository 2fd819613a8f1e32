/*
 * Runs the WebSocket alert source on the shared reconnect loop. Each connect action is one
 * run_session call, whose outcome and recorded facts become the SessionEnd that decides the next
 * step. A failed session therefore does not end run, which returns an empty Outcome once the loop
 * stops.
 */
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
                      "Reconnecting to WebSocket...", "WebSocket error: "},
                     {timing_.reconnect_delay});
    // Kept outside the lambda because run_session resets only the per-connection fields:
    // server_feed_down must survive into the next connection.
    detail::SessionFacts facts;
    // A session ends without error only when shutdown ended it.
    const ReconnectActions actions{
        [&]() -> asio::awaitable<SessionEnd> {
            auto outcome = co_await detail::run_session(url_, timing_, alerts, shutdown,
                                                        journal_.get(), facts);
            if (outcome)
                co_return SessionEnd{ReconnectFsm::Result::Shutdown};
            SessionEnd end{ReconnectFsm::Result::Failed, outcome.error().message()};
            // Tested first: live_since is set only after a successful upgrade, so such a session
            // was lost, not refused.
            if (facts.live_since) {
                end.result = ReconnectFsm::Result::Lost;
                end.live_for = std::chrono::steady_clock::now() - *facts.live_since;
                end.last_heard = facts.last_heard;
            } else if (facts.unanswered) {
                end.result = ReconnectFsm::Result::Unanswered;
            } else if (!facts.refusal.empty()) {
                end.refusal = facts.refusal;
                // A 503 leaves backs_off false, so its reason is reported but the result stays
                // Failed; a 401 becomes Refused.
                if (facts.backs_off)
                    end.result = ReconnectFsm::Result::Refused;
            }
            co_return end;
        },
        {}};
    co_await run_reconnecting(std::move(fsm), actions, alerts, shutdown);
    co_return Outcome{};
}

} // namespace vantorel::core
