// What an alert source hands to the front end, the unbounded channel that carries it, and the
// shutdown flag that asks the source to stop. All of it lives on the runtime's one thread.
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/news.hpp>
#include <vantorel/core/alert_row.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantorel::core {

// One event of a source. The payload belongs to the event, and to its receiver once sent.
struct AlertEvent {
    struct Alert {
        larkspire::types::EvaluatedAlert alert; // broker delivery, parsed
        std::string body = {};                  // the delivery's body as it arrived
    };
    struct Row {
        AlertRow row; // a row the server has already formatted
        std::string message = {}; // the text of the frame that carried it, as it arrived
    };
    struct News {
        larkspire::types::NewsContext context;
    };
    struct Connected {};
    struct Disconnected {
        // What is down: the source's own connection (it retries), or, as the WebSocket server
        // reports it, the server's feed while the connection to the server stays up.
        enum class Cause { Connection, ServerFeed };
        Cause cause = Cause::Connection;
    };
    struct Error {
        std::string text; // display text of the error that ended an attempt
    };
    std::variant<Alert, Row, News, Connected, Disconnected, Error> value;

    // An event holding a `T` built in place from `args`: a large payload (a row, an alert) is
    // moved once on its way in, not twice.
    template <class T, class... Args> static AlertEvent of(Args&&... args) {
        return AlertEvent{decltype(value)(std::in_place_type<T>, std::forward<Args>(args)...)};
    }
};

// A wake-up hint shared by producers and one waiting consumer. Ringing never waits; rings that
// arrive while one is already pending merge into it. A consumer that loses a wait to another
// source loses nothing: the data stays where it was put, and the next poll finds it.
class Doorbell {
public:
    using Clock = std::chrono::steady_clock;

    explicit Doorbell(boost::asio::any_io_executor executor);
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // The waiter, if any, resumes later on its executor, never inside this call.
    void ring();
    // Completes once a ring is pending (taking it), or with operation_aborted when cancelled.
    boost::asio::awaitable<void> wait();
    // The same wait without an exception: true when rung, false when cancelled. Cheaper where a
    // wait loses races often, as the loser of every turn of a loop does.
    boost::asio::awaitable<bool> wait_quietly();
    // Waits for a ring (true) or until `deadline` (false), in one operation: a loop that also
    // has a timer to serve needs no race between two waits. False also when cancelled.
    boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

namespace detail {
struct AlertQueue;
}

// The sending end of the alert channel. Sending never waits and never fails visibly: an event
// sent after the receiver is gone is dropped. Releasing the last copy closes the channel.
class AlertSender {
public:
    AlertSender(const AlertSender&);
    AlertSender& operator=(const AlertSender&);
    AlertSender(AlertSender&&) noexcept;
    AlertSender& operator=(AlertSender&&) noexcept;
    ~AlertSender();

    // Queues the event and wakes the receiver; never waits and never runs the receiver's code.
    // False when the receiver has been released (the event is dropped).
    bool send(AlertEvent event);

private:
    friend struct AlertChannel;
    explicit AlertSender(std::shared_ptr<detail::AlertQueue> queue);
    void release();
    std::shared_ptr<detail::AlertQueue> queue_;
};

// The receiving end: events in sending order, then closed once every sender is released and
// every queued event has been taken.
class AlertReceiver {
public:
    AlertReceiver(AlertReceiver&&) noexcept;
    AlertReceiver& operator=(AlertReceiver&&) noexcept;
    ~AlertReceiver();

    struct Empty {};
    struct Closed {};
    using Polled = std::variant<AlertEvent, Empty, Closed>;

    // Takes the next event without waiting.
    Polled try_receive();
    // Waits for the next event; nothing when the channel is closed. Cancel-safe: an event is
    // taken only when this completes with it.
    boost::asio::awaitable<std::optional<AlertEvent>> receive();

private:
    friend struct AlertChannel;
    explicit AlertReceiver(std::shared_ptr<detail::AlertQueue> queue);
    std::shared_ptr<detail::AlertQueue> queue_;
};

struct AlertChannel {
    // A new channel; `doorbell` (optional) is rung on every send and on close, so a consumer
    // that waits on several sources can wait on one bell.
    static std::pair<AlertSender, AlertReceiver>
    create(boost::asio::any_io_executor executor, std::shared_ptr<Doorbell> doorbell = nullptr);
};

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
    void release();
    std::shared_ptr<detail::ShutdownState> state_;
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
