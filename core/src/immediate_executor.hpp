// An executor that runs a completion posted by Beast at once instead of through the scheduler.
// Internal to the core library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>

#include <type_traits>
#include <utility>

namespace vantorel::core::detail {

namespace asio = boost::asio;

// The executor of a WebSocket read's handler. Beast posts the completion of a read that needed
// no I/O (the next message was already in its buffer); here such a completion runs at once,
// with the nesting bounded (past the bound it is posted after all). Everything else goes to
// the runtime's executor as before. The runtime has one thread, so "at once" is always on it.
class ImmediateExecutor {
  public:
    using Inner = asio::any_io_executor;
    explicit ImmediateExecutor(Inner inner, bool never_blocking = false) noexcept
        : inner_(std::move(inner)), never_blocking_(never_blocking) {}
    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_blocking_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                               : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    ImmediateExecutor require(asio::execution::blocking_t::never_t) const noexcept {
        return ImmediateExecutor(inner_, true);
    }
    ImmediateExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
        return ImmediateExecutor(inner_, false);
    }
    template <class F> void execute(F&& f) const {
        if (!never_blocking_) {
            inner_.execute(std::forward<F>(f));
            return;
        }
        if (depth_ < MAX_DEPTH) {
            struct Nested {
                Nested() { ++depth_; }
                ~Nested() { --depth_; }
                Nested(const Nested&) = delete;
                Nested& operator=(const Nested&) = delete;
            } nested;
            std::decay_t<F> run(std::forward<F>(f));
            std::move(run)();
            return;
        }
        asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    }
    friend bool operator==(const ImmediateExecutor& a, const ImmediateExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.never_blocking_ == b.never_blocking_;
    }
    friend bool operator!=(const ImmediateExecutor& a, const ImmediateExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    static constexpr int MAX_DEPTH = 8;
    static inline thread_local int depth_ = 0;
    Inner inner_;
    bool never_blocking_;
};

} // namespace vantorel::core::detail
