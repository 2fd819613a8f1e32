// The broker alert source: a queue of its own on the alerts exchange, or the desk's stream bound
// to it, kept bound, consumed with acknowledgements, and consumed again after every failure
// until shutdown is requested.
#pragma once

#include <larkspire/common/rabbitmq.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/core/error_chain.hpp>
#include <vantorel/core/events.hpp>
#include <vantorel/core/journal.hpp>
#include <vantorel/core/liveness.hpp>
#include <vantorel/core/source.hpp>
#include <vantorel/core/stream_position.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::core {

// The error as a chain: its rendering, then its cause when it has one.
[[nodiscard]] ErrorChain to_chain(const larkspire::common::LarkSpireError& e);

// A delivery's body as the JSON readers take it, with the room the broker library leaves after it.
[[nodiscard]] larkspire::types::JsonText body_text(const larkspire::common::Delivery& delivery);

class AlertConsumer {
  public:
    // Waits that tests shorten; the program uses the defaults.
    struct Timing {
        std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
        std::chrono::steady_clock::duration binding_check_period = std::chrono::seconds(300);
    };

    // Builds the connection pool (one slot) for `config.url`; the mode, exchange, consumer
    // name, prefetch count, queue expiry and stream settings come from `config` too; `since`
    // is where a stream monitor starts (none: at the next alert). Error: "Failed to create
    // RabbitMQ pool" caused by the pool's error. Names are not checked here.
    static boost::asio::awaitable<boost::system::result<AlertConsumer, ErrorChain>>
    create(RabbitMQConfig config, std::optional<std::chrono::system_clock::time_point> since);

    // "vantorel-{consumer_name}": the base of the queue name and the consumer tag.
    [[nodiscard]] std::string queue_name() const;

    // Sets up the queue (or the stream) once, starts the binding maintenance, then consumes
    // until shutdown is requested: every delivery is parsed, sent as an Alert event and
    // acknowledged, or, when it is not a valid alert, rejected without requeue (a queue: to the
    // dead-letter queue) or acknowledged and skipped (a stream keeps it); a lost consumption is
    // reported and retried after the reconnect delay, at once when its vanished queue could be
    // declared again or, when another monitor took its queue, a free one was found. A stream is
    // read on from after the last delivery taken, so nothing is lost or shown twice across
    // reconnections. After a lost connection a queue monitor counts, in its dead-letter queue,
    // what expired meanwhile, and sends it as a Gap event (or, when the outage outlasted what
    // the dead-letter queue keeps, the window in which alerts may be missing); a stream monitor
    // sends what the stream's retention dropped before it could be read. Returns success after
    // shutdown, or the setup error wrapped in "Failed to
    // setup fanout consumer queue" (when every name is held by another consumer, with a last
    // cause saying how to run more monitors) or "Failed to set up the alert stream", or the
    // refusal of a queue that is not a stream. Every broker wait is abandoned at once when
    // shutdown is requested. Releases `alerts` (closing the channel) when it returns.
    boost::asio::awaitable<Outcome> run(AlertSender alerts, ShutdownReader shutdown);

    // Starts the detached task that binds the current queue (or the stream) to the exchange
    // again at once and then every maintenance period, re-creating a vanished exchange, and
    // declares a queue's dead-letter queue again, which renews the broker's unused-queue lease of
    // that queue; failures are logged at WARN.
    void start_binding_maintenance();

    // The binding check period, or a quarter of the queue expiry when that is shorter.
    [[nodiscard]] std::chrono::steady_clock::duration maintenance_period() const;

    void set_timing(Timing timing) { timing_ = timing; }
    // Every alert read from a delivery is journalled as received, before it is sent on.
    void set_journal(std::shared_ptr<Journal> journal) { journal_ = std::move(journal); }

  private:
    AlertConsumer(const RabbitMQConfig& config,
                  std::shared_ptr<larkspire::common::RabbitMQPool> pool,
                  std::optional<std::chrono::system_clock::time_point> since);

    // The queue pair's set-up, or the stream's: nothing when done, else the error to end with.
    boost::asio::awaitable<std::optional<ErrorChain>> set_up_queue(ShutdownReader& shutdown);
    boost::asio::awaitable<std::optional<ErrorChain>> set_up_stream(ShutdownReader& shutdown);
    // A queue's or a stream's consumer, as the mode says.
    boost::asio::awaitable<larkspire::common::Result<larkspire::common::Consumer>> open_consumer();
    // What one delivery of a queue, or of the stream, leads to: acknowledged with its batch,
    // refused (rejected on its own, to the dead-letter queue), or the end of the session.
    struct Taken {
        bool refuse = false;
        std::optional<SessionEnd> end;
    };
    Taken take_from_queue(const larkspire::common::Delivery& delivery, AlertSender& alerts);
    Taken take_from_stream(const larkspire::common::Delivery& delivery, AlertSender& alerts);
    // Declares the stream again after it vanished; true when done.
    boost::asio::awaitable<bool> restore_vanished_stream();
    // Tells what expired while disconnected, when `window` is an outage not told yet (counted
    // in the dead-letter queue): logged and sent as a Gap event. Then waits until cancelled.
    boost::asio::awaitable<void> tell_outage(std::optional<OutageLedger::Window> window,
                                             AlertSender& alerts);

    // One consumption of the current queue: Shutdown, Failed (logged and sent as an Error
    // event), QueueVanished when the broker no longer has the queue, or QueueTaken when another
    // monitor consumes it.
    boost::asio::awaitable<SessionEnd> consume_until_failure(AlertSender& alerts,
                                                             ShutdownReader& shutdown);
    // Shows and acknowledges what the consumer delivers until its stream fails or ends.
    boost::asio::awaitable<SessionEnd> deliver(larkspire::common::Consumer& consumer,
                                               AlertSender& alerts);
    // Declares the queue and its dead-letter queue again and binds it; true when done.
    boost::asio::awaitable<bool> restore_vanished_queue();
    // Takes the first free queue name again, as at start; true when one was set up.
    boost::asio::awaitable<bool> move_to_free_queue();

    SourceMode mode_;
    std::string exchange_;
    std::string consumer_name_;
    std::shared_ptr<larkspire::common::RabbitMQPool> pool_;
    std::uint16_t prefetch_count_;
    larkspire::common::QueueLifetimes lifetimes_;
    // The queue consumed now, shared with the maintenance task.
    std::shared_ptr<std::string> queue_;
    bool queue_taken_ = false; // the last session found its queue consumed by another monitor
    // Queues this run left because their node was down: still bound, each fills again with
    // copies of what is shown meanwhile, so what it holds is dropped if it is taken again.
    std::vector<std::string> left_queues_;
    larkspire::common::StreamRetention retention_; // stream mode
    StreamPosition position_;                      // stream mode
    OutageLedger outage_;                          // queue mode
    ClockSkewWatch skew_;                          // stream mode: lateness
    std::optional<ErrorChain> fatal_;              // what ended the run, when no retry mends it
    unsigned refused_in_a_row_ = 0; // consumes the broker refused since the last one it took
    bool reread_ = false; // the stream was declared again: read it afresh from its first message
    // The maintenance task's wait, which the end of the run cuts short to end the task.
    struct Maintenance {
        explicit Maintenance(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        bool stopped = false;
    };
    std::shared_ptr<Maintenance> maintenance_;
    // One session's deliveries: how many were taken, when the first was and when the last
    // acknowledgement went; logged when the session ends.
    struct Tally {
        std::size_t taken = 0;
        std::chrono::steady_clock::time_point first{};
        std::chrono::steady_clock::time_point last_settled{};
    };
    Tally tally_;
    void log_tally(const std::string& queue) const;
    Timing timing_;
    std::shared_ptr<Journal> journal_;
    boost::asio::any_io_executor executor_; // where the maintenance task runs
};

} // namespace vantorel::core
