/*
 * Checks who gets in, and when, on an AsyncRwLock held by guards that the test body takes with the
 * try calls. Coroutines on one io_context then queue for the lock, and nothing moves until run_for
 * drives them. Each test therefore alternates between running the context, checking what got in,
 * and releasing or cancelling something.
 */
#include "async_rw_lock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace larkspire::common::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spawns `f` and records an escaped exception as a test failure.
template <class F>
void spawn(asio::io_context& ioc, F f) {
    // An escaped exception arrives here as a pointer, so it has to be rethrown before its text can
    // be read.
    asio::co_spawn(ioc, std::move(f), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                ADD_FAILURE() << ex.what();
            }
        }
    });
}

TEST(AsyncRwLock, ReadersShareWritersExcludeInArrivalOrder) {
    asio::io_context ioc;
    AsyncRwLock lock;
    std::vector<std::string> events;

    auto reader1 = lock.try_lock_shared();
    auto reader2 = lock.try_lock_shared();
    ASSERT_TRUE(reader1.owns());
    ASSERT_TRUE(reader2.owns());
    EXPECT_FALSE(lock.try_lock().owns());

    // Spawn order sets arrival order: the writer must queue before the late reader.
    spawn(ioc, [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        events.push_back("writer");
    });
    // A reader arriving after a waiting writer queues behind it.
    spawn(ioc, [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock_shared();
        events.push_back("late reader");
    });
    ioc.run_for(200ms);
    EXPECT_TRUE(events.empty());

    reader1.reset();
    // A context that ran out of work stays stopped, and run_for would return at once without this
    // restart.
    ioc.restart();
    ioc.run_for(200ms);
    EXPECT_TRUE(events.empty()) << "the writer needs every reader gone";

    reader2.reset();
    ioc.restart();
    ioc.run_for(5s);
    // The writer's guard dies with its coroutine, which lets the late reader in.
    EXPECT_EQ(events, (std::vector<std::string>{"writer", "late reader"}));
    EXPECT_TRUE(lock.try_lock().owns());
}

TEST(AsyncRwLock, CancelledWaitLeavesTheQueueAndLetsOthersIn) {
    asio::io_context ioc;
    AsyncRwLock lock;
    asio::cancellation_signal cancel;
    bool aborted = false;
    bool reader_in = false;

    auto holder = lock.try_lock_shared();
    spawn(ioc, [&]() -> asio::awaitable<void> {
        try {
            // The slot is bound to a nested coroutine, so the cancellation ends only the lock wait
            // and the outer one survives to catch the error.
            co_await asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> { auto g = co_await lock.lock(); },
                asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    });
    spawn(ioc, [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock_shared();
        reader_in = true;
    });
    ioc.run_for(200ms);
    EXPECT_FALSE(reader_in) << "queued behind the waiting writer";

    // Coroutines started by co_spawn react by default to terminal cancellation only.
    cancel.emit(asio::cancellation_type::terminal);
    ioc.restart();
    ioc.run_for(5s);
    EXPECT_TRUE(aborted);
    // The holder still has its shared lock here, so only the writer's departure can have let the
    // reader in.
    EXPECT_TRUE(reader_in) << "the cancelled writer no longer holds readers back";
    holder.reset();
    EXPECT_TRUE(lock.try_lock().owns()) << "the cancelled writer never took the lock";
}

} // namespace
} // namespace larkspire::common::detail
