// What both alert sources share: the outcome of a run, a shutdown wait to race a source's own
// waits against, and the reconnect loop that performs the actions of ReconnectFsm.
#pragma once

#include <vantorel/core/error_chain.hpp>
#include <vantorel/core/events.hpp>
#include <vantorel/core/reconnect.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vantorel::core {

// Completes once shutdown has been requested; never while the flag is false, also when it can
// no longer change. For racing a source's wait against shutdown: it consumes nothing, and when
// it loses the race it returns without an exception. Its completion alone does not say that
// shutdown was requested unless it won the race.
boost::asio::awaitable<void> until_shutdown(ShutdownReader& shutdown);

// How one session of a source ended.
struct SessionEnd {
    // Shutdown, Failed, Lost, NodeLost, Unanswered, Refused, QueueVanished, QueueTaken or Fatal
    ReconnectFsm::Result result;
    std::string error = {}; // what failed
    // With Lost: how long the session had been live, and when it last heard from its peer.
    std::chrono::steady_clock::duration live_for = {};
    std::optional<std::chrono::system_clock::time_point> last_heard = {};
    // Why the server or the broker refused the attempt, as the footer says it; empty when it
    // did not (the footer says that the source reconnects).
    std::string refusal = {};
};

// What a source does for each action of the reconnect loop.
struct ReconnectActions {
    std::function<boost::asio::awaitable<SessionEnd>()> connect;
    // Sets the lost queue up again (declares a vanished one, finds a free one for a taken one);
    // true when there is one to consume. Raced against shutdown. Only for a source whose
    // session can end with QueueVanished or QueueTaken.
    std::function<boost::asio::awaitable<bool>()> restore;
};

// Runs sessions until shutdown, reporting each loss as a Disconnected event (with the time the
// session last heard from its peer, and the refusal when it was refused) and waiting as `fsm`
// decides (cut short by shutdown) before the next; logs what it says.
boost::asio::awaitable<void> run_reconnecting(ReconnectFsm fsm,
                                              const ReconnectActions& actions,
                                              AlertSender& alerts,
                                              ShutdownReader& shutdown);

} // namespace vantorel::core
