#include <vantorel/core/config.hpp>
#include <vantorel/core/consumer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using larkspire::common::ConsumerEnded;
using larkspire::common::ConsumerError;
using larkspire::common::Delivery;
using larkspire::common::RabbitMQPool;

namespace {

// Alerts that wait longer are late: the queue drops them to its dead-letter queue.
constexpr auto MESSAGE_TTL_MS = static_cast<std::uint64_t>(LATE_AFTER.count());
constexpr std::uint64_t DLQ_TTL_MS = 60000;
constexpr std::uint32_t MAX_QUEUE_ATTEMPTS = QUEUE_NAMES_PER_CONSUMER_NAME;
using larkspire::common::ReplyCode;

// How long a stream read resumed at the last alert taken may get nothing before the stream is
// taken for one declared again.
constexpr std::chrono::seconds RESUMED_READ_WAIT{10};

// A stream's first reads: how often, and how far apart, before the refusal stands.
constexpr int STREAM_START_ATTEMPTS = 8;
constexpr auto STREAM_START_PAUSE = std::chrono::milliseconds(250);
constexpr std::uint16_t REPLY_INTERNAL_ERROR = 541;

// The broker library leaves room after each body for the JSON reader to read it in place.
static_assert(larkspire::common::BODY_PADDING >= larkspire::types::JSON_PADDING);

// Why the broker refused, as the footer says it: by the reply code, and whether the connection
// stood (a refused login leaves none).
std::string refusal_reason(std::uint16_t code, bool connected) {
    if (is(code, ReplyCode::not_allowed))
        return "broker refused the virtual host (530)";
    if (!connected)
        return "broker refused the login (403)";
    return "broker refused access to the queue (403)";
}

// What a race between a broker operation and a shutdown request gave.
template <class T> std::optional<T> unless_shutdown(std::variant<T, std::monostate>&& raced) {
    if (raced.index() == 1)
        return std::nullopt;
    return std::move(std::get<0>(raced));
}

} // namespace

ErrorChain to_chain(const larkspire::common::LarkSpireError& e) {
    return ErrorChain::from_messages(larkspire::common::chain_messages(e));
}

AlertConsumer::AlertConsumer(const RabbitMQConfig& config,
                             std::shared_ptr<RabbitMQPool> pool,
                             std::optional<std::chrono::system_clock::time_point> since)
    : mode_(config.mode), exchange_(config.alerts_exchange), consumer_name_(config.consumer_name),
      pool_(std::move(pool)), prefetch_count_(config.prefetch_count),
      lifetimes_{MESSAGE_TTL_MS, DLQ_TTL_MS, config.queue_expires_ms},
      queue_(std::make_shared<std::string>()),
      retention_{config.stream_max_age_seconds, config.stream_max_length_bytes,
                 config.stream_initial_cluster_size},
      position_(since), outage_(std::chrono::milliseconds(DLQ_TTL_MS)), skew_(LATE_AFTER) {
    if (mode_ == SourceMode::Stream)
        *queue_ = config.stream_name();
}

asio::awaitable<boost::system::result<AlertConsumer, ErrorChain>>
AlertConsumer::create(RabbitMQConfig config,
                      std::optional<std::chrono::system_clock::time_point> since) {
    // A named argument: GCC 12 destroys a braced temporary passed to a coroutine twice.
    larkspire::common::RabbitMQPoolConfig pool_config{
        .url = config.url,
        .pool_size = 1,
        .address_order = config.address_order == AddressOrder::Shuffled
                             ? larkspire::common::AddressOrder::shuffled
                             : larkspire::common::AddressOrder::listed,
        .shuffle_seed = config.address_seed,
        .heartbeat_seconds = static_cast<int>(config.heartbeat_seconds)};
    auto pool = co_await RabbitMQPool::create(std::move(pool_config));
    if (!pool)
        co_return to_chain(pool.error()).context("Failed to create RabbitMQ pool");
    AlertConsumer consumer(config, std::move(*pool), since);
    consumer.executor_ = co_await asio::this_coro::executor;
    co_return consumer;
}

std::chrono::steady_clock::duration AlertConsumer::maintenance_period() const {
    if (mode_ == SourceMode::Stream)
        return timing_.binding_check_period; // a stream has no lease to renew
    // Several renewals fit in the dead-letter queue's lease, so one lost to a reconnect does
    // not cost the queue.
    const std::chrono::steady_clock::duration quarter_lease =
        std::chrono::milliseconds(lifetimes_.expires_ms / 4);
    return std::min(timing_.binding_check_period, quarter_lease);
}

std::string AlertConsumer::queue_name() const { return fmt::format("vantorel-{}", consumer_name_); }

asio::awaitable<std::optional<ErrorChain>> AlertConsumer::set_up_queue(ShutdownReader& shutdown) {
    const std::string base = queue_name();
    // A queue found at the start is taken with what it holds: alerts published while this
    // monitor was away.
    std::vector<std::string> none_left;
    auto setup =
        unless_shutdown(co_await (pool_->setup_fanout_with_unique_queue_ttl(
                                      exchange_, base, lifetimes_, MAX_QUEUE_ATTEMPTS, none_left) ||
                                  until_shutdown(shutdown)));
    if (!setup)
        co_return std::nullopt; // the run sees the shutdown request
    if (!*setup) {
        auto chain = to_chain(setup->error());
        if (is(setup->error().reply_code(), ReplyCode::resource_locked)) {
            auto messages = chain.messages();
            messages.push_back(fmt::format("monitors named \"{0}\" already consume from {1}.{2} "
                                           "and {1}.{2}-1 to -{3}; start this one "
                                           "with another name (--consumer-name, "
                                           "VANTOREL_CONSUMER_NAME or rabbitmq.consumer_name)",
                                           consumer_name_, exchange_, base,
                                           MAX_QUEUE_ATTEMPTS - 1));
            chain = ErrorChain::from_messages(std::move(messages));
        }
        co_return std::move(chain).context("Failed to setup fanout consumer queue");
    }
    *queue_ = std::move(**setup);
    spdlog::info("Consuming from queue: {}", *queue_);
    co_return std::nullopt;
}

asio::awaitable<Outcome> AlertConsumer::run(AlertSender alerts, ShutdownReader shutdown) {
    // (Not a conditional expression: GCC 12 miscompiles a co_await inside one.)
    std::optional<ErrorChain> failed;
    if (mode_ == SourceMode::Stream)
        failed = co_await set_up_stream(shutdown);
    else
        failed = co_await set_up_queue(shutdown);
    if (failed)
        co_return std::move(*failed);
    if (shutdown.requested()) {
        spdlog::info("Shutdown requested, stopping consumer");
        co_return Outcome{};
    }
    start_binding_maintenance();

    ReconnectFsm fsm({"Shutdown requested, stopping consumer", "Reconnecting to RabbitMQ...", ""},
                     {timing_.reconnect_delay});
    const ReconnectActions actions{
        [&]() { return consume_until_failure(alerts, shutdown); },
        [&]() {
            if (mode_ == SourceMode::Stream)
                return restore_vanished_stream();
            return queue_taken_ ? move_to_free_queue() : restore_vanished_queue();
        },
    };
    co_await run_reconnecting(std::move(fsm), actions, alerts, shutdown);
    // The queue is this run's: its upkeep ends with it.
    if (maintenance_) {
        maintenance_->stopped = true;
        maintenance_->timer.cancel();
    }
    if (fatal_)
        co_return std::move(*fatal_);
    co_return Outcome{};
}

asio::awaitable<larkspire::common::Result<larkspire::common::Consumer>>
AlertConsumer::open_consumer() {
    if (mode_ == SourceMode::Queue)
        co_return co_await pool_->consume(*queue_, queue_name(), prefetch_count_);
    // A stream just declared refuses its first reads until its replica on the node has started
    // (406 "does not have a running replica", or 541 on older brokers): tried again a few
    // times at once, so that the first alerts of a new desk neither wait the reconnect delay
    // nor come late.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        auto consumer =
            co_await pool_->consume_stream(*queue_, queue_name(), prefetch_count_,
                                           position_.resume_from(std::chrono::system_clock::now()));
        const auto code = consumer ? 0 : consumer.error().reply_code();
        if (consumer || attempt == STREAM_START_ATTEMPTS ||
            (!is(code, ReplyCode::precondition_failed) && code != REPLY_INTERNAL_ERROR))
            co_return consumer;
        // Said once: a 541 closes the connection, and the next try then reaches another node,
        // which the log should explain.
        if (attempt == 1)
            spdlog::info("Stream {} cannot be read yet: {}; trying again", *queue_,
                         consumer.error().message());
        pause.expires_after(STREAM_START_PAUSE);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<SessionEnd> AlertConsumer::consume_until_failure(AlertSender& alerts,
                                                                 ShutdownReader& shutdown) {
    const std::string queue = *queue_;
    queue_taken_ = false;
    auto consumed = unless_shutdown(co_await (open_consumer() || until_shutdown(shutdown)));
    if (!consumed) {
        spdlog::info("Shutdown signal received");
        co_return SessionEnd{ReconnectFsm::Result::Shutdown, {}};
    }
    if (!*consumed) {
        const std::string text = consumed->error().message();
        const auto code = consumed->error().reply_code();
        const auto result = mode_ == SourceMode::Stream
                                ? ReconnectFsm::stream_consume_refused(code, refused_in_a_row_++,
                                                                       pool_->node_count())
                                : ReconnectFsm::consume_refused(code);
        if (result == ReconnectFsm::Result::Fatal) {
            spdlog::error("Failed to read the alert stream: {}", text);
            fatal_ = ErrorChain::from_messages({"Failed to read the alert stream", text});
            co_return SessionEnd{result, text};
        }
        if (result == ReconnectFsm::Result::QueueTaken) {
            spdlog::warn("Queue {} is consumed by another monitor; looking for a free queue",
                         queue);
            queue_taken_ = true;
            co_return SessionEnd{result, text};
        }
        spdlog::error("Failed to connect consumer: {}", text);
        alerts.send(AlertEvent{AlertEvent::Error{text}});
        if (result == ReconnectFsm::Result::NodeLost) {
            // The stream is read from its member on the node of the connection: a node without
            // a running one is left for the next (the pool connects there at the next step).
            spdlog::warn("Stream {} has no running member on RabbitMQ node {}; reading it from "
                         "another node",
                         queue, pool_->node());
            pool_->leave_node();
        }
        SessionEnd end{result, text};
        if (result == ReconnectFsm::Result::Refused)
            end.refusal = refusal_reason(code, pool_->is_connected());
        else if (result == ReconnectFsm::Result::Failed && !pool_->is_connected() &&
                 pool_->last_attempt_unanswered())
            end.result = ReconnectFsm::Result::Unanswered;
        co_return end;
    }
    refused_in_a_row_ = 0;
    const auto live_since = std::chrono::steady_clock::now();
    larkspire::common::Consumer consumer = std::move(**consumed);
    alerts.send(AlertEvent{AlertEvent::Connected{}});
    spdlog::info("Connected to RabbitMQ, consuming from {}", queue);

    // After an outage, what expired meanwhile is counted beside the deliveries, which do not
    // wait for it.
    std::optional<OutageLedger::Window> untold;
    if (mode_ == SourceMode::Queue)
        untold = outage_.reconnected(std::chrono::system_clock::now());

    // The stream is read until it fails or ends; a shutdown request meanwhile ends the read at
    // once (the delivery it waited for stays queued, unacknowledged, for the broker to
    // redeliver). One race per session, not one per delivery.
    tally_ = Tally{};
    auto ended = co_await (deliver(consumer, alerts) || until_shutdown(shutdown) ||
                           tell_outage(untold, alerts));
    // A stream declared again is read from its first message on the same connection: the feed
    // was never lost.
    while (reread_ && std::holds_alternative<SessionEnd>(ended)) {
        reread_ = false;
        consumer.stop();
        auto again = unless_shutdown(co_await (open_consumer() || until_shutdown(shutdown)));
        if (!again) {
            log_tally(queue);
            spdlog::info("Shutdown signal received");
            co_return SessionEnd{ReconnectFsm::Result::Shutdown, {}};
        }
        if (!*again) {
            log_tally(queue);
            const std::string text = again->error().message();
            spdlog::error("Failed to connect consumer: {}", text);
            alerts.send(AlertEvent{AlertEvent::Error{text}});
            co_return SessionEnd{ReconnectFsm::Result::Failed, text};
        }
        consumer = std::move(**again);
        ended = co_await (deliver(consumer, alerts) || until_shutdown(shutdown) ||
                          tell_outage(std::nullopt, alerts));
    }
    log_tally(queue);
    auto* done = std::get_if<SessionEnd>(&ended);
    if (done == nullptr) {
        spdlog::info("Shutdown signal received");
        co_return SessionEnd{ReconnectFsm::Result::Shutdown, {}};
    }
    SessionEnd end = std::move(*done);
    end.live_for = std::chrono::steady_clock::now() - live_since;
    end.last_heard = pool_->last_heard();
    if (mode_ == SourceMode::Queue &&
        (end.result == ReconnectFsm::Result::Lost || end.result == ReconnectFsm::Result::NodeLost))
        outage_.lost(*end.last_heard);
    co_return end;
}

asio::awaitable<void> AlertConsumer::tell_outage(std::optional<OutageLedger::Window> window,
                                                 AlertSender& alerts) {
    if (window) {
        const std::string dlq = *queue_ + ".dlq";
        auto counted =
            co_await pool_->count_expired(dlq, std::chrono::system_clock::to_time_t(window->from));
        const auto now = std::chrono::system_clock::now();
        OutageLedger::Told said;
        if (counted) {
            said = outage_.told(*window, counted->expired, counted->held, counted->complete, now);
        } else {
            spdlog::warn("Failed to count the alerts expired while disconnected: {}",
                         counted.error().message());
            said = outage_.told(*window, std::nullopt, 0, true, now);
        }
        spdlog::log(said.loss ? spdlog::level::warn : spdlog::level::info, "{}", said.log);
        alerts.send(AlertEvent{AlertEvent::Gap{said.footer, said.loss}});
    }
    asio::steady_timer until_cancelled(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
    co_await until_cancelled.async_wait(asio::use_awaitable);
}

void AlertConsumer::log_tally(const std::string& queue) const {
    if (tally_.taken == 0)
        return;
    const std::chrono::duration<double> took =
        std::max(tally_.last_settled, tally_.first) - tally_.first;
    spdlog::info("Took {} alerts from {} in {:.3f} s, from the first taken to the last "
                 "acknowledged",
                 tally_.taken, queue, took.count());
}

asio::awaitable<SessionEnd> AlertConsumer::deliver(larkspire::common::Consumer& consumer,
                                                   AlertSender& alerts) {
    // The deliveries of one drained batch are acknowledged together, by one basic.ack with
    // multiple set for the newest, once the batch is taken and before the consumer waits for
    // more: one write per batch instead of one per alert, and an acknowledgement is never held
    // back longer than its batch (a quiet feed's alert is acknowledged at once). A refused
    // delivery is settled on its own, after the acknowledgement of those before it.
    std::optional<Delivery> owed;
    const auto settle = [this, &owed] {
        if (!owed)
            return;
        if (auto acked = owed->ack(larkspire::common::Multiple::yes); !acked)
            spdlog::error("Failed to ack message: {}", acked.error().message());
        owed.reset();
        tally_.last_settled = std::chrono::steady_clock::now();
    };
    // A stream read resumed at the last alert taken gets it again at once from the stream that
    // holds it; nothing for a while means a stream declared again since (or an empty one).
    asio::steady_timer first_due(co_await asio::this_coro::executor);
    if (mode_ == SourceMode::Stream && position_.awaiting_first())
        first_due.expires_after(RESUMED_READ_WAIT);
    for (;;) {
        // What is queued already is taken without suspending. (Not a conditional expression:
        // GCC 12 miscompiles a co_await inside one.)
        auto ready = consumer.try_next();
        if (!ready) {
            settle();
            if (mode_ == SourceMode::Stream && position_.awaiting_first()) {
                auto raced =
                    co_await (consumer.next() || first_due.async_wait(asio::use_awaitable));
                if (std::holds_alternative<std::monostate>(raced)) {
                    spdlog::warn("Stream {} gave nothing for {} s from offset {}, the last alert "
                                 "taken: it was declared again since, and is read from its first "
                                 "message",
                                 *queue_, RESUMED_READ_WAIT.count(), *position_.next_offset() - 1);
                    position_.restart();
                    reread_ = true;
                    alerts.send(AlertEvent{
                        AlertEvent::Gap{"stream declared again: read from its first message"}});
                    co_return SessionEnd{ReconnectFsm::Result::Lost};
                }
                ready = std::visit(
                    [](auto&& e) -> larkspire::common::ConsumerEvent {
                        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>)
                            return ConsumerEnded{};
                        else
                            return std::move(e);
                    },
                    std::move(raced));
            } else {
                ready = co_await consumer.next();
            }
        }
        larkspire::common::ConsumerEvent& next = *ready;
        if (auto* delivery = std::get_if<Delivery>(&next)) {
            if (tally_.taken++ == 0)
                tally_.first = std::chrono::steady_clock::now();
            Taken taken = mode_ == SourceMode::Stream ? take_from_stream(*delivery, alerts)
                                                      : take_from_queue(*delivery, alerts);
            if (taken.end) {
                settle();
                co_return std::move(*taken.end);
            }
            if (taken.refuse) {
                settle();
                (void)delivery->nack(larkspire::common::Requeue::no);
                tally_.last_settled = std::chrono::steady_clock::now();
            } else {
                owed = std::move(*delivery);
            }
        } else if (auto* error = std::get_if<ConsumerError>(&next)) {
            spdlog::error("Consumer error: {}", error->text);
            alerts.send(AlertEvent{AlertEvent::Error{error->text}});
            // The connection went with its node: with other nodes to try, no delay first.
            co_return SessionEnd{
                ReconnectFsm::consumer_failed(pool_->node_count() > 1 && !pool_->is_connected()),
                error->text};
        } else {
            // The broker cancelled the consumer: its queue was deleted (or, in a cluster, its
            // node went down). Declared again, or another found, and consumed at once.
            spdlog::warn("Consumer stream ended");
            co_return SessionEnd{ReconnectFsm::Result::QueueVanished, "Consumer stream ended"};
        }
    }
}

larkspire::types::JsonText body_text(const Delivery& delivery) {
    const auto& body = delivery.body();
    return {std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
            body.capacity()};
}

AlertConsumer::Taken AlertConsumer::take_from_queue(const Delivery& delivery, AlertSender& alerts) {
    const auto body = body_text(delivery);
    auto alert = larkspire::types::EvaluatedAlert::from_json_bytes(body);
    if (!alert) {
        // Rejected without requeue: to the dead-letter queue.
        spdlog::error("Failed to parse evaluated alert: {}", alert.error().message);
        return Taken{true, std::nullopt};
    }
    if (journal_)
        journal_->record(JournalSource::Amqp, body.text);
    // Never late: the queue drops what waited longer than its time-to-live.
    alerts.send_alert(AlertRow::make(std::move(*alert)), body.text);
    return Taken{};
}

asio::awaitable<bool> AlertConsumer::restore_vanished_queue() {
    const std::string queue = *queue_;
    spdlog::warn("Queue {} no longer exists, declaring it again", queue);
    auto declared =
        co_await pool_->setup_queues_with_message_ttl(queue, queue + ".dlq", lifetimes_);
    if (declared)
        declared = co_await pool_->bind_queue_to_exchange(queue, exchange_);
    if (!declared) {
        spdlog::warn("Failed to declare queue {} again: {}", queue, declared.error().message());
        // Not found even to a declare: the queue lives on a node of the cluster that is down.
        // Another name, on the nodes that are up, rather than waiting for that node.
        if (is(declared.error().reply_code(), ReplyCode::not_found)) {
            spdlog::warn("Queue {} is on a node that is down; looking for a free queue", queue);
            // Still bound, it fills again when its node is back, with copies of what this
            // monitor shows meanwhile: if it is ever taken again, that is dropped first.
            if (std::find(left_queues_.begin(), left_queues_.end(), queue) == left_queues_.end())
                left_queues_.push_back(queue);
            co_return co_await move_to_free_queue();
        }
        co_return false;
    }
    spdlog::info("Declared queue {} again and bound it to exchange {}", queue, exchange_);
    co_return true;
}

asio::awaitable<bool> AlertConsumer::move_to_free_queue() {
    const std::string base = queue_name();
    auto found = co_await pool_->setup_fanout_with_unique_queue_ttl(
        exchange_, base, lifetimes_, MAX_QUEUE_ATTEMPTS, left_queues_);
    if (!found) {
        spdlog::warn("Failed to find a free queue: {}", found.error().message());
        co_return false;
    }
    spdlog::info("Moved from queue {} to queue {}", *queue_, *found);
    // Taken again, it was emptied: from now on it fills for this monitor.
    std::erase(left_queues_, *found);
    *queue_ = std::move(*found);
    co_return true;
}

void AlertConsumer::start_binding_maintenance() {
    // The queue is read at each tick: the consumer may have moved to another one.
    auto task = [](std::shared_ptr<RabbitMQPool> pool, std::shared_ptr<const std::string> queue,
                   std::string exchange, larkspire::common::QueueLifetimes lifetimes,
                   std::shared_ptr<Maintenance> state, std::chrono::steady_clock::duration period,
                   bool with_dlq) -> asio::awaitable<void> {
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            // Ticks that fell due during a slow check follow at once, one after the other.
            state->timer.expires_at(next_tick);
            (void)co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (state->stopped)
                co_return;
            next_tick += period;
            const std::string q = *queue;
            auto checked = co_await pool->ensure_fanout_binding(q, exchange);
            if (!checked)
                spdlog::warn("Failed to verify binding {} -> {}: {}", q, exchange,
                             checked.error().message());
            if (!with_dlq)
                continue;
            // The dead-letter queue has no consumer: without this the broker would delete it
            // once its unused-queue lease ran out.
            const std::string dlq = q + ".dlq";
            auto kept = co_await pool->ensure_dead_letter_queue(dlq, lifetimes);
            if (!kept)
                spdlog::warn("Failed to keep DLQ {}: {}", dlq, kept.error().message());
        }
    };
    const auto period = maintenance_period();
    maintenance_ = std::make_shared<Maintenance>(executor_);
    asio::co_spawn(executor_,
                   task(pool_, queue_, exchange_, lifetimes_, maintenance_, period,
                        mode_ == SourceMode::Queue),
                   [](std::exception_ptr e) {
                       if (!e)
                           return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           spdlog::error("Binding maintenance task ended: {}", ex.what());
                       }
                   });
    if (period == std::chrono::minutes(5))
        spdlog::info("Started periodic binding maintenance task (every 5 minutes)");
    else
        spdlog::info("Started periodic binding maintenance task (every {} ms)",
                     std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
}

} // namespace vantorel::core
