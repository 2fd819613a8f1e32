#include "async_rw_lock.hpp"

#include <larkspire/common/detail/foreign_completion.hpp>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace larkspire::common::detail {

namespace {
using Completion = ForeignCompletion<AsyncRwLock::Guard>;
} // namespace

struct AsyncRwLock::State : std::enable_shared_from_this<State> {
    struct Waiter {
        Mode mode;
        std::shared_ptr<Completion> completion;
    };

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<Waiter> waiters;

    bool free_for(Mode mode) const {
        return mode == Mode::shared ? !writer : !writer && readers == 0;
    }

    void take(Mode mode) {
        if (mode == Mode::shared)
            ++readers;
        else
            writer = true;
    }

    void give_back(Mode mode) {
        if (mode == Mode::shared)
            --readers;
        else
            writer = false;
    }

    // Takes the lock for the waiters at the front for as long as they fit and returns them.
    // Called with the mutex held; the caller completes them after unlocking, since a waiter
    // whose caller has gone (cancelled) drops its guard, which releases through the mutex.
    std::vector<Waiter> take_grantable() {
        std::vector<Waiter> granted;
        while (!waiters.empty() && free_for(waiters.front().mode)) {
            take(waiters.front().mode);
            granted.push_back(std::move(waiters.front()));
            waiters.pop_front();
        }
        return granted;
    }

    void hand_over(std::vector<Waiter> granted) {
        for (auto& w : granted)
            w.completion->complete(Guard(shared_from_this(), w.mode));
    }

    void release(Mode mode) {
        std::vector<Waiter> granted;
        {
            std::lock_guard lock(mutex);
            give_back(mode);
            granted = take_grantable();
        }
        hand_over(std::move(granted));
    }

    void forget(const Completion* c) {
        std::vector<Waiter> granted;
        {
            std::lock_guard lock(mutex);
            std::erase_if(waiters, [c](const Waiter& w) { return w.completion.get() == c; });
            // A cancelled exclusive waiter at the front may have held back shared waiters.
            granted = take_grantable();
        }
        hand_over(std::move(granted));
    }
};

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        mode_ = other.mode_;
    }
    return *this;
}

void AsyncRwLock::Guard::reset() {
    if (auto s = std::move(state_))
        s->release(mode_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

AsyncRwLock::Guard AsyncRwLock::try_lock_shared() {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || !state_->free_for(Mode::shared))
        return {};
    state_->take(Mode::shared);
    return Guard(state_, Mode::shared);
}

AsyncRwLock::Guard AsyncRwLock::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || !state_->free_for(Mode::exclusive))
        return {};
    state_->take(Mode::exclusive);
    return Guard(state_, Mode::exclusive);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock_shared() {
    return acquire(Mode::shared);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() { return acquire(Mode::exclusive); }

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(Mode mode) {
    // The fast path takes the lock without a trip through the executor.
    Guard g = mode == Mode::shared ? try_lock_shared() : try_lock();
    if (g.owns())
        co_return g;
    auto state = state_;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto start = [state, mode](std::shared_ptr<Completion> c) {
            std::weak_ptr<State> weak = state;
            c->on_abort([weak, raw = c.get()] {
                if (auto s = weak.lock())
                    s->forget(raw);
            });
            std::vector<State::Waiter> granted;
            {
                std::lock_guard lock(state->mutex);
                state->waiters.push_back({mode, std::move(c)});
                granted = state->take_grantable();
            }
            state->hand_over(std::move(granted));
    };
    co_return co_await Completion::initiate(boost::asio::use_awaitable, std::move(start));
}

} // namespace larkspire::common::detail
