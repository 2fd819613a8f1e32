// The reconnect loop's decisions, path by path, and its driver with actions of the test's own.
#include <vantorel/core/reconnect.hpp>
#include <vantorel/core/source.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <tuple>

namespace vantorel::core {
namespace {

namespace asio = boost::asio;
using Action = ReconnectFsm::Action;
using Result = ReconnectFsm::Result;
using Line = ReconnectFsm::LogLine;
// The tables below expect log lines at these two levels alone: INFO for the loop's own progress,
// ERR for a failure logged with a prefix.
constexpr auto INFO = spdlog::level::info;
constexpr auto ERR = spdlog::level::err;
using namespace std::chrono_literals;

// The first two texts are what the paths expect on stopping and before a new attempt. An empty
// prefix makes the machine log nothing about a failure; with "WebSocket error: " and the error
// "refused" it must log "WebSocket error: refused".
ReconnectFsm::Texts texts(std::string failure_prefix = "") {
    return {"stopping", "reconnecting", std::move(failure_prefix)};
}

// One input and what it must give; with Wait, how long when `wait` is given.
struct Move {
    Result result;
    // Whether shutdown has been requested by the time this result is handed in. It can be true
    // along with any result, as when a delay elapses just as the stop arrives.
    bool shutdown;
    Action action;
    // Left out, this means that no line may be logged, not that the log goes unchecked: the test
    // compares it on every move.
    std::vector<Line> log = {};
    std::string error = {};
    // How long the session had lasted when it ended. The paths give it with Lost, where it decides
    // between an attempt at once (60 s) and the usual delay (4 s).
    std::chrono::seconds live_for = {};
    // Left unset, the length of the wait is not checked, so a path can expect Wait without fixing
    // how long.
    std::optional<std::chrono::seconds> wait = {};
};

// One named run through the machine. Its moves share a single ReconnectFsm, so a later move
// depends on the state the earlier ones left, such as the number of refusals so far.
struct Path {
    const char* name;
    std::string failure_prefix;
    std::vector<Move> moves;
};

// Empty on purpose: it only ties the test body to its parameter type.
class ReconnectPath : public testing::TestWithParam<Path> {};

// Plays the moves in order. A mismatch does not stop the path, so after one wrong action the later
// failures may only follow from it; the lowest move number, counted from 0, is the one to look at.
TEST_P(ReconnectPath, GivesEachActionAndLogLine) {
    ReconnectFsm fsm(texts(GetParam().failure_prefix));
    int i = 0;
    for (const Move& m : GetParam().moves) {
        // Each call hands in the outcome of the action the previous call gave, the way the driver
        // does it: Connect is answered by how the session ended, Report by Reported, Wait by
        // Elapsed or Woken, Restore by Restored or RestoreFailed.
        const auto step = fsm.next(m.result, m.shutdown, m.error, m.live_for);
        EXPECT_EQ(step.action, m.action) << "move " << i;
        EXPECT_EQ(step.log, m.log) << "move " << i;
        if (m.wait) {
            EXPECT_EQ(step.wait, *m.wait) << "move " << i;
        }
        ++i;
    }
}

// Moves are written by position: result, shutdown, action, log, error, live_for, wait. An empty {}
// holds the place of a field when a later one is needed. A session that ends in failure is
// reported even during shutdown, and End comes on the following Reported. "stopping" is expected
// when shutdown is found on Start, Elapsed or Restored; Reported, Woken and Shutdown end without a
// line. In the refusal path the waits are 5, 10, 20, 40, then 60 s, where doubling would give 80.
// Path names become test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    ReconnectFsm,
    ReconnectPath,
    testing::Values(
        Path{"StartConnects", "", {{Result::Start, false, Action::Connect}}},
        Path{"ShutdownBeforeTheFirstSession",
             "",
             {{Result::Start, true, Action::End, {{INFO, "stopping"}}}}},
        Path{"SessionEndedByShutdown",
             "",
             {{Result::Start, false, Action::Connect}, {Result::Shutdown, true, Action::End}}},
        Path{"FailureReportedThenWaitedThenRetried",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Failed, false, Action::Report, {}, "broken"},
              {Result::Reported, false, Action::Wait, {}, {}, {}, 5s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Failed, false, Action::Report, {}, "broken"}}},
        Path{"FailureLoggedWithThePrefix",
             "WebSocket error: ",
             {{Result::Start, false, Action::Connect},
              {Result::Failed,
               false,
               Action::Report,
               {{ERR, "WebSocket error: refused"}},
               "refused"}}},
        Path{"ShutdownDuringTheWait",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Failed, false, Action::Report},
              {Result::Reported, false, Action::Wait},
              {Result::Woken, true, Action::End}}},
        Path{"ShutdownAsTheDelayEnds",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Failed, false, Action::Report},
              {Result::Reported, false, Action::Wait},
              {Result::Elapsed, true, Action::End, {{INFO, "reconnecting"}, {INFO, "stopping"}}}}},
        Path{"ShutdownWhileReporting",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Failed, true, Action::Report},
              {Result::Reported, true, Action::End}}},
        Path{"WakingWithoutShutdownConnects",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Failed, false, Action::Report},
              {Result::Reported, false, Action::Wait},
              {Result::Woken, false, Action::Connect}}},
        // A queue declared again is consumed at once; one that could not be waits the delay.
        Path{"VanishedQueueRestoredIsConsumedAtOnce",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::QueueVanished, false, Action::Report, {}, "NOT_FOUND"},
              {Result::Reported, false, Action::Restore},
              {Result::Restored, false, Action::Connect},
              {Result::Failed, false, Action::Report},
              {Result::Reported, false, Action::Wait}}},
        Path{"VanishedQueueNotRestoredWaits",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::QueueVanished, false, Action::Report},
              {Result::Reported, false, Action::Restore},
              {Result::RestoreFailed, false, Action::Wait},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}}}},
        // A node of a cluster lost: the next is tried at once; when every node has failed, the
        // session fails as usual and the delay follows.
        Path{"LostNodeIsFollowedByTheNextAtOnce",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::NodeLost, false, Action::Report, {}, "CONNECTION_FORCED"},
              {Result::Reported, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Failed, false, Action::Report, {}, "every node refused"},
              {Result::Reported, false, Action::Wait}}},
        Path{"ShutdownAfterALostNode",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::NodeLost, true, Action::Report},
              {Result::Reported, true, Action::End}}},
        // A queue another consumer took: a free one is set up and consumed at once.
        Path{"TakenQueueReplacedIsConsumedAtOnce",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::QueueTaken, false, Action::Report, {}, "RESOURCE_LOCKED"},
              {Result::Reported, false, Action::Restore},
              {Result::Restored, false, Action::Connect}}},
        Path{"ShutdownDuringTheRestore",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::QueueVanished, false, Action::Report},
              {Result::Reported, false, Action::Restore},
              {Result::Shutdown, true, Action::End}}},
        // A session that was live is followed by an attempt at once: the delay would only lose
        // what is published meanwhile. When that attempt fails, the delay follows.
        Path{"LostSessionIsRetriedAtOnce",
             "WebSocket error: ",
             {{Result::Start, false, Action::Connect},
              {Result::Lost, false, Action::Report, {{ERR, "WebSocket error: gone"}}, "gone", 60s},
              {Result::Reported, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Failed,
               false,
               Action::Report,
               {{ERR, "WebSocket error: refused"}},
               "refused"},
              {Result::Reported, false, Action::Wait, {}, {}, {}, 5s}}},
        // One lost as soon as it was made is retried at the pace of failed attempts.
        Path{"SessionLostAtOnceWaitsTheDelay",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Lost, false, Action::Report, {}, "gone", 4s},
              {Result::Reported, false, Action::Wait, {}, {}, {}, 5s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}}}},
        Path{"ShutdownAfterALostSession",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Lost, true, Action::Report, {}, "gone", 60s},
              {Result::Reported, true, Action::End}}},
        // An attempt that had no answer within its time limit has waited already.
        Path{"UnansweredAttemptIsFollowedAtOnce",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Unanswered, false, Action::Report, {}, "timed out"},
              {Result::Reported, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Unanswered, false, Action::Report, {}, "timed out"},
              {Result::Reported, false, Action::Connect, {{INFO, "reconnecting"}}}}},
        // Refusals in a row wait 5 s, then twice as long each time up to a minute; a session
        // that was live starts the count again.
        Path{"RefusalsBackOffToAMinute",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::Refused, false, Action::Report, {}, "401"},
              {Result::Reported, false, Action::Wait, {}, {}, {}, 5s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Refused, false, Action::Report, {}, "401"},
              {Result::Reported,
               false,
               Action::Wait,
               {{INFO, "Refused again: the next attempt in 10 s"}},
               {},
               {},
               10s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Refused, false, Action::Report},
              {Result::Reported,
               false,
               Action::Wait,
               {{INFO, "Refused again: the next attempt in 20 s"}},
               {},
               {},
               20s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              // A failure between two refusals keeps the count.
              {Result::Failed, false, Action::Report},
              {Result::Reported, false, Action::Wait, {}, {}, {}, 5s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Refused, false, Action::Report},
              {Result::Reported,
               false,
               Action::Wait,
               {{INFO, "Refused again: the next attempt in 40 s"}},
               {},
               {},
               40s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Refused, false, Action::Report},
              {Result::Reported,
               false,
               Action::Wait,
               {{INFO, "Refused again: the next attempt in 60 s"}},
               {},
               {},
               60s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Refused, false, Action::Report},
              {Result::Reported,
               false,
               Action::Wait,
               {{INFO, "Refused again: the next attempt in 60 s"}},
               {},
               {},
               60s},
              {Result::Elapsed, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Lost, false, Action::Report, {}, "gone", 60s},
              {Result::Reported, false, Action::Connect, {{INFO, "reconnecting"}}},
              {Result::Refused, false, Action::Report},
              {Result::Reported, false, Action::Wait, {}, {}, {}, 5s}}},
        Path{"ShutdownAsTheRestoreEnds",
             "",
             {{Result::Start, false, Action::Connect},
              {Result::QueueVanished, false, Action::Report},
              {Result::Reported, false, Action::Restore},
              {Result::Restored, true, Action::End, {{INFO, "stopping"}}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The driver against scripted sessions: the events it sends and where it ends.
struct Driver {
    // Runs only inside run_one_for, called on the test's thread, so the coroutines and the test
    // share the fields below without a lock.
    asio::io_context ioc;
    std::deque<SessionEnd> sessions; // what each connect gives; none left: wait for shutdown
    // Counts attempts as they begin, so it includes the last one, which finds no scripted session
    // and waits for shutdown.
    int connects = 0;
    std::vector<std::string> events;
    // Makes the restore take an hour, far longer than run() waits, so that only a shutdown can end
    // it in time.
    bool restore_hangs = false;
    // Set once run_reconnecting has returned normally. It stays false if the loop hangs or throws,
    // which is why the tests check it first.
    bool ended = false;

    // Starts the reconnect loop and a collector of its events on the same context, lets the test
    // step in through after_start, then turns the context until the loop ends. Without after_start
    // nothing here requests a shutdown, so a loop that waits for one would use up all the turns.
    void run(std::chrono::steady_clock::duration delay,
             std::function<void(ShutdownSender&)> after_start = {}) {
        auto [tx, rx] = AlertChannel::create(ioc.get_executor());
        auto [stx, srx] = ShutdownFlag::create(ioc.get_executor());
        // The alert sender and the shutdown receiver move into the closure, which co_spawn keeps
        // for the life of the coroutine. The delay is held by reference to run()'s parameter, so
        // it must be read before run() returns; the loop copies it on its first turn.
        asio::co_spawn(
            ioc,
            [&, tx = std::move(tx), srx = std::move(srx)]() mutable -> asio::awaitable<void> {
                // The two actions are given by position: connect, then restore.
                const ReconnectActions actions{[&]() -> asio::awaitable<SessionEnd> {
                                                   ++connects;
                                                   if (!sessions.empty()) {
                                                       auto end = sessions.front();
                                                       sessions.pop_front();
                                                       co_return end;
                                                   }
                                                   // With the script used up, this attempt stands for a
                                                   // session that stays live until the test stops the
                                                   // loop.
                                                   co_await until_shutdown(srx);
                                                   co_return SessionEnd{Result::Shutdown, {}};
                                               },
                                               [&]() -> asio::awaitable<bool> {
                                                   // Even a timer of zero completes through the context
                                                   // and not inline, so the restore gives up control
                                                   // once before it succeeds.
                                                   asio::steady_timer t(
                                                       co_await asio::this_coro::executor,
                                                       restore_hangs ? std::chrono::hours(1)
                                                                     : std::chrono::hours(0));
                                                   // With use_awaitable a cancelled wait throws, so a
                                                   // restore cut short never goes on to return true.
                                                   co_await t.async_wait(asio::use_awaitable);
                                                   co_return true;
                                               }};
                co_await run_reconnecting(ReconnectFsm(texts(), {delay}), actions, tx, srx);
                ended = true;
            },
            [](std::exception_ptr e) {
                // Passes an exception from the loop out through run_one_for into the test, which
                // then fails; with detached it would be dropped unseen.
                if (e)
                    std::rethrow_exception(e);
            });
        // Receives in a coroutine of its own, so events are taken while the loop is busy or
        // waiting. An event of another kind is kept as "?", so the exact comparisons in the tests
        // catch it.
        asio::co_spawn(
            ioc,
            [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto e = co_await rx.receive())
                    events.push_back(std::holds_alternative<AlertEvent::Disconnected>(e->value)
                                         ? "Disconnected"
                                         : "?");
            },
            asio::detached);
        // Both coroutines are only queued at this point. The callback has to turn the context
        // itself to see any progress, as the tests do with run_one_for.
        if (after_start)
            after_start(stx);
        // At most 500 turns of up to 20 ms, about 10 s: a loop that never ends shows as ended ==
        // false and does not block the test run.
        for (int i = 0; i < 500 && !ended; ++i)
            ioc.run_one_for(std::chrono::milliseconds(20));
    }
};

// How a broker session ends, by what ended it: the refused consume's reply code, or a failed
// consumer with or without other nodes to try.
TEST(ReconnectFsm, BrokerSessionEndsByReplyCodeAndNodes) {
    // The result decides what follows the report: 404 and 405 lead to a restore, 403 and 530 to
    // the growing delay for refusals, and the other codes, 0 among them, to the plain delay.
    const std::pair<std::uint16_t, Result> refusals[] = {
        {405, Result::QueueTaken}, {404, Result::QueueVanished}, {403, Result::Refused},
        {530, Result::Refused},    {406, Result::Failed},        {0, Result::Failed},
        {320, Result::Failed},
    };
    for (const auto& [code, result] : refusals)
        EXPECT_EQ(ReconnectFsm::consume_refused(code), result) << code;
    // One node: three refusals end the run. Three nodes: a refusal moves to the next node,
    // and three rounds of them end it.
    const std::tuple<std::uint16_t, unsigned, std::size_t, Result> stream_refusals[] = {
        {406, 0, 1, Result::Failed},        {406, 1, 1, Result::Failed},
        {406, 2, 1, Result::Fatal},         {406, 0, 3, Result::NodeLost},
        {406, 7, 3, Result::NodeLost},      {406, 8, 3, Result::Fatal},
        {404, 0, 1, Result::QueueVanished}, {404, 5, 3, Result::QueueVanished},
        {405, 0, 1, Result::Failed},        {541, 3, 3, Result::Failed},
        {0, 0, 1, Result::Failed},          {403, 0, 1, Result::Refused},
    };
    // The second column counts the refusals before this one. For 406 on one node, 2 before makes
    // this the third, 3 x 1, hence Fatal. On three nodes, 7 before makes it the eighth and the
    // next node is tried; 8 before makes it the ninth, 3 x 3, and ends the run. The other codes
    // shown do not turn Fatal: 404 after 5 is still a vanished queue. Unlike a plain consume, 405
    // gives Failed here, not QueueTaken.
    for (const auto& [code, before, nodes, result] : stream_refusals)
        EXPECT_EQ(ReconnectFsm::stream_consume_refused(code, before, nodes), result)
            << code << " after " << before << " on " << nodes << " nodes";
    // Fatal ends the loop straight away, with no Report step and no shutdown requested.
    EXPECT_EQ(ReconnectFsm(texts()).next(Result::Fatal, false).action, Action::End);
    // The argument says whether other nodes are left to try. NodeLost goes to the next one at once
    // however short the session was, while Lost has to have lived long enough to skip the delay.
    EXPECT_EQ(ReconnectFsm::consumer_failed(true), Result::NodeLost);
    EXPECT_EQ(ReconnectFsm::consumer_failed(false), Result::Lost);
}

TEST(RunReconnecting, VanishedQueueRestoredIsConsumedWithoutTheDelay) {
    Driver d;
    d.sessions = {{Result::QueueVanished, "NOT_FOUND"}};
    // A delay the test would never see the end of: the second connect must not wait for it.
    d.run(std::chrono::hours(1), [&](ShutdownSender& stop) {
        // Turns the context until the second attempt has begun, or until 5 s pass with nothing to
        // run. In that case the stop is still requested, and the count below fails instead of the
        // test hanging.
        while (d.connects < 2 && d.ioc.run_one_for(std::chrono::seconds(5))) {
        }
        stop.request();
    });
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.connects, 2);
    // One event for two attempts: the second session ends by shutdown, which is not reported as a
    // disconnection.
    EXPECT_EQ(d.events, (std::vector<std::string>{"Disconnected"}));
}

TEST(RunReconnecting, ShutdownCutsAHangingRestoreShort) {
    Driver d;
    d.sessions = {{Result::QueueVanished, "NOT_FOUND"}};
    d.restore_hangs = true;
    d.run(std::chrono::hours(1), [&](ShutdownSender& stop) {
        // The event is sent by the Report step, which comes before Restore, so the stop arrives
        // with the restore pending or about to start.
        while (d.events.empty() && d.ioc.run_one_for(std::chrono::seconds(5))) {
        }
        stop.request();
    });
    EXPECT_TRUE(d.ended);
    // A restore cut short must not be followed by another attempt.
    EXPECT_EQ(d.connects, 1);
}

TEST(RunReconnecting, FailuresAreRetriedAfterTheDelayUntilShutdown) {
    Driver d;
    // Failed, unlike a lost live session, is followed by the delay, so both retries go through the
    // 1 ms wait. The third attempt finds the script empty and stays until the stop: three
    // connects, two events.
    d.sessions = {{Result::Failed, "one"}, {Result::Failed, "two"}};
    d.run(std::chrono::milliseconds(1), [&](ShutdownSender& stop) {
        while (d.connects < 3 && d.ioc.run_one_for(std::chrono::seconds(5))) {
        }
        stop.request();
    });
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.connects, 3);
    EXPECT_EQ(d.events, (std::vector<std::string>{"Disconnected", "Disconnected"}));
}

} // namespace
} // namespace vantorel::core
