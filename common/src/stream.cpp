/*
 * Sets up RabbitMQ streams fed by a fanout exchange and starts consumers that read them from a
 * chosen position. Setup declares the exchange, looks for the stream, declares it only if it is
 * absent, and then binds the two. Reading opens a channel of its own, sets the prefetch and
 * subscribes with an offset argument. The helpers at the top turn retention and offset settings
 * into AMQP arguments and into matching log text.
 */
#include "pool_impl.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace larkspire::common {

namespace asio = boost::asio;
using detail::FieldTable;
using detail::rabbit;

namespace {

// A stream outlives broker restarts (durable); it is neither exclusive nor expiring, which
// streams do not support.
constexpr detail::QueueFlags STREAM_FORM{.durable = true};

// A setting that is not above zero is left out rather than sent as 0, so the broker's own defaults
// or policies decide. An age of 3600 is sent as the text "3600s", while the other two go as 64-bit
// integers.
FieldTable stream_arguments(const StreamRetention& r) {
    FieldTable args{{"x-queue-type", std::string("stream")}};
    if (r.max_age_seconds > 0)
        args.emplace_back("x-max-age", fmt::format("{}s", r.max_age_seconds));
    if (r.max_length_bytes > 0)
        args.emplace_back("x-max-length-bytes", static_cast<std::int64_t>(r.max_length_bytes));
    if (r.initial_cluster_size > 0)
        args.emplace_back("x-initial-cluster-size",
                          static_cast<std::int64_t>(r.initial_cluster_size));
    return args;
}

// Only for the log. An age of 3600, no byte limit and a cluster size of 3 give "max age 3600s, on
// 3 nodes".
std::string retention_text(const StreamRetention& r) {
    std::string out = r.max_age_seconds > 0 ? fmt::format("max age {}s", r.max_age_seconds)
                                            : std::string("no age limit");
    if (r.max_length_bytes > 0)
        out += fmt::format(", max {} bytes", r.max_length_bytes);
    if (r.initial_cluster_size > 0)
        out += fmt::format(", on {} nodes", r.initial_cluster_size);
    return out;
}

// The field's type carries meaning as well as its value: the broker reads an integer as a message
// offset and a timestamp as a point in time. The same number must therefore be wrapped differently
// for the two kinds.
detail::FieldValue offset_value(const StreamOffset& from) {
    switch (from.kind) {
    case StreamOffset::Kind::First:
        return std::string("first");
    case StreamOffset::Kind::Next:
        return std::string("next");
    case StreamOffset::Kind::Offset:
        return from.value;
    case StreamOffset::Kind::Timestamp:
        return detail::FieldTimestamp{from.value};
    }
    // Reached only by a value outside the four kinds; such a consumer sees new messages only.
    return std::string("next");
}

// Log wording for the same kinds as offset_value; a new kind needs a case in both.
std::string offset_text(const StreamOffset& from) {
    switch (from.kind) {
    case StreamOffset::Kind::First:
        return "its first message";
    case StreamOffset::Kind::Next:
        return "the next message";
    case StreamOffset::Kind::Offset:
        return fmt::format("offset {}", from.value);
    case StreamOffset::Kind::Timestamp:
        return fmt::format("time {}", from.value);
    }
    return {};
}

} // namespace

// Gives true only when this call declared the stream. One that already exists keeps its own
// retention, and the argument passed here is then ignored.
asio::awaitable<Result<bool>>
RabbitMQPool::setup_stream(std::string stream, std::string exchange, StreamRetention retention) {
    // Refused before anything is declared, as for a queue pair.
    if (auto refused = detail::unknown_exchange(exchange))
        co_return detail::refused<bool>(std::move(*refused));
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return detail::refused<bool>(r.error());
    bool declared_here = false;
    // Twice at most: a declare refused for other arguments means that another monitor declared
    // the stream in between, with a retention of its own, which this one then uses.
    for (int attempt = 0;; ++attempt) {
        // A passive declare creates nothing, but if the stream is missing the broker closes the
        // channel it was sent on. The probe therefore has its own channel, and the real declare
        // below opens another.
        auto probe = co_await get_healthy_channel();
        if (!probe)
            co_return detail::refused<bool>(probe.error());
        FieldTable no_arguments;
        auto found = co_await probe->impl_->queue_declare(stream, {.passive = true},
                                                          std::move(no_arguments));
        if (found) {
            spdlog::info("Using stream {} as it stands ({} messages)", stream,
                         found->message_count);
            break;
        }
        // Only "not found" leads on to a declare; any other refusal says nothing about whether the
        // stream is absent.
        if (!is(found.error().reply_code, ReplyCode::not_found))
            co_return detail::refused<bool>(
                rabbit(fmt::format("Failed to check stream '{}': {}", stream, found.error()),
                       found.error()));
        auto channel = co_await create_channel_internal();
        if (!channel)
            co_return detail::refused<bool>(channel.error());
        auto declared = co_await channel->impl_->queue_declare(stream, STREAM_FORM,
                                                               stream_arguments(retention));
        if (declared) {
            spdlog::info("Declared stream {} ({})", stream, retention_text(retention));
            declared_here = true;
            break;
        }
        // Example of the race: the first probe finds nothing, another monitor declares the stream,
        // and this declare is refused with precondition_failed. The second round's probe then
        // finds the stream and leaves the loop. A second refused declare is reported, which bounds
        // the loop.
        if (attempt > 0 || !is(declared.error().reply_code, ReplyCode::precondition_failed))
            co_return detail::refused<bool>(
                rabbit(fmt::format("Failed to declare stream {}: {}", stream, declared.error()),
                       declared.error()));
    }
    // Runs for a found stream as well, since it may exist without this binding; in AMQP, repeating
    // a binding changes nothing. Both names are moved from here on.
    if (auto bound = co_await bind_queue_to_exchange(std::move(stream), std::move(exchange));
        !bound)
        co_return detail::refused<bool>(bound.error());
    co_return declared_here;
}

asio::awaitable<Result<Consumer>> RabbitMQPool::consume_stream(std::string stream,
                                                               std::string consumer_tag,
                                                               std::uint16_t prefetch_count,
                                                               StreamOffset from) {
    using R = Result<Consumer>;
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return R(boost::system::in_place_error, channel.error());
    // Must come before basic_consume: RabbitMQ requires a prefetch limit on a channel that reads a
    // stream.
    if (auto r = co_await channel->impl_->basic_qos(prefetch_count); !r)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to set QoS: {}", r.error()), r.error()));
    // Created before the subscription, because deliveries can follow as soon as the broker accepts
    // it.
    auto queue = std::make_shared<detail::ConsumerQueue>(co_await asio::this_coro::executor);
    queue->channel = channel->impl_;
    FieldTable arguments{{"x-stream-offset", offset_value(from)}};
    auto started = co_await channel->impl_->basic_consume(stream, consumer_tag, false,
                                                          std::move(arguments), queue);
    if (!started)
        co_return R(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to start consuming: {}", started.error()), started.error()));
    spdlog::info("Started reading stream {} from {} (prefetch: {})", stream, offset_text(from),
                 prefetch_count);
    // The consumer takes over both the channel and the queue, so this channel is not shared with
    // other callers of the pool.
    co_return Consumer(std::move(*channel), std::move(queue));
}

} // namespace larkspire::common
