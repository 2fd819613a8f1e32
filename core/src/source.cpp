/*
 * Drives an alert source through connecting, reporting, restoring and waiting. Each pass of the
 * loop logs the current step's lines, performs its action and feeds the result back to the state
 * machine for the next step, until that is End. Which action follows and how long to wait come
 * from ReconnectFsm; connecting and restoring come from the caller's ReconnectActions.
 */
#include <vantorel/core/source.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Made to be raced with `||` against another operation. A change that leaves the request unset
// only starts another wait.
asio::awaitable<void> until_shutdown(ShutdownReader& shutdown) {
    for (;;) {
        const auto change = co_await shutdown.changed();
        if (change == ShutdownReader::Change::Cancelled)
            co_return; // lost the race: whoever won decides, and nothing was consumed
        if (change == ShutdownReader::Change::Closed) {
            // Nobody can ask any more: wait until cancelled.
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (shutdown.requested())
            co_return;
    }
}

// The references are used across suspensions, so actions, alerts and shutdown must outlive this
// coroutine; the state machine is its own copy.
asio::awaitable<void> run_reconnecting(ReconnectFsm fsm,
                                       const ReconnectActions& actions,
                                       AlertSender& alerts,
                                       ShutdownReader& shutdown) {
    using Action = ReconnectFsm::Action;
    using Result = ReconnectFsm::Result;
    auto step = fsm.next(Result::Start, shutdown.requested());
    // Outlives the step that set it: Report runs a pass after Connect and reads the session's end
    // from here.
    SessionEnd last{Result::Start};
    for (;;) {
        for (const auto& line : step.log)
            spdlog::log(line.level, "{}", line.text);
        switch (step.action) {
        case Action::Connect: {
            last = co_await actions.connect();
            step = fsm.next(last.result, shutdown.requested(), last.error, last.live_for);
            break;
        }
        case Action::Report: {
            AlertEvent::Disconnected lost;
            lost.last_heard = last.last_heard;
            // Without a refusal, cause and reason keep their defaults.
            if (!last.refusal.empty()) {
                lost.cause = AlertEvent::Disconnected::Cause::Refused;
                lost.reason = last.refusal;
            }
            alerts.send(AlertEvent{std::move(lost)});
            step = fsm.next(Result::Reported, shutdown.requested());
            break;
        }
        case Action::Restore: {
            // The first to finish cancels the other. Index 1 means until_shutdown won; index 0
            // holds restore's bool.
            const auto raced = co_await (actions.restore() || until_shutdown(shutdown));
            const Result result = raced.index() == 1   ? Result::Shutdown
                                  : std::get<0>(raced) ? Result::Restored
                                                       : Result::RestoreFailed;
            step = fsm.next(result, shutdown.requested());
            break;
        }
        case Action::Wait: {
            const auto change = co_await shutdown.changed_or_after(step.wait);
            // A change other than TimedOut gives Woken even when nothing was requested; the flag
            // beside it tells the two apart.
            step = fsm.next(change == ShutdownReader::Change::TimedOut ? Result::Elapsed
                                                                       : Result::Woken,
                            shutdown.requested());
            break;
        }
        case Action::End:
            co_return;
        }
    }
}

} // namespace vantorel::core
