#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>

#include "amqp_connection.hpp"
#include "async_rw_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace larkspire::common {

namespace asio = boost::asio;
using detail::AmqpChannel;
using detail::AmqpConnection;
using detail::AsyncRwLock;
using detail::FieldTable;

namespace {

using detail::AmqpError;

// AMQP reply codes the library acts on.
constexpr std::uint16_t ACCESS_REFUSED = 403;      // a consume refused (queue in exclusive use, rights)
constexpr std::uint16_t NOT_FOUND = 404;           // no such queue or exchange
constexpr std::uint16_t RESOURCE_LOCKED = 405;     // every candidate name in another consumer's use
constexpr std::uint16_t PRECONDITION_FAILED = 406; // a declare whose arguments differ

LarkSpireError rabbit(std::string text) { return LarkSpireError::rabbitmq(std::move(text)); }

// A RabbitMQError whose cause is the client's error: its reply code goes along.
LarkSpireError rabbit(std::string text, const AmqpError& cause) {
    return LarkSpireError::rabbitmq(std::move(text), cause.reply_code);
}

// A result with the client's error as its text, for the public operations that return it.
ClientResult<void> client_result(detail::AmqpResult<void> r) {
    if (r)
        return {};
    return ClientResult<void>(boost::system::in_place_error, std::move(r.error().text));
}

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

std::string known_exchange_list();

// The refusal of an exchange outside KNOWN_EXCHANGES, or nothing for a known one.
std::optional<LarkSpireError> unknown_exchange(const std::string& exchange) {
    if (std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) != KNOWN_EXCHANGES.end())
        return std::nullopt;
    return rabbit(fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                              "(common/src/rabbitmq). Known exchanges: {}",
                              exchange, known_exchange_list()));
}

std::string known_exchange_list() {
    std::string out;
    for (auto name : KNOWN_EXCHANGES) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

} // namespace

namespace {

// broker_addresses, with the error as its bare text.
ClientResult<std::vector<std::string>> addresses_in(std::string_view setting) {
    using R = ClientResult<std::vector<std::string>>;
    const auto items = url_list_items(setting);
    std::vector<std::string> urls;
    std::string vhost;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string url(items[i]);
        if (items.size() > 1) {
            if (url.empty())
                return R(boost::system::in_place_error,
                         fmt::format("broker address {} of {} is empty", i + 1, items.size()));
            const auto scheme = url.substr(0, url.find("://"));
            if (scheme != "amqp" && scheme != "amqps")
                return R(boost::system::in_place_error,
                         fmt::format("'{}' is not an AMQP URL (amqp:// or amqps://)", mask_url_password(url)));
        }
        auto named = detail::amqp_url_vhost(url);
        if (!named)
            return R(boost::system::in_place_error, std::move(named.error().text));
        if (i > 0 && *named != vhost)
            return R(boost::system::in_place_error,
                     fmt::format("the broker addresses name different virtual hosts: '{}' in {} and '{}' in {}", vhost,
                                 mask_url_password(urls.front()), *named, mask_url_password(url)));
        vhost = std::move(*named);
        urls.push_back(std::move(url));
    }
    return urls;
}

} // namespace

Result<std::vector<std::string>> broker_addresses(std::string_view setting) {
    auto urls = addresses_in(setting);
    if (!urls)
        return Result<std::vector<std::string>>(boost::system::in_place_error, rabbit(std::move(urls.error())));
    return std::move(*urls);
}

// --- consumer stream ---

namespace detail {

struct ConsumerQueue final : DeliverySink {
    using Stream =
        asio::experimental::concurrent_channel<void(boost::system::error_code, ConsumerEvent)>;
    // Deliveries are bounded by the prefetch count; the bound here only guards against a
    // consumer without prefetch limit that never reads.
    static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

    explicit ConsumerQueue(const asio::any_io_executor& ex) : stream(ex, CAPACITY) {}

    void on_delivery(std::uint64_t tag, std::vector<std::byte> body) override {
        if (!stream.try_send(boost::system::error_code{},
                             ConsumerEvent(Delivery(channel, tag, std::move(body)))))
            spdlog::error("Consumer queue full, delivery {} dropped", tag);
        notify();
    }
    void on_error(std::string text) override {
        if (!terminal.exchange(true))
            stream.try_send(boost::system::error_code{}, ConsumerEvent(ConsumerError{std::move(text)}));
        notify();
    }
    void on_end() override {
        if (!terminal.exchange(true))
            stream.try_send(boost::system::error_code{}, ConsumerEvent(ConsumerEnded{}));
        notify();
    }

    void notify() {
        std::shared_ptr<const std::function<void()>> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = on_arrival;
        }
        if (hook)
            (*hook)();
    }

    Stream stream;
    std::weak_ptr<AmqpChannel> channel;
    std::atomic<bool> terminal{false}; // an error or end has been queued
    std::mutex hook_mutex;
    std::shared_ptr<const std::function<void()>> on_arrival; // guarded by hook_mutex
    bool done = false;                 // the consumer has taken the error or end
};

} // namespace detail

bool Channel::is_connected() const { return impl_ && impl_->is_connected(); }

std::uint16_t Channel::number() const { return impl_ ? impl_->id() : 0; }

asio::awaitable<ClientResult<void>>
Channel::publish(std::string exchange, std::string routing_key, std::vector<std::byte> body) const {
    co_return client_result(co_await impl_->basic_publish(std::move(exchange), std::move(routing_key),
                                                          std::move(body)));
}

asio::awaitable<ClientResult<void>> Delivery::ack() const {
    auto channel = channel_.lock();
    if (!channel)
        co_return ClientResult<void>(boost::system::in_place_error,
                                     std::string("channel is closed"));
    co_return client_result(co_await channel->basic_ack(delivery_tag_));
}

asio::awaitable<ClientResult<void>> Delivery::nack(Requeue requeue) const {
    auto channel = channel_.lock();
    if (!channel)
        co_return ClientResult<void>(boost::system::in_place_error,
                                     std::string("channel is closed"));
    co_return client_result(co_await channel->basic_nack(delivery_tag_, requeue == Requeue::yes));
}

Consumer::Consumer(Channel channel, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), queue_(std::move(queue)) {}

Consumer::~Consumer() = default;

asio::awaitable<ConsumerEvent> Consumer::next() {
    if (queue_->done)
        co_return ConsumerEnded{};
    auto event = co_await queue_->stream.async_receive(asio::use_awaitable);
    if (!std::holds_alternative<Delivery>(event))
        queue_->done = true;
    co_return event;
}

std::optional<ConsumerEvent> Consumer::try_next() {
    if (queue_->done)
        return ConsumerEvent(ConsumerEnded{});
    std::optional<ConsumerEvent> out;
    queue_->stream.try_receive(
        [&out](boost::system::error_code, ConsumerEvent event) { out = std::move(event); });
    if (out && !std::holds_alternative<Delivery>(*out))
        queue_->done = true;
    return out;
}

void Consumer::stop() { queue_->on_end(); }

void Consumer::on_arrival(std::function<void()> hook) {
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(queue_->hook_mutex);
    queue_->on_arrival = std::move(shared);
}

std::optional<ClientResult<void>> Delivery::try_ack() const {
    auto channel = channel_.lock();
    if (!channel)
        return ClientResult<void>(boost::system::in_place_error, std::string("channel is closed"));
    auto sent = channel->try_basic_ack(delivery_tag_);
    if (!sent)
        return std::nullopt;
    return client_result(std::move(*sent));
}

std::optional<ClientResult<void>> Delivery::try_nack(Requeue requeue) const {
    auto channel = channel_.lock();
    if (!channel)
        return ClientResult<void>(boost::system::in_place_error, std::string("channel is closed"));
    auto sent = channel->try_basic_nack(delivery_tag_, requeue == Requeue::yes);
    if (!sent)
        return std::nullopt;
    return client_result(std::move(*sent));
}

bool Consumer::is_connected() const { return channel_.is_connected(); }

// --- pool ---

struct RabbitMQPool::Impl {
    struct Slot {
        AsyncRwLock lock;
        std::shared_ptr<AmqpChannel> channel; // guarded by lock
    };

    RabbitMQPoolConfig config;
    std::vector<std::string> urls; // the nodes' addresses, from config.url
    std::size_t current = 0;       // the address connected last; guarded by connection_lock
    std::vector<std::unique_ptr<Slot>> channels;
    AsyncRwLock connection_lock;
    std::shared_ptr<AmqpConnection> connection; // guarded by connection_lock
    std::atomic<std::uint64_t> next_channel{0};

    // Lets shutdown() reach the current connection from any thread.
    std::mutex shutdown_mutex;
    std::shared_ptr<AmqpConnection> shutdown_target;
    bool shut = false;

    [[nodiscard]] bool cluster() const { return urls.size() > 1; }
    [[nodiscard]] std::string masked(std::size_t i) const { return mask_url_password(urls[i % urls.size()]); }

    // Connects to the first address that answers, trying each once from `first` on, and makes
    // it the current one. The error is the last address's.
    asio::awaitable<detail::AmqpResult<std::shared_ptr<AmqpConnection>>> connect_from(std::size_t first) {
        detail::AmqpResult<std::shared_ptr<AmqpConnection>> opened(boost::system::in_place_error,
                                                                        AmqpError("no broker address"));
        for (std::size_t k = 0; k < urls.size(); ++k) {
            const std::size_t i = (first + k) % urls.size();
            const std::string url = urls[i];
            opened = co_await AmqpConnection::open(url);
            if (opened) {
                current = i;
                co_return opened;
            }
            if (k + 1 < urls.size())
                spdlog::warn("Could not connect to RabbitMQ node {}: {}; trying {}", masked(i), opened.error(),
                             masked(i + 1));
        }
        co_return opened;
    }

    void set_connection(std::shared_ptr<AmqpConnection> c) {
        std::lock_guard lock(shutdown_mutex);
        if (shut)
            c->shut_down();
        shutdown_target = c;
        connection = std::move(c);
    }
};

RabbitMQPool::RabbitMQPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RabbitMQPool::~RabbitMQPool() = default;

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>>
RabbitMQPool::create(RabbitMQPoolConfig config) {
    using R = Result<std::shared_ptr<RabbitMQPool>>;
    if (config.pool_size == 0)
        co_return R(boost::system::in_place_error,
                    rabbit("Invalid pool size 0: the pool needs at least one channel slot"));
    spdlog::info("Connecting to RabbitMQ: {}", mask_url_password(config.url));
    auto urls = addresses_in(config.url);
    if (!urls)
        co_return R(boost::system::in_place_error, rabbit(fmt::format("Failed to connect: {}", urls.error())));
    auto impl = std::make_unique<Impl>();
    impl->urls = std::move(*urls);
    auto connection = co_await impl->connect_from(0);
    if (!connection)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to connect: {}", connection.error()), connection.error()));
    if (impl->cluster())
        spdlog::info("Connected to RabbitMQ node {}", impl->masked(impl->current));
    else
        spdlog::info("Connected to RabbitMQ");

    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto channel = co_await (*connection)->open_channel();
        if (!channel)
            co_return R(boost::system::in_place_error,
                        rabbit(fmt::format("Failed to create channel {}: {}", i, channel.error()), channel.error()));
        spdlog::debug("Created channel {}", i);
        impl->channels.push_back(std::make_unique<Impl::Slot>());
        impl->channels.back()->channel = std::move(*channel);
    }
    impl->config = std::move(config);
    impl->set_connection(std::move(*connection));
    co_return std::shared_ptr<RabbitMQPool>(new RabbitMQPool(std::move(impl)));
}

std::size_t RabbitMQPool::next_channel_index() {
    return static_cast<std::size_t>(impl_->next_channel.fetch_add(1) % impl_->channels.size());
}

asio::awaitable<Result<Channel>> RabbitMQPool::get_healthy_channel() {
    const std::size_t i = next_channel_index();
    auto& slot = *impl_->channels[i];
    {
        auto shared = co_await slot.lock.lock_shared();
        if (slot.channel->is_connected())
            co_return co_await create_channel_internal();
    }
    auto exclusive = co_await slot.lock.lock();
    // Another task may have replaced the channel while this one waited.
    if (slot.channel->is_connected())
        co_return co_await create_channel_internal();
    auto replacement = co_await create_channel_internal();
    if (!replacement)
        co_return Result<Channel>(
            boost::system::in_place_error,
            replacement.error().rewrap_rabbitmq(fmt::format(
                "Failed to create replacement channel for slot {}: {}", i, replacement.error().message())));
    slot.channel = std::move(replacement->impl_);
    spdlog::warn("Replaced closed channel in pool slot {} with new channel", i);
    co_return co_await create_channel_internal();
}

asio::awaitable<Result<Channel>> RabbitMQPool::create_channel_internal() {
    if (auto r = co_await reconnect_if_needed(); !r)
        co_return Result<Channel>(boost::system::in_place_error, r.error());
    auto shared = co_await impl_->connection_lock.lock_shared();
    auto channel = co_await impl_->connection->open_channel();
    if (!channel)
        co_return Result<Channel>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to create channel: {}", channel.error()), channel.error()));
    co_return Channel(std::move(*channel));
}

asio::awaitable<Result<void>> RabbitMQPool::reconnect_if_needed() {
    {
        auto shared = co_await impl_->connection_lock.lock_shared();
        if (impl_->connection->is_connected())
            co_return Result<void>();
    }
    auto exclusive = co_await impl_->connection_lock.lock();
    // Among tasks that found the connection dead at once, only the first reconnects.
    if (impl_->connection->is_connected())
        co_return Result<void>();
    spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
    // Another node first: the lost one is likely down. It comes last, for a lone blip.
    if (impl_->cluster())
        spdlog::warn("Lost RabbitMQ node {}; trying {}", impl_->masked(impl_->current),
                     impl_->masked(impl_->current + 1));
    auto connection = co_await impl_->connect_from(impl_->current + 1);
    if (!connection)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to reconnect to RabbitMQ: {}", connection.error()),
                   connection.error()));
    impl_->set_connection(std::move(*connection));
    if (impl_->cluster())
        spdlog::info("Successfully reconnected to RabbitMQ node {}", impl_->masked(impl_->current));
    else
        spdlog::info("Successfully reconnected to RabbitMQ");
    co_return Result<void>();
}

bool RabbitMQPool::is_connected() const {
    std::lock_guard lock(impl_->shutdown_mutex);
    return impl_->shutdown_target && impl_->shutdown_target->is_connected();
}

std::string RabbitMQPool::node() const { return impl_->masked(impl_->current); }

std::size_t RabbitMQPool::node_count() const { return impl_->urls.size(); }

void RabbitMQPool::shutdown() {
    std::lock_guard lock(impl_->shutdown_mutex);
    impl_->shut = true;
    if (impl_->shutdown_target)
        impl_->shutdown_target->shut_down();
}

boost::asio::awaitable<Result<void>> RabbitMQPool::close() {
    std::shared_ptr<AmqpConnection> connection;
    {
        std::lock_guard lock(impl_->shutdown_mutex);
        connection = impl_->shutdown_target;
    }
    if (!connection)
        co_return Result<void>();
    auto closed = co_await connection->close();
    if (!closed)
        co_return Result<void>(boost::system::in_place_error,
                               rabbit(fmt::format("Failed to close connection: {}", closed.error()),
                                      closed.error()));
    co_return Result<void>();
}

std::shared_ptr<detail::AmqpChannel> detail::PoolTestAccess::slot_channel(RabbitMQPool& pool, std::size_t i) {
    return pool.impl_->channels.at(i)->channel;
}

// --- topology ---

asio::awaitable<Result<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
    auto channel = co_await get_healthy_channel();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    // Arguments of coroutines awaited here are named values: GCC 12 destroys a temporary
    // created inside a co_await expression twice.
    std::string fanout = "fanout";
    auto r = co_await channel->impl_->exchange_declare(exchange, std::move(fanout), true);
    if (!r)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to declare fanout exchange {}: {}", exchange, r.error()), r.error()));
    spdlog::info("Declared fanout exchange: {}", exchange);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::setup_queues_with_message_ttl(std::string queue,
                                                                         std::string dlq,
                                                                         QueueLifetimes lifetimes) {
    const std::uint64_t message_ttl_ms = lifetimes.message_ttl_ms;
    const std::uint64_t dlq_ttl_ms = lifetimes.dlq_ttl_ms;
    auto fail = [](std::string text, std::uint16_t reply_code) {
        return Result<void>(boost::system::in_place_error,
                            LarkSpireError::rabbitmq(std::move(text), reply_code));
    };

    auto channel = co_await get_healthy_channel();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    auto arguments = queue_arguments(dlq, lifetimes);
    auto declared = co_await channel->impl_->queue_declare(queue, PAIR_FORM, arguments);
    if (declared) {
        spdlog::info("Declared queue: {} (message TTL: {}ms)", queue, message_ttl_ms);
    } else if (declared.error().reply_code == PRECONDITION_FAILED) {
        spdlog::warn("Queue {} exists with different arguments, deleting and recreating...",
                     queue);
        // The refused declare closed the first channel.
        auto migration = co_await create_channel_internal();
        if (!migration)
            co_return fail(fmt::format("Failed to create migration channel: {}",
                                       migration.error().message()),
                           migration.error().reply_code());
        if (auto r = co_await migration->impl_->queue_delete(queue); !r)
            co_return fail(
                fmt::format("Failed to delete queue {} during migration: {}", queue, r.error()),
                r.error().reply_code);
        spdlog::info("Deleted queue: {}", queue);
        if (auto r = co_await migration->impl_->queue_declare(queue, PAIR_FORM, arguments); !r)
            co_return fail(fmt::format("Failed to recreate queue {}: {}", queue, r.error()),
                           r.error().reply_code);
        spdlog::info("Recreated queue: {} with message TTL: {}ms", queue, message_ttl_ms);
    } else {
        co_return fail(fmt::format("Failed to declare queue {}: {}", queue, declared.error()),
                       declared.error().reply_code);
    }

    auto dlq_channel = co_await create_channel_internal();
    if (!dlq_channel)
        co_return fail(
            fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().message()),
            dlq_channel.error().reply_code());
    auto dlq_args = dlq_arguments(lifetimes);
    auto dlq_declared = co_await dlq_channel->impl_->queue_declare(dlq, PAIR_FORM, dlq_args);
    if (dlq_declared) {
        spdlog::info("Declared DLQ: {} (TTL: {}ms)", dlq, dlq_ttl_ms);
        co_return Result<void>();
    }
    if (dlq_declared.error().reply_code != PRECONDITION_FAILED)
        co_return fail(fmt::format("Failed to declare DLQ {}: {}", dlq, dlq_declared.error()),
                       dlq_declared.error().reply_code);
    spdlog::warn("DLQ {} exists with different arguments, deleting and recreating...", dlq);
    auto migration = co_await create_channel_internal();
    if (!migration)
        co_return fail(fmt::format("Failed to create migration channel for DLQ: {}",
                                   migration.error().message()),
                       migration.error().reply_code());
    if (auto r = co_await migration->impl_->queue_delete(dlq); !r)
        co_return fail(
            fmt::format("Failed to delete DLQ {} during migration: {}", dlq, r.error()),
            r.error().reply_code);
    spdlog::info("Deleted DLQ: {}", dlq);
    if (auto r = co_await migration->impl_->queue_declare(dlq, PAIR_FORM, dlq_args); !r)
        co_return fail(fmt::format("Failed to recreate DLQ {}: {}", dlq, r.error()),
                       r.error().reply_code);
    spdlog::info("Recreated DLQ: {} with TTL: {}ms", dlq, dlq_ttl_ms);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::ensure_dead_letter_queue(std::string dlq,
                                                                     QueueLifetimes lifetimes) {
    // A passive declare renews the lease without touching the queue; only a missing queue is
    // declared in full.
    auto probe = co_await get_healthy_channel();
    if (!probe)
        co_return Result<void>(boost::system::in_place_error, probe.error());
    FieldTable no_arguments;
    auto found = co_await probe->impl_->queue_declare(dlq, {.passive = true}, std::move(no_arguments));
    if (found) {
        spdlog::debug("Verified DLQ: {}", dlq);
        co_return Result<void>();
    }
    if (found.error().reply_code != NOT_FOUND)
        co_return Result<void>(boost::system::in_place_error,
                               rabbit(fmt::format("Failed to check DLQ {}: {}", dlq, found.error()),
                                      found.error()));
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    auto arguments = dlq_arguments(lifetimes);
    auto declared = co_await channel->impl_->queue_declare(dlq, PAIR_FORM, std::move(arguments));
    if (!declared)
        co_return Result<void>(boost::system::in_place_error,
                               rabbit(fmt::format("Failed to declare DLQ {}: {}", dlq, declared.error()),
                                      declared.error()));
    spdlog::info("DLQ {} was gone; declared it again (TTL: {}ms)", dlq, lifetimes.dlq_ttl_ms);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue,
                                                                   std::string exchange) {
    const std::string no_routing_key;
    if (auto refused = unknown_exchange(exchange))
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
    if (bound.error().reply_code != NOT_FOUND)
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
                                                 std::uint32_t max_attempts) {
    using R = Result<std::string>;
    // Refused before anything is declared, rather than at the bind after the queues.
    if (auto refused = unknown_exchange(exchange))
        co_return R(boost::system::in_place_error, std::move(*refused));
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return R(boost::system::in_place_error, r.error());

    std::optional<std::uint32_t> suffix;
    std::uint32_t attempts = 0;
    // A name counts as taken when the queue has a consumer, or lives on a node that is down: a
    // durable queue stays on its node, and the broker answers NOT_FOUND for it until the node
    // is back, also to a declare.
    const auto take_next_name = [&] {
        suffix = suffix ? *suffix + 1 : 1;
        return ++attempts < max_attempts;
    };
    const auto exhausted = [&] {
        return R(boost::system::in_place_error,
                 LarkSpireError::rabbitmq(
                     fmt::format("Could not find available queue after {} attempts (base: {})", max_attempts, base),
                     RESOURCE_LOCKED));
    };
    for (;;) {
        const std::string candidate = suffix ? fmt::format("{}-{}", base, *suffix) : base;
        const std::string queue = fmt::format("{}.{}", exchange, candidate);
        const std::string dlq = fmt::format("{}.dlq", queue);

        auto probe = co_await get_healthy_channel();
        if (!probe)
            co_return R(boost::system::in_place_error, probe.error());
        FieldTable no_arguments;
        auto found = co_await probe->impl_->queue_declare(queue, {.passive = true}, std::move(no_arguments));
        if (found && found->consumer_count > 0) {
            spdlog::debug("Queue '{}' has {} active consumers, trying next", queue,
                          found->consumer_count);
            if (!take_next_name())
                co_return exhausted();
            continue; // the probe channel is released here
        }
        if (!found && found.error().reply_code != NOT_FOUND)
            co_return R(boost::system::in_place_error,
                        rabbit(fmt::format("Failed to check queue '{}': {}", queue, found.error()),
                               found.error()));
        if (found)
            spdlog::info("Found available queue '{}' (exists, {} consumers) - ensuring "
                         "queue/DLQ config is current",
                         queue, found->consumer_count);
        if (auto r = co_await setup_queues_with_message_ttl(queue, dlq, lifetimes); !r) {
            if (r.error().reply_code() != NOT_FOUND)
                co_return R(boost::system::in_place_error, r.error());
            spdlog::info("Queue '{}' is on a node that is down or unreachable, trying next ({})", queue,
                         r.error().message());
            if (!take_next_name())
                co_return exhausted();
            continue;
        }
        if (auto r = co_await bind_queue_to_exchange(queue, exchange); !r)
            co_return R(boost::system::in_place_error, r.error());
        if (found)
            co_return queue;
        spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue,
                     candidate, lifetimes.message_ttl_ms);
        co_return queue;
    }
}

asio::awaitable<Result<Consumer>> RabbitMQPool::consume(std::string queue,
                                                        std::string consumer_tag,
                                                        std::uint16_t prefetch_count) {
    using R = Result<Consumer>;
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return R(boost::system::in_place_error, channel.error());
    if (auto r = co_await channel->impl_->basic_qos(prefetch_count); !r)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to set QoS: {}", r.error()), r.error()));
    auto stream =
        std::make_shared<detail::ConsumerQueue>(co_await asio::this_coro::executor);
    stream->channel = channel->impl_;
    auto started = co_await channel->impl_->basic_consume(queue, consumer_tag, true, stream);
    if (!started) {
        auto text = fmt::format("Failed to start consuming: {}", started.error());
        // The broker refuses an exclusive consumer for want of rights too; the queue is only
        // taken when it has a consumer already. The refusal closed the consume's channel.
        bool taken = false;
        if (started.error().reply_code == ACCESS_REFUSED) {
            if (auto probe = co_await create_channel_internal()) {
                FieldTable no_arguments;
                auto found = co_await probe->impl_->queue_declare(queue, {.passive = true},
                                                                  std::move(no_arguments));
                taken = found && found->consumer_count > 0;
            }
        }
        if (taken)
            co_return R(boost::system::in_place_error,
                        LarkSpireError::rabbitmq(std::move(text), RESOURCE_LOCKED));
        co_return R(boost::system::in_place_error, rabbit(std::move(text), started.error()));
    }
    spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    co_return Consumer(std::move(*channel), std::move(stream));
}

} // namespace larkspire::common
