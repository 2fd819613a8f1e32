#include <vantorel/core/events.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vantorel::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Lets an exception escaping a test coroutine fail the run instead of vanishing.
const auto rethrow = [](std::exception_ptr e) {
    if (e)
        std::rethrow_exception(e);
};

AlertEvent error_event(std::string text) { return AlertEvent{AlertEvent::Error{std::move(text)}}; }

std::string text_of(const AlertEvent& e) { return std::get<AlertEvent::Error>(e.value).text; }

TEST(AlertChannel, DeliversInOrderThenClosesAfterTheLastEvent) {
    asio::io_context ioc;
    auto [tx, rx] = AlertChannel::create(ioc.get_executor());
    {
        AlertSender second = tx; // a copy is another sender
        tx.send(error_event("1"));
        second.send(error_event("2"));
    }
    tx.send(error_event("3"));
    {
        auto gone = std::move(tx);
    } // last sender released
    std::vector<std::string> got;
    bool closed = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            while (auto e = co_await rx.receive())
                got.push_back(text_of(*e));
            closed = true;
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(closed);
}

// An alert's row goes as it was built, where it was built; its document only to a receiver
// that asked for documents, from its next alert on.
TEST(AlertChannel, AnAlertCarriesItsRowAndItsDocumentOnlyWhenAskedFor) {
    asio::io_context ioc;
    auto [tx, rx] = AlertChannel::create(ioc.get_executor());
    const auto send = [&tx](std::string symbol) {
        auto row = std::make_unique<AlertRow>();
        row->symbol = std::move(symbol);
        const AlertRow* built = row.get();
        EXPECT_TRUE(tx.send_alert(std::move(row), R"({"symbol":"x"})"));
        return built;
    };
    const auto take = [&rx]() {
        auto polled = rx.try_receive();
        EXPECT_TRUE(std::holds_alternative<AlertEvent>(polled));
        return std::get<AlertEvent::Alert>(std::get<AlertEvent>(std::move(polled)).value);
    };
    EXPECT_FALSE(tx.documents_wanted());
    const AlertRow* first = send("ONE");
    rx.want_documents();
    EXPECT_TRUE(tx.documents_wanted());
    const AlertRow* second = send("TWO");
    const auto one = take();
    EXPECT_EQ(one.row.get(), first);
    EXPECT_EQ(one.document, "");
    const auto two = take();
    EXPECT_EQ(two.row.get(), second);
    EXPECT_EQ(two.row->symbol, "TWO");
    EXPECT_EQ(two.document, R"({"symbol":"x"})");
}

TEST(AlertChannel, ReceiverWakesForEventsFromAnotherTask) {
    // The producer sends in small batches and yields between them, so the receiver goes back
    // to sleep again and again and must be woken each time.
    asio::io_context ioc;
    auto [tx, rx] = AlertChannel::create(ioc.get_executor());
    int received = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            while (co_await rx.receive())
                ++received;
        },
        rethrow);
    asio::co_spawn(
        ioc,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i) {
                tx.send(error_event(std::to_string(i)));
                if (i % 3 == 0)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_EQ(received, 1000);
}

TEST(AlertChannel, KeepsSendingOrderWhileItsStorageWrapsGrowsAndShrinks) {
    asio::io_context ioc;
    auto [tx, rx] = AlertChannel::create(ioc.get_executor());
    int sent = 0;
    int taken = 0;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i)
            tx.send(error_event(std::to_string(sent++)));
    };
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto polled = rx.try_receive();
            ASSERT_TRUE(std::holds_alternative<AlertEvent>(polled)) << "event " << taken;
            EXPECT_EQ(text_of(std::get<AlertEvent>(polled)), std::to_string(taken++));
        }
    };
    // Taking from the front moves where the queue starts; growing then has to unwrap it.
    send(3), take(2), send(5), take(3), send(9), take(12);
    EXPECT_TRUE(std::holds_alternative<AlertReceiver::Empty>(rx.try_receive()));
    // A burst well past what is kept while empty, then the storage is given back and used anew.
    send(100), take(60), send(7), take(47);
    EXPECT_TRUE(std::holds_alternative<AlertReceiver::Empty>(rx.try_receive()));
    send(3), take(3);
    EXPECT_TRUE(std::holds_alternative<AlertReceiver::Empty>(rx.try_receive()));
}

TEST(AlertChannel, SendingWithoutReceiverDropsQuietly) {
    asio::io_context ioc;
    auto [tx, rx] = AlertChannel::create(ioc.get_executor());
    EXPECT_TRUE(tx.send(error_event("kept")));
    {
        auto gone = std::move(rx);
    }
    EXPECT_FALSE(tx.send(error_event("dropped")));
}

// Outcomes and order only: no wait is measured against the wall clock.
TEST(Doorbell, WaitUntilEndsOnARingOrAtTheDeadline) {
    using namespace std::chrono_literals;
    asio::io_context ioc;
    auto owned = std::make_unique<Doorbell>(ioc.get_executor());
    Doorbell& bell = *owned;
    std::vector<bool> results;

    // Two rings merge into one, which the first wait takes; the second, its deadline already
    // passed, ends without one. Neither waits for a timer: both end among the handlers that
    // are ready at once.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            bell.ring();
            bell.ring();
            results.push_back(co_await bell.wait_until(Doorbell::Clock::now() + 1h));
            results.push_back(co_await bell.wait_until(Doorbell::Clock::now() - 1ms));
        },
        rethrow);
    ioc.poll();
    EXPECT_EQ(results, (std::vector<bool>{true, false}));

    // Without a ring, the deadline ends the wait.
    ioc.restart();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            results.push_back(co_await bell.wait_until(Doorbell::Clock::now() + 10ms));
        },
        rethrow);
    ioc.run_for(5s);
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));

    // A ring from another task ends a wait whose deadline is an hour away (the test gives it
    // five seconds).
    ioc.restart();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            asio::post(ioc, [&] { bell.ring(); });
            results.push_back(co_await bell.wait_until(Doorbell::Clock::now() + 1h));
            owned.reset();
        },
        rethrow);
    ioc.run_for(5s);
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, true}));
}

TEST(AlertChannel, SendNeverRunsTheReceiverInsideTheCall) {
    // A producer on the receiver's own thread hands over and goes on: the receiver runs later,
    // from the scheduler, and never inside send (which would make the producer wait for it).
    asio::io_context ioc;
    auto [tx, rx] = AlertChannel::create(ioc.get_executor());
    std::vector<std::string> got;
    bool waiting = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            waiting = true;
            while (auto e = co_await rx.receive())
                got.push_back(text_of(*e));
        },
        rethrow);
    std::optional<std::size_t> received_during_sends;
    asio::co_spawn(
        ioc,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            while (!waiting)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            for (int i = 0; i < 100; ++i)
                tx.send(error_event(std::to_string(i)));
            received_during_sends = got.size();
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_EQ(received_during_sends, 0u);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.back(), "99");
}

TEST(Doorbell, ACancelledWaitLeavesTheRingForTheNext) {
    using namespace std::chrono_literals;
    asio::io_context ioc;
    Doorbell bell(ioc.get_executor());
    std::optional<bool> second;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            // The timer wins the race and the bell's wait is cancelled.
            auto raced = co_await (bell.wait_quietly() || timer.async_wait(asio::use_awaitable));
            EXPECT_EQ(raced.index(), 1u);
            bell.ring();
            second = co_await bell.wait_until(Doorbell::Clock::now() + 10s);
        },
        rethrow);
    ioc.run_for(5s);
    EXPECT_EQ(second, true);
}

TEST(Doorbell, NoRingIsLostBesideCancelledWaits) {
    // A ringer task rings once per round and waits until the consumer has seen that round;
    // the consumer alternates waits that a timer wins (leaving cancelled waiters behind) with
    // plain waits. The ringer's turns fall between a waiter's cancellation and its resumption
    // too; a ring taken by a cancelled waiter would leave a plain wait to run into its long
    // deadline.
    using namespace std::chrono_literals;
    constexpr int ROUNDS = 20000;
    asio::io_context ioc;
    Doorbell bell(ioc.get_executor());
    int rung = 0, seen = 0;
    int stalls = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (int i = 1; i <= ROUNDS; ++i) {
                rung = i;
                bell.ring();
                for (int k = 0; seen < i && k < 100000; ++k)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        },
        rethrow);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int turn = 0; seen < ROUNDS; ++turn) {
                if (rung > seen) {
                    seen = rung;
                    continue;
                }
                if (turn % 2 == 0) {
                    timer.expires_after(0s);
                    co_await (bell.wait_quietly() || timer.async_wait(asio::use_awaitable));
                } else {
                    const bool woken = co_await bell.wait_until(Doorbell::Clock::now() + 1s);
                    if (!woken && rung > seen)
                        ++stalls;
                }
            }
        },
        rethrow);
    ioc.run_for(60s);
    EXPECT_EQ(seen, ROUNDS);
    EXPECT_EQ(stalls, 0);
}

TEST(ShutdownFlag, RequestWakesTheReader) {
    asio::io_context ioc;
    auto [tx, rx] = ShutdownFlag::create(ioc.get_executor());
    std::optional<ShutdownReader::Change> change;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { change = co_await rx.changed(); }, rethrow);
    ioc.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(change);
    EXPECT_FALSE(rx.requested());
    ShutdownSender second = tx;
    second.request();
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_EQ(change, ShutdownReader::Change::Changed);
    EXPECT_TRUE(rx.requested());
}

TEST(ShutdownFlag, ChangeLostToARaceIsFoundAgain) {
    asio::io_context ioc;
    auto [tx, rx] = ShutdownFlag::create(ioc.get_executor());
    tx.request();
    std::vector<ShutdownReader::Change> seen;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            seen.push_back(co_await rx.changed()); // result dropped by a caller, say
            seen.push_back(co_await rx.changed()); // still there until the value is read
            (void)rx.requested();
            seen.push_back(co_await rx.changed_or_after(std::chrono::milliseconds(10)));
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(5));
    using C = ShutdownReader::Change;
    EXPECT_EQ(seen, (std::vector<C>{C::Changed, C::Changed, C::TimedOut}));
}

TEST(ShutdownFlag, LastWriterGoneClosesButKeepsThePace) {
    asio::io_context ioc;
    auto [tx, rx] = ShutdownFlag::create(ioc.get_executor());
    {
        auto gone = std::move(tx);
    }
    std::vector<ShutdownReader::Change> seen;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            seen.push_back(co_await rx.changed());
            seen.push_back(co_await rx.changed_or_after(std::chrono::milliseconds(10)));
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(5));
    using C = ShutdownReader::Change;
    EXPECT_EQ(seen, (std::vector<C>{C::Closed, C::TimedOut}));
}

} // namespace
} // namespace vantorel::core
