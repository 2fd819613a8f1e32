#include "pool_impl.hpp"
#include "queue_choice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace larkspire::common {

namespace asio = boost::asio;
using detail::FieldTable;
using detail::rabbit;

namespace {

// The form of a consumer queue and its dead-letter queue. Brokers of today refuse by default a
// queue that is neither durable nor exclusive. An exclusive queue would vanish with every lost
// connection, taking the alerts published while the monitor reconnects with it, and could not
// be taken over by a restarted monitor. So both queues are durable, and "x-expires" has the
// broker delete them once no monitor has used them for a while (durable queues outlive broker
// restarts and would pile up otherwise). A consumed queue is in use; the dead-letter queue has
// no consumer, so a running monitor keeps it by declaring it again (ensure_dead_letter_queue).
constexpr detail::QueueFlags PAIR_FORM{.durable = true};

std::int64_t field_ms(std::uint64_t ms) { return static_cast<std::int64_t>(ms); }

FieldTable queue_arguments(const std::string& dlq, const QueueLifetimes& lifetimes) {
    return {{"x-dead-letter-exchange", std::string()},
            {"x-dead-letter-routing-key", dlq},
            {"x-expires", field_ms(lifetimes.expires_ms)},
            {"x-message-ttl", field_ms(lifetimes.message_ttl_ms)}};
}

FieldTable dlq_arguments(const QueueLifetimes& lifetimes) {
    return {{"x-expires", field_ms(lifetimes.expires_ms)},
            {"x-message-ttl", field_ms(lifetimes.dlq_ttl_ms)}};
}

} // namespace

asio::awaitable<Result<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
    auto channel = co_await get_healthy_channel();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    // Arguments of coroutines awaited here are named values: GCC 12 destroys a temporary
    // created inside a co_await expression twice.
    std::string fanout = "fanout";
    auto r = co_await channel->impl_->exchange_declare(exchange, std::move(fanout),
                                                       detail::Durable::yes);
    if (!r)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to declare fanout exchange {}: {}", exchange, r.error()),
                   r.error()));
    spdlog::info("Declared fanout exchange: {}", exchange);
    co_return Result<void>();
}

namespace {

// The words the log lines and errors of one queue of a consumer pair use for it.
struct PairWords {
    const char* kind;      // "queue" or "DLQ", as written inside a line
    const char* Kind;      // "Queue" or "DLQ", at the start of one
    const char* declared;  // "Declared queue: {} (message TTL: {}ms)"
    const char* recreated; // "Recreated queue: {} with message TTL: {}ms"
    const char* migration; // the migration channel's error
    // The first channel's error, when it comes from a fresh channel rather than a checked slot
    // (nullptr: a slot is checked, and its error returned as it stands).
    const char* channel_error;
};

constexpr PairWords QUEUE_WORDS{"queue",
                                "Queue",
                                "Declared queue: {} (message TTL: {}ms)",
                                "Recreated queue: {} with message TTL: {}ms",
                                "Failed to create migration channel",
                                nullptr};
constexpr PairWords DLQ_WORDS{"DLQ",
                              "DLQ",
                              "Declared DLQ: {} (TTL: {}ms)",
                              "Recreated DLQ: {} with TTL: {}ms",
                              "Failed to create migration channel for DLQ",
                              "Failed to create DLQ channel"};

} // namespace

struct RabbitMQPool::PairMember {
    std::string name;
    FieldTable arguments;
    std::uint64_t ttl_ms;
    const PairWords& words;
};

asio::awaitable<Result<void>> RabbitMQPool::declare_pair_member(const PairMember& m) {
    const PairWords& w = m.words;
    auto fail = [](std::string text, std::uint16_t reply_code) {
        return Result<void>(boost::system::in_place_error,
                            LarkSpireError::rabbitmq(std::move(text), reply_code));
    };
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto opening = w.channel_error ? create_channel_internal() : get_healthy_channel();
    auto channel = co_await std::move(opening);
    if (!channel) {
        if (!w.channel_error)
            co_return Result<void>(boost::system::in_place_error, channel.error());
        co_return fail(fmt::format("{}: {}", w.channel_error, channel.error().message()),
                       channel.error().reply_code());
    }
    auto declared = co_await channel->impl_->queue_declare(m.name, PAIR_FORM, m.arguments);
    if (declared) {
        spdlog::info(fmt::runtime(w.declared), m.name, m.ttl_ms);
        co_return Result<void>();
    }
    if (!is(declared.error().reply_code, ReplyCode::precondition_failed))
        co_return fail(fmt::format("Failed to declare {} {}: {}", w.kind, m.name, declared.error()),
                       declared.error().reply_code);
    spdlog::warn("{} {} exists with different arguments, deleting and recreating...", w.Kind,
                 m.name);
    // The refused declare closed its channel.
    auto migration = co_await create_channel_internal();
    if (!migration)
        co_return fail(fmt::format("{}: {}", w.migration, migration.error().message()),
                       migration.error().reply_code());
    if (auto r = co_await migration->impl_->queue_delete(m.name); !r)
        co_return fail(
            fmt::format("Failed to delete {} {} during migration: {}", w.kind, m.name, r.error()),
            r.error().reply_code);
    spdlog::info("Deleted {}: {}", w.kind, m.name);
    if (auto r = co_await migration->impl_->queue_declare(m.name, PAIR_FORM, m.arguments); !r)
        co_return fail(fmt::format("Failed to recreate {} {}: {}", w.kind, m.name, r.error()),
                       r.error().reply_code);
    spdlog::info(fmt::runtime(w.recreated), m.name, m.ttl_ms);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::setup_queues_with_message_ttl(
    std::string queue, std::string dlq, QueueLifetimes lifetimes) {
    const PairMember main{queue, queue_arguments(dlq, lifetimes), lifetimes.message_ttl_ms,
                          QUEUE_WORDS};
    if (auto r = co_await declare_pair_member(main); !r)
        co_return r;
    const PairMember dead_letters{dlq, dlq_arguments(lifetimes), lifetimes.dlq_ttl_ms, DLQ_WORDS};
    co_return co_await declare_pair_member(dead_letters);
}

asio::awaitable<Result<void>> RabbitMQPool::ensure_dead_letter_queue(std::string dlq,
                                                                     QueueLifetimes lifetimes) {
    // A passive declare renews the lease without touching the queue; only a missing queue is
    // declared in full.
    auto probe = co_await get_healthy_channel();
    if (!probe)
        co_return Result<void>(boost::system::in_place_error, probe.error());
    FieldTable no_arguments;
    auto found =
        co_await probe->impl_->queue_declare(dlq, {.passive = true}, std::move(no_arguments));
    if (found) {
        spdlog::debug("Verified DLQ: {}", dlq);
        co_return Result<void>();
    }
    if (!is(found.error().reply_code, ReplyCode::not_found))
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to check DLQ {}: {}", dlq, found.error()), found.error()));
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    auto arguments = dlq_arguments(lifetimes);
    auto declared = co_await channel->impl_->queue_declare(dlq, PAIR_FORM, std::move(arguments));
    if (!declared)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to declare DLQ {}: {}", dlq, declared.error()),
                   declared.error()));
    spdlog::info("DLQ {} was gone; declared it again (TTL: {}ms)", dlq, lifetimes.dlq_ttl_ms);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue,
                                                                   std::string exchange) {
    const std::string no_routing_key;
    if (auto refused = detail::unknown_exchange(exchange))
        co_return Result<void>(boost::system::in_place_error, std::move(*refused));
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return r;
    auto channel = co_await get_healthy_channel();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    if (auto r = co_await channel->impl_->queue_bind(queue, exchange, no_routing_key); !r)
        co_return Result<void>(boost::system::in_place_error,
                               rabbit(fmt::format("Failed to bind queue {} to exchange {}: {}",
                                                  queue, exchange, r.error()),
                                      r.error()));
    spdlog::info("Bound queue {} to exchange {}", queue, exchange);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::ensure_fanout_binding(std::string queue,
                                                                  std::string exchange) {
    const std::string no_routing_key;
    auto channel = co_await get_healthy_channel();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    auto bound = co_await channel->impl_->queue_bind(queue, exchange, no_routing_key);
    if (bound) {
        spdlog::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
        co_return Result<void>();
    }
    if (!is(bound.error().reply_code, ReplyCode::not_found))
        co_return Result<void>(boost::system::in_place_error,
                               rabbit(fmt::format("Failed to bind queue {} to exchange {}: {}",
                                                  queue, exchange, bound.error()),
                                      bound.error()));
    spdlog::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
                 queue);
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return r;
    auto retry = co_await get_healthy_channel();
    if (!retry)
        co_return Result<void>(boost::system::in_place_error, retry.error());
    if (auto r = co_await retry->impl_->queue_bind(queue, exchange, no_routing_key); !r)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}",
                               queue, exchange, r.error()),
                   r.error()));
    spdlog::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
    co_return Result<void>();
}

// --- unique queue and consumption ---

asio::awaitable<Result<std::string>>
RabbitMQPool::setup_fanout_with_unique_queue_ttl(std::string exchange,
                                                 std::string base,
                                                 QueueLifetimes lifetimes,
                                                 std::uint32_t max_attempts,
                                                 std::vector<std::string> drop_backlog_of) {
    using R = Result<std::string>;
    // Refused before anything is declared, rather than at the bind after the queues.
    if (auto refused = detail::unknown_exchange(exchange))
        co_return R(boost::system::in_place_error, std::move(*refused));
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return R(boost::system::in_place_error, r.error());

    detail::QueueChoice choice(exchange, base, max_attempts, std::move(drop_backlog_of),
                               lifetimes.message_ttl_ms);
    using Step = detail::QueueChoice::Step;
    auto decision = choice.start();
    for (;;) {
        for (const auto& line : decision.log)
            spdlog::log(line.level, "{}", line.text);
        const std::string queue = choice.queue();
        switch (decision.step) {
        case Step::Probe: {
            auto probe = co_await get_healthy_channel();
            if (!probe)
                co_return R(boost::system::in_place_error, probe.error());
            FieldTable no_arguments;
            auto found = co_await probe->impl_->queue_declare(queue, {.passive = true},
                                                              std::move(no_arguments));
            decision = choice.probed(found);
            break; // the probe channel is released here
        }
        case Step::Purge: {
            auto channel = co_await create_channel_internal();
            if (!channel)
                co_return R(boost::system::in_place_error, channel.error());
            decision = choice.purged(co_await channel->impl_->queue_purge(queue));
            break;
        }
        case Step::Declare:
            decision = choice.declared(
                co_await setup_queues_with_message_ttl(queue, choice.dlq(), lifetimes));
            break;
        case Step::Bind:
            decision = choice.bound(co_await bind_queue_to_exchange(queue, exchange));
            break;
        case Step::Take:
            co_return queue;
        case Step::Fail:
            co_return R(boost::system::in_place_error, std::move(*decision.error));
        }
    }
}

asio::awaitable<Result<Consumer>>
RabbitMQPool::consume(std::string queue, std::string consumer_tag, std::uint16_t prefetch_count) {
    using R = Result<Consumer>;
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return R(boost::system::in_place_error, channel.error());
    if (auto r = co_await channel->impl_->basic_qos(prefetch_count); !r)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to set QoS: {}", r.error()), r.error()));
    auto stream = std::make_shared<detail::ConsumerQueue>(co_await asio::this_coro::executor);
    stream->channel = channel->impl_;
    FieldTable consume_arguments;
    auto started = co_await channel->impl_->basic_consume(queue, consumer_tag, true,
                                                          std::move(consume_arguments), stream);
    if (!started) {
        auto text = fmt::format("Failed to start consuming: {}", started.error());
        // The broker refuses an exclusive consumer for want of rights too; the queue is only
        // taken when it has a consumer already. The refusal closed the consume's channel.
        bool taken = false;
        if (is(started.error().reply_code, ReplyCode::access_refused)) {
            if (auto probe = co_await create_channel_internal()) {
                FieldTable no_arguments;
                auto found = co_await probe->impl_->queue_declare(queue, {.passive = true},
                                                                  std::move(no_arguments));
                taken = found && found->consumer_count > 0;
            }
        }
        if (taken)
            co_return R(boost::system::in_place_error,
                        LarkSpireError::rabbitmq(std::move(text), static_cast<std::uint16_t>(
                                                                      ReplyCode::resource_locked)));
        co_return R(boost::system::in_place_error, rabbit(std::move(text), started.error()));
    }
    spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    co_return Consumer(std::move(*channel), std::move(stream));
}

} // namespace larkspire::common

namespace larkspire::common {

asio::awaitable<Result<RabbitMQPool::ExpiredCount>>
RabbitMQPool::count_expired(std::string dlq, std::int64_t since) {
    using namespace asio::experimental::awaitable_operators;
    using R = Result<ExpiredCount>;
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return R(boost::system::in_place_error, channel.error());
    FieldTable no_arguments;
    auto found =
        co_await channel->impl_->queue_declare(dlq, {.passive = true}, std::move(no_arguments));
    if (!found)
        co_return R(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to check DLQ {}: {}", dlq, found.error()), found.error()));
    ExpiredCount count;
    count.held = found->message_count;
    if (count.held == 0)
        co_return count;
    // All of them at once, unacknowledged: the prefetch count is the most that can be read.
    const auto want = std::min<std::uint64_t>(count.held, 65535);
    count.complete = want == count.held;
    const auto read_error = [&dlq](const detail::AmqpError& e) {
        return R(boost::system::in_place_error,
                 rabbit(fmt::format("Failed to read DLQ {}: {}", dlq, e), e));
    };
    if (auto r = co_await channel->impl_->basic_qos(static_cast<std::uint16_t>(want)); !r)
        co_return read_error(r.error());
    const auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<detail::ConsumerQueue>(ex);
    stream->channel = channel->impl_;
    FieldTable consume_arguments;
    auto started = co_await channel->impl_->basic_consume(dlq, "", false,
                                                          std::move(consume_arguments), stream);
    if (!started)
        co_return read_error(started.error());
    Consumer reader(std::move(*channel), std::move(stream));
    // The broker hands them over in one burst; fewer than it said come when some expired from
    // the dead-letter queue meanwhile, and a quiet moment then ends the read.
    asio::steady_timer quiet(ex);
    for (std::uint64_t read = 0; read < want; ++read) {
        quiet.expires_after(std::chrono::milliseconds(500));
        // (The race's result holds the consumer's event alternatives, and the timer's last.)
        auto next = co_await (reader.next() || quiet.async_wait(asio::use_awaitable));
        const auto* delivery = std::get_if<Delivery>(&next);
        if (delivery == nullptr)
            break;
        if (const auto at = delivery->expired_at(); at && *at >= since)
            ++count.expired;
    }
    // Releasing the reader closes its channel: the broker puts back what it handed over.
    co_return count;
}

} // namespace larkspire::common
