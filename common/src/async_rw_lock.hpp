// An asynchronous reader-writer lock: any number of shared holders or one exclusive holder.
// A waiting coroutine is suspended, never a thread. Waiters are served in arrival order (a
// shared request queues behind a waiting exclusive one, so writers are not starved). A wait can
// be cancelled through the caller's cancellation slot; it then ends with operation_aborted and
// leaves the queue. Safe to use from several threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace larkspire::common::detail {

class AsyncRwLock {
    struct State;

public:
    enum class Mode { shared, exclusive };

    // Holds the lock while it lives; releasing it (destruction or reset) lets waiters in.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { reset(); }

        void reset();
        [[nodiscard]] bool owns() const { return state_ != nullptr; }

    private:
        friend class AsyncRwLock;
        Guard(std::shared_ptr<State> state, Mode mode) : state_(std::move(state)), mode_(mode) {}
        std::shared_ptr<State> state_;
        Mode mode_ = Mode::shared;
    };

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;
    ~AsyncRwLock();

    // Waits for the lock. Throws system_error(operation_aborted) when cancelled while waiting.
    [[nodiscard]] boost::asio::awaitable<Guard> lock_shared();
    [[nodiscard]] boost::asio::awaitable<Guard> lock();

    // The lock without waiting, or an empty guard when it is not free.
    [[nodiscard]] Guard try_lock_shared();
    [[nodiscard]] Guard try_lock();

private:
    boost::asio::awaitable<Guard> acquire(Mode mode);
    std::shared_ptr<State> state_;
};

} // namespace larkspire::common::detail
