// The shutdown flag that asks a source to stop.
#pragma once

#include <vantorel/core/doorbell.hpp>
#include <vantorel/core/writer_handle.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace vantorel::core {

namespace detail {
struct ShutdownState;
}

// A writer of the shutdown flag. Copies are further writers; when the last writer is released
// the flag is marked closed and its reader woken.
class ShutdownSender {
  public:
    ShutdownSender(const ShutdownSender&);
    ShutdownSender& operator=(const ShutdownSender&);
    ShutdownSender(ShutdownSender&&) noexcept;
    ShutdownSender& operator=(ShutdownSender&&) noexcept;
    ~ShutdownSender();

    // Sets the flag to true and wakes the reader. False when the reader is gone.
    bool request();

  private:
    friend struct ShutdownFlag;
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state);
    detail::WriterHandle<detail::ShutdownState> state_;
};

// The only reader of the shutdown flag.
class ShutdownReader {
  public:
    ShutdownReader(ShutdownReader&&) noexcept;
    ShutdownReader& operator=(ShutdownReader&&) noexcept;
    ~ShutdownReader();

    // The current value; never waits. Reading it marks the value as seen.
    [[nodiscard]] bool requested() const;

    enum class Change { Changed, Closed, TimedOut, Cancelled };
    // Completes when the flag has been written since the reader last read it (Changed), or
    // when every writer is gone (Closed, at once and on every later call). Cancel-safe: waiting
    // marks nothing as seen, so a result dropped by a race is found again by the next call.
    // When cancelled (having lost a race) it returns Cancelled instead of throwing.
    boost::asio::awaitable<Change> changed();
    // Like changed(), but gives up after `delay` (TimedOut). A closed flag can no longer
    // change, so then the whole delay is waited, and TimedOut returned: a retry loop keeps
    // its pace.
    boost::asio::awaitable<Change> changed_or_after(std::chrono::steady_clock::duration delay);

    // Rings `bell` too whenever the flag is written or closed, for as long as the bell lives:
    // a task that waits on its own bell for other things then needs no second wait (and no
    // race between two) to notice shutdown.
    void also_ring(const std::shared_ptr<Doorbell>& bell);

  private:
    friend struct ShutdownFlag;
    explicit ShutdownReader(std::shared_ptr<detail::ShutdownState> state);
    std::shared_ptr<detail::ShutdownState> state_;
    mutable std::uint64_t seen_version_ = 0;
};

struct ShutdownFlag {
    // A new flag, false, with one writer and the reader.
    static std::pair<ShutdownSender, ShutdownReader> create(boost::asio::any_io_executor executor);
};

} // namespace vantorel::core
