// One outstanding I/O operation awaited so that shutdown can interrupt the wait without
// cancelling the operation. Internal to the core library.
#pragma once

#include <vantorel/core/events.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace vantorel::core::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// One outstanding I/O operation whose completion is kept aside, so that waiting for it can give
// way to shutdown without cancelling it: a cancelled socket read would lose its data, and a
// cancelled WebSocket read leaves the stream unable to send a close frame. The operation's
// handler keeps the shared state (and `keep`, an object the operation needs) alive, so an
// operation may also be abandoned. Every handler completes on the runtime's one thread (the
// resolver's too, through its executor), so the result needs no lock.
template <class T> class Pending {
  public:
    explicit Pending(asio::any_io_executor executor)
        : state_(std::make_shared<State>(std::move(executor))) {}

    // The handler of the next operation; one may start once the previous one has completed and
    // its result was taken, so that one Pending serves a whole series of reads.
    auto handler(std::shared_ptr<void> keep = nullptr) {
        return [state = state_, keep = std::move(keep)](error_code ec, T value = T{}) {
            state->result.emplace(ec, std::move(value));
            state->bell.ring();
        };
    }

    // The completion, or nothing when shutdown was requested first (the operation then is
    // still outstanding). The shutdown flag rings the same bell, so this is one wait, not a
    // race between two.
    asio::awaitable<std::optional<std::pair<error_code, T>>> wait(ShutdownReader& shutdown) {
        if (!state_->watching_shutdown) {
            shutdown.also_ring(std::shared_ptr<Doorbell>(state_, &state_->bell));
            state_->watching_shutdown = true;
        }
        for (;;) {
            if (auto done = take())
                co_return done;
            if (shutdown.requested())
                co_return std::nullopt;
            co_await state_->bell.wait_quietly();
        }
    }

    // How a wait for the completion, shutdown and a deadline ended: the completion, or none
    // with `shutdown` set when shutdown was requested first, or none without it when the
    // deadline came first (the operation then is still outstanding).
    struct Waited {
        std::optional<std::pair<error_code, T>> done;
        bool shutdown = false;
    };
    asio::awaitable<Waited> wait_until(ShutdownReader& shutdown,
                                       std::chrono::steady_clock::time_point deadline) {
        if (!state_->watching_shutdown) {
            shutdown.also_ring(std::shared_ptr<Doorbell>(state_, &state_->bell));
            state_->watching_shutdown = true;
        }
        for (;;) {
            if (auto done = take())
                co_return Waited{std::move(done), false};
            if (shutdown.requested())
                co_return Waited{std::nullopt, true};
            const bool rung = co_await state_->bell.wait_until(deadline);
            if (!rung && std::chrono::steady_clock::now() >= deadline)
                co_return Waited{take(), false};
        }
    }

    // The completion, or nothing when `limit` passed first.
    asio::awaitable<std::optional<std::pair<error_code, T>>>
    wait_for(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto done = take())
                co_return done;
            const bool rung = co_await state_->bell.wait_until(deadline);
            if (!rung && std::chrono::steady_clock::now() >= deadline)
                co_return take();
        }
    }

  private:
    struct State {
        explicit State(asio::any_io_executor executor) : bell(std::move(executor)) {}
        std::optional<std::pair<error_code, T>> result;
        Doorbell bell;
        bool watching_shutdown = false; // touched by the waiting task only
    };

    std::optional<std::pair<error_code, T>> take() {
        auto done = std::move(state_->result);
        state_->result.reset();
        return done;
    }

    std::shared_ptr<State> state_;
};

} // namespace vantorel::core::detail
