/*
 * Keeps one AMQP connection with a fixed set of channel slots, sets up exchanges and queue pairs
 * over it, and hands consumed messages on as a stream of events. An operation first obtains a
 * channel, which reconnects if the connection is dead, then sends its broker command and turns a
 * client error into a library error. Reply codes are kept where later steps depend on them:
 * not-found and precondition-failed choose recovery paths, other codes end the operation. The
 * coroutines share the pool's Impl, whose state can change whenever one of them is suspended.
 */
#include "amqp_connection.hpp"

#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace larkspire::common {

namespace asio = boost::asio;
using detail::AmqpChannel;
using detail::AmqpConnection;
using detail::FieldTable;

namespace {

using detail::AmqpError;

// For failures without a reply code, such as a pool size of 0 or an exchange outside the list.
LarkSpireError rabbit(std::string text) { return LarkSpireError::rabbitmq(std::move(text)); }

// A RabbitMQError whose cause is the client's error: its reply code goes along.
LarkSpireError rabbit(std::string text, const AmqpError& cause) {
    return LarkSpireError::rabbitmq(std::move(text), cause.reply_code);
}

// A result with the client's error as its text, for the public operations that return it.
ClientResult<void> client_result(detail::AmqpResult<void> r) {
    if (r)
        return {};
    // The reply code is dropped here, so callers of publish, ack and nack get the text alone.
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

// The lifetime goes into the field table as a signed 64-bit integer, so it must not exceed the
// int64 maximum or it would arrive negative.
std::int64_t field_ms(std::uint64_t ms) { return static_cast<std::int64_t>(ms); }

// The broker compares these arguments with those of an existing queue on each full declare. A
// changed lifetime is therefore refused with precondition-failed, and declare_pair_member then
// deletes and recreates the queue.
FieldTable queue_arguments(const std::string& dlq, const QueueLifetimes& lifetimes) {
    // Messages that expire or are rejected without requeue go through the default exchange with
    // the dead-letter queue's name as routing key. That exchange delivers by queue name, so the
    // dead-letter queue needs no binding of its own.
    return {{"x-dead-letter-exchange", std::string()},
            {"x-dead-letter-routing-key", dlq},
            {"x-expires", field_ms(lifetimes.expires_ms)},
            {"x-message-ttl", field_ms(lifetimes.message_ttl_ms)}};
}

// There is no dead-letter target here: a message that outlives dlq_ttl_ms in this queue is dropped
// for good.
FieldTable dlq_arguments(const QueueLifetimes& lifetimes) {
    return {{"x-expires", field_ms(lifetimes.expires_ms)},
            {"x-message-ttl", field_ms(lifetimes.dlq_ttl_ms)}};
}

// Declared ahead because unknown_exchange uses it before its definition below.
std::string known_exchange_list();

// The refusal of an exchange outside KNOWN_EXCHANGES, or nothing for a known one.
std::optional<LarkSpireError> unknown_exchange(const std::string& exchange) {
    // The comparison is exact, so a name that differs in case counts as unknown.
    if (std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) !=
        KNOWN_EXCHANGES.end())
        return std::nullopt;
    return rabbit(
        fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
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
        // These two checks apply to lists alone. A single address goes straight to amqp_url_vhost,
        // and its error is what the caller sees.
        if (items.size() > 1) {
            if (url.empty())
                return R(boost::system::in_place_error,
                         fmt::format("broker address {} of {} is empty", i + 1, items.size()));
            // Without "://" find returns npos and substr yields the whole item, so "node2:5672"
            // fails the scheme test below. The comparison is case-sensitive.
            const auto scheme = url.substr(0, url.find("://"));
            if (scheme != "amqp" && scheme != "amqps")
                return R(boost::system::in_place_error,
                         fmt::format("'{}' is not an AMQP URL (amqp:// or amqps://)",
                                     mask_url_password(url)));
        }
        auto named = detail::amqp_url_vhost(url);
        if (!named)
            return R(boost::system::in_place_error, std::move(named.error().text));
        // A reconnection may move to any address in the list and expects the same queues there, so
        // all must name one virtual host. The first item has nothing to be compared with; from the
        // second on, urls.front() exists for the message.
        if (i > 0 && *named != vhost)
            return R(
                boost::system::in_place_error,
                fmt::format(
                    "the broker addresses name different virtual hosts: '{}' in {} and '{}' in {}",
                    vhost, mask_url_password(urls.front()), *named, mask_url_password(url)));
        // Moved only after the comparison and its message have used the name. Later items are thus
        // compared with an equal value.
        vhost = std::move(*named);
        urls.push_back(std::move(url));
    }
    return urls;
}

} // namespace

// Public form of addresses_in that wraps the text in a RabbitMQError. RabbitMQPool::create calls
// addresses_in itself, since it puts its own "Failed to connect" in front of the bare text.
Result<std::vector<std::string>> broker_addresses(std::string_view setting) {
    auto urls = addresses_in(setting);
    if (!urls)
        return Result<std::vector<std::string>>(boost::system::in_place_error,
                                                rabbit(std::move(urls).error()));
    return std::move(*urls);
}

// --- consumer stream ---

namespace detail {

// Connects the client's callbacks to Consumer::next and try_next. The callbacks use try_send, so
// they do not wait for the reader. Arrival order is kept, and an end or error comes out after the
// deliveries queued before it. The channel is referenced weakly, so unread deliveries do not keep
// it alive.
struct ConsumerQueue final : DeliverySink {
    using Stream = asio::experimental::channel<void(boost::system::error_code, ConsumerEvent)>;
    // Deliveries are bounded by the prefetch count; the bound here only guards against a
    // consumer without prefetch limit that never reads.
    static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

    explicit ConsumerQueue(const asio::any_io_executor& ex) : stream(ex, CAPACITY) {}

    void on_delivery(std::uint64_t tag, std::vector<std::byte> body) override {
        // try_send returns false at once when CAPACITY events are already waiting. The error code
        // passed along is empty on purpose: failures travel as ConsumerError events, not as codes.
        if (!stream.try_send(boost::system::error_code{},
                             ConsumerEvent(Delivery(channel, tag, std::move(body)))))
            spdlog::error("Consumer queue full, delivery {} dropped", tag);
    }
    void on_error(std::string text) override {
        // std::exchange sets the flag and yields its old value, so the first of error and end
        // wins. An error followed by an end queues just the error, and the reader learns the real
        // cause.
        if (!std::exchange(terminal, true))
            stream.try_send(boost::system::error_code{},
                            ConsumerEvent(ConsumerError{std::move(text)}));
    }
    void on_end() override {
        // Consumer::stop comes through here as well as the client, so a second stop, or a stop
        // after an error, adds nothing.
        if (!std::exchange(terminal, true))
            stream.try_send(boost::system::error_code{}, ConsumerEvent(ConsumerEnded{}));
    }

    Stream stream;
    std::weak_ptr<AmqpChannel> channel;
    bool terminal = false; // an error or end has been queued
    bool done = false;     // the consumer has taken the error or end
};

} // namespace detail

// A Channel without an implementation counts as disconnected instead of being dereferenced.
bool Channel::is_connected() const { return impl_ && impl_->is_connected(); }

// AMQP reserves channel 0 for the connection itself, so 0 cannot be mistaken for an open channel's
// number.
std::uint16_t Channel::number() const { return impl_ ? impl_->id() : 0; }

asio::awaitable<ClientResult<void>>
Channel::publish(std::string exchange, std::string routing_key, std::vector<std::byte> body) const {
    // Unlike is_connected() and number(), this needs a Channel that has an implementation. The
    // arguments are taken by value because the coroutine may run after the caller's own strings
    // are gone.
    co_return client_result(co_await impl_->basic_publish(std::move(exchange),
                                                          std::move(routing_key), std::move(body)));
}

ClientResult<void> Delivery::ack() const {
    // A delivery tag is valid only on the channel that delivered the message. When that channel is
    // gone the acknowledgement cannot be sent over another one, and the caller gets an error.
    auto channel = channel_.lock();
    if (!channel)
        return ClientResult<void>(boost::system::in_place_error, std::string("channel is closed"));
    return client_result(channel->basic_ack(delivery_tag_));
}

ClientResult<void> Delivery::nack(Requeue requeue) const {
    auto channel = channel_.lock();
    if (!channel)
        return ClientResult<void>(boost::system::in_place_error, std::string("channel is closed"));
    // Without requeue the broker dead-letters the message if its queue was declared with
    // queue_arguments; with requeue it goes back to the queue and may be delivered again.
    return client_result(channel->basic_nack(delivery_tag_, requeue == Requeue::yes));
}

// The consumer holds the channel strongly, while the queue and its deliveries refer to it weakly.
// Deliveries can therefore be acknowledged only as long as the consumer, or another owner, keeps
// the channel.
Consumer::Consumer(Channel channel, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), queue_(std::move(queue)) {}

Consumer::~Consumer() = default;

asio::awaitable<ConsumerEvent> Consumer::next() {
    // Once the error or end has been taken nothing more is awaited, as no further event need come.
    // After a ConsumerError, later calls return ConsumerEnded, so the error is reported once.
    if (queue_->done)
        co_return ConsumerEnded{};
    auto [ec, event] = co_await queue_->stream.async_receive(asio::as_tuple(asio::use_awaitable));
    // The senders pass an empty code, so a code here comes from the receive itself, for instance
    // when the waiting task is cancelled. It is thrown, not returned as an event, and `done` stays
    // unset.
    if (ec)
        throw boost::system::system_error(ec);
    // The event variants other than Delivery are both final, so this one test covers error and
    // end.
    if (!std::holds_alternative<Delivery>(event))
        queue_->done = true;
    co_return event;
}

std::optional<ConsumerEvent> Consumer::try_next() {
    if (queue_->done)
        return ConsumerEvent(ConsumerEnded{});
    std::optional<ConsumerEvent> out;
    // The handler runs inside this call if an event is waiting and not at all otherwise, which
    // makes the capture by reference valid. An empty result means nothing is there yet; the end of
    // the stream is reported as ConsumerEnded.
    queue_->stream.try_receive(
        [&out](boost::system::error_code, ConsumerEvent event) { out = std::move(event); });
    if (out && !std::holds_alternative<Delivery>(*out))
        queue_->done = true;
    return out;
}

// The end is queued behind deliveries that have already arrived, so the reader still gets those
// first. A next() that is waiting on an empty queue wakes up with ConsumerEnded.
void Consumer::stop() { queue_->on_end(); }

bool Consumer::is_connected() const { return channel_.is_connected(); }

// --- pool ---

struct RabbitMQPool::Impl {
    // With its expiry at the maximum the timer does not fire by itself in practice; waiters are
    // released by cancel() at the end of a reconnection.
    explicit Impl(const asio::any_io_executor& ex)
        : reconnected(ex, asio::steady_timer::time_point::max()) {}

    struct Slot {
        std::shared_ptr<AmqpChannel> channel;
        bool replacing = false; // a task is replacing the channel; others leave it to that one
    };

    RabbitMQPoolConfig config;
    std::vector<std::string> urls; // the nodes' addresses, from config.url
    std::size_t current = 0;       // the address connected last
    std::vector<Slot> channels;
    std::shared_ptr<AmqpConnection> connection;
    std::uint64_t next_channel = 0;
    // One reconnection at a time: tasks that find the connection dead while one runs wait for
    // its end (the timer's cancellation) and then look again.
    bool reconnecting = false;
    asio::steady_timer reconnected;
    // Set by shutdown() and not cleared again. It makes reconnect_if_needed refuse new attempts.
    bool shut = false;

    [[nodiscard]] bool cluster() const { return urls.size() > 1; }
    [[nodiscard]] std::string masked(std::size_t i) const {
        // The remainder lets callers pass current + 1 unchecked: with three nodes and current 2,
        // index 3 names node 0. The list must not be empty.
        return mask_url_password(urls[i % urls.size()]);
    }

    // Connects to the first address that answers, trying each once from `first` on, and makes
    // it the current one. The error is the last address's.
    asio::awaitable<detail::AmqpResult<std::shared_ptr<AmqpConnection>>>
    connect_from(std::size_t first) {
        // This initial error is what the caller gets if the list is empty and the loop does not
        // run.
        detail::AmqpResult<std::shared_ptr<AmqpConnection>> opened(boost::system::in_place_error,
                                                                   AmqpError("no broker address"));
        for (std::size_t k = 0; k < urls.size(); ++k) {
            // With three addresses and the last one lost, first is 3 and the order is 0, 1, 2, so
            // the lost node gets its turn at the end.
            const std::size_t i = (first + k) % urls.size();
            const std::string url = urls[i];
            opened = co_await AmqpConnection::open(url);
            if (opened) {
                // Changed on success only. After a round in which no node answered, the next
                // attempt starts from the same place.
                current = i;
                co_return opened;
            }
            // The last address gets no warning, since there is no next one to name and its error
            // goes back to the caller.
            if (k + 1 < urls.size())
                spdlog::warn("Could not connect to RabbitMQ node {}: {}; trying {}", masked(i),
                             opened.error(), masked(i + 1));
        }
        co_return opened;
    }

    void set_connection(std::shared_ptr<AmqpConnection> c) {
        // shutdown() may have run while this connection was being opened and could reach just the
        // old one. The new one is shut down here so that it does not stay open unnoticed.
        if (shut)
            c->shut_down();
        connection = std::move(c);
    }
};

RabbitMQPool::RabbitMQPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
RabbitMQPool::~RabbitMQPool() = default;

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>>
RabbitMQPool::create(RabbitMQPoolConfig config) {
    using R = Result<std::shared_ptr<RabbitMQPool>>;
    // next_channel_index divides by the number of slots, so an empty pool would mean a remainder
    // by zero.
    if (config.pool_size == 0)
        co_return R(boost::system::in_place_error,
                    rabbit("Invalid pool size 0: the pool needs at least one channel slot"));
    spdlog::info("Connecting to RabbitMQ: {}", mask_url_password(config.url));
    auto urls = addresses_in(config.url);
    if (!urls)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to connect: {}", urls.error())));
    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
    impl->urls = std::move(*urls);
    // The first connection follows the order of the setting, whereas reconnections start after the
    // current address.
    auto connection = co_await impl->connect_from(0);
    if (!connection)
        co_return R(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to connect: {}", connection.error()), connection.error()));
    if (impl->cluster())
        spdlog::info("Connected to RabbitMQ node {}", impl->masked(impl->current));
    else
        spdlog::info("Connected to RabbitMQ");

    // The slots are filled one after another, and one failure fails the whole creation. A pool
    // that exists thus has a channel object in each slot, which get_healthy_channel relies on when
    // it dereferences them.
    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto channel = co_await (*connection)->open_channel();
        if (!channel)
            co_return R(boost::system::in_place_error,
                        rabbit(fmt::format("Failed to create channel {}: {}", i, channel.error()),
                               channel.error()));
        spdlog::debug("Created channel {}", i);
        impl->channels.push_back({std::move(*channel)});
    }
    impl->config = std::move(config);
    impl->set_connection(std::move(*connection));
    co_return std::shared_ptr<RabbitMQPool>(new RabbitMQPool(std::move(impl)));
}

std::size_t RabbitMQPool::next_channel_index() {
    // Round robin over the slots: with three of them the calls give 0, 1, 2, 0 and so on.
    return static_cast<std::size_t>(impl_->next_channel++ % impl_->channels.size());
}

// Looks after one slot per call and then returns a newly opened channel, not the slot's. A command
// that the broker refuses closes its channel, and this way it closes the caller's own and not one
// that others use.
asio::awaitable<Result<Channel>> RabbitMQPool::get_healthy_channel() {
    const std::size_t i = next_channel_index();
    // The reference stays valid across the suspensions below because the vector is not resized
    // once create() has filled it.
    auto& slot = impl_->channels[i];
    // A closed slot channel is replaced once, by the first task that finds it closed.
    if (!slot.channel->is_connected() && !slot.replacing) {
        // Set before the first suspension, so that a task which reaches the same slot meanwhile
        // skips the replacement and just opens its own channel.
        slot.replacing = true;
        auto replacement = co_await create_channel_internal();
        slot.replacing = false;
        // The slot keeps its closed channel on failure, so a later call that lands on it tries
        // again.
        if (!replacement)
            co_return Result<Channel>(boost::system::in_place_error,
                                      replacement.error().rewrap_rabbitmq(fmt::format(
                                          "Failed to create replacement channel for slot {}: {}", i,
                                          replacement.error().message())));
        slot.channel = std::move(replacement->impl_);
        spdlog::warn("Replaced closed channel in pool slot {} with new channel", i);
    }
    co_return co_await create_channel_internal();
}

asio::awaitable<Result<Channel>> RabbitMQPool::create_channel_internal() {
    if (auto r = co_await reconnect_if_needed(); !r)
        co_return Result<Channel>(boost::system::in_place_error, r.error());
    // Named: the connection may be replaced while this one opens its channel.
    auto connection = impl_->connection;
    // A channel from here belongs to the caller and is not entered in a slot. The local shared_ptr
    // keeps the connection alive until the open has finished.
    auto channel = co_await connection->open_channel();
    if (!channel)
        co_return Result<Channel>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to create channel: {}", channel.error()), channel.error()));
    co_return Channel(std::move(*channel));
}

asio::awaitable<Result<void>> RabbitMQPool::reconnect_if_needed() {
    // Tasks that find the connection dead together cause one reconnection: the first makes it,
    // the others wait for it and look again.
    while (!impl_->connection->is_connected() && impl_->reconnecting) {
        (void)co_await impl_->reconnected.async_wait(asio::as_tuple(asio::use_awaitable));
        // The reconnecting task's cancel() and a cancellation of this task end the wait with the
        // same error, which is why the error is ignored and the task's own state is asked instead.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Waiters leave here after a successful reconnection. After a failed one the first waiter to
    // wake finds `reconnecting` false and makes its own attempt, while the others wait for that.
    if (impl_->connection->is_connected())
        co_return Result<void>();
    if (impl_->shut)
        co_return Result<void>(boost::system::in_place_error,
                               rabbit("Failed to reconnect to RabbitMQ: connection shut down"));
    // No suspension lies between the checks above and this line, so among tasks on a single thread
    // just one gets past them.
    impl_->reconnecting = true;
    // Ends the reconnection on each way out, exceptions included. The flag falls before the
    // waiters are woken; if it stayed set they would go back to waiting on a timer that nobody
    // cancels.
    struct Done {
        Impl& impl;
        ~Done() {
            impl.reconnecting = false;
            impl.reconnected.cancel();
        }
    } done{*impl_};
    spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
    // Another node first: the lost one is likely down. It comes last, for a lone blip.
    if (impl_->cluster())
        spdlog::warn("Lost RabbitMQ node {}; trying {}", impl_->masked(impl_->current),
                     impl_->masked(impl_->current + 1));
    // Starting one past the current address puts that address last. With a single address the
    // remainder leads back to it.
    auto connection = co_await impl_->connect_from(impl_->current + 1);
    if (!connection)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to reconnect to RabbitMQ: {}", connection.error()),
                   connection.error()));
    // The slots still hold channels of the old connection. They are replaced one by one as
    // get_healthy_channel comes to them.
    impl_->set_connection(std::move(*connection));
    if (impl_->cluster())
        spdlog::info("Successfully reconnected to RabbitMQ node {}", impl_->masked(impl_->current));
    else
        spdlog::info("Successfully reconnected to RabbitMQ");
    co_return Result<void>();
}

bool RabbitMQPool::is_connected() const {
    return impl_->connection && impl_->connection->is_connected();
}

// Names the address connected last, with its password masked, even while the connection is down.
std::string RabbitMQPool::node() const { return impl_->masked(impl_->current); }

std::size_t RabbitMQPool::node_count() const { return impl_->urls.size(); }

void RabbitMQPool::shutdown() {
    // Set before the connection is shut down, so tasks that notice the loss are refused. An
    // attempt already running is caught in set_connection.
    impl_->shut = true;
    if (impl_->connection)
        impl_->connection->shut_down();
}

boost::asio::awaitable<Result<void>> RabbitMQPool::close() {
    // The copy keeps this connection alive while its closing is awaited, even if the pool gets
    // another one meanwhile. Unlike shutdown(), close() leaves `shut` unset and so does not forbid
    // a later reconnection.
    auto connection = impl_->connection;
    if (!connection)
        co_return Result<void>();
    auto closed = co_await connection->close();
    if (!closed)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to close connection: {}", closed.error()), closed.error()));
    co_return Result<void>();
}

std::shared_ptr<detail::AmqpChannel> detail::PoolTestAccess::slot_channel(RabbitMQPool& pool,
                                                                          std::size_t i) {
    // at() throws std::out_of_range for a slot that does not exist.
    return pool.impl_->channels.at(i).channel;
}

// --- topology ---

asio::awaitable<Result<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
    auto channel = co_await get_healthy_channel();
    if (!channel)
        co_return Result<void>(boost::system::in_place_error, channel.error());
    // Arguments of coroutines awaited here are named values: GCC 12 destroys a temporary
    // created inside a co_await expression twice.
    std::string fanout = "fanout";
    // Declaring an exchange that exists in the same form changes nothing, so callers do this
    // without asking first. The name is passed without a move because the messages below still
    // need it.
    auto r = co_await channel->impl_->exchange_declare(exchange, std::move(fanout), true);
    if (!r)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to declare fanout exchange {}: {}", exchange, r.error()),
                   r.error()));
    spdlog::info("Declared fanout exchange: {}", exchange);
    co_return Result<void>();
}

// A queue of a consumer pair and the words its log lines and errors use for it.
struct RabbitMQPool::PairMember {
    // Kept as a copy, so the description does not depend on the strings it was built from.
    std::string name;
    FieldTable arguments;
    // For the log lines only; the TTL the broker applies is the one in `arguments`.
    std::uint64_t ttl_ms;
    const char* kind;      // "queue" or "DLQ", as written inside a line
    const char* Kind;      // "Queue" or "DLQ", at the start of one
    const char* declared;  // "Declared queue: {} (message TTL: {}ms)"
    const char* recreated; // "Recreated queue: {} with message TTL: {}ms"
    const char* migration; // the migration channel's error
    // The first channel's error, when it comes from a fresh channel rather than a checked slot
    // (nullptr: a slot is checked, and its error returned as it stands).
    const char* channel_error;
};

// Declares one queue. If it exists with other arguments, it is deleted and declared again, because
// a declare cannot change an existing queue's arguments. Messages still held by a queue deleted
// this way are lost. Other refusals are returned with their reply code.
asio::awaitable<Result<void>> RabbitMQPool::declare_pair_member(const PairMember& m) {
    // The code must survive the rewording: setup_fanout_with_unique_queue_ttl moves to another
    // name when it sees not-found in this error.
    auto fail = [](std::string text, std::uint16_t reply_code) {
        return Result<void>(boost::system::in_place_error,
                            LarkSpireError::rabbitmq(std::move(text), reply_code));
    };
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto opening = m.channel_error ? create_channel_internal() : get_healthy_channel();
    auto channel = co_await std::move(opening);
    if (!channel) {
        if (!m.channel_error)
            co_return Result<void>(boost::system::in_place_error, channel.error());
        co_return fail(fmt::format("{}: {}", m.channel_error, channel.error().message()),
                       channel.error().reply_code());
    }
    auto declared = co_await channel->impl_->queue_declare(m.name, PAIR_FORM, m.arguments);
    if (declared) {
        // The format is chosen at run time, so it is not checked at compile time. Each such string
        // must take the name first and the TTL second.
        spdlog::info(fmt::runtime(m.declared), m.name, m.ttl_ms);
        co_return Result<void>();
    }
    // Precondition-failed is the broker's answer to differing arguments. Deleting on any other
    // code could destroy a queue for an unrelated refusal.
    if (!is(declared.error().reply_code, ReplyCode::precondition_failed))
        co_return fail(fmt::format("Failed to declare {} {}: {}", m.kind, m.name, declared.error()),
                       declared.error().reply_code);
    spdlog::warn("{} {} exists with different arguments, deleting and recreating...", m.Kind,
                 m.name);
    // The refused declare closed its channel.
    auto migration = co_await create_channel_internal();
    if (!migration)
        co_return fail(fmt::format("{}: {}", m.migration, migration.error().message()),
                       migration.error().reply_code());
    // The same migration channel then serves the new declare, since a successful delete leaves it
    // open.
    if (auto r = co_await migration->impl_->queue_delete(m.name); !r)
        co_return fail(
            fmt::format("Failed to delete {} {} during migration: {}", m.kind, m.name, r.error()),
            r.error().reply_code);
    spdlog::info("Deleted {}: {}", m.kind, m.name);
    if (auto r = co_await migration->impl_->queue_declare(m.name, PAIR_FORM, m.arguments); !r)
        co_return fail(fmt::format("Failed to recreate {} {}: {}", m.kind, m.name, r.error()),
                       r.error().reply_code);
    spdlog::info(fmt::runtime(m.recreated), m.name, m.ttl_ms);
    co_return Result<void>();
}

asio::awaitable<Result<void>> RabbitMQPool::setup_queues_with_message_ttl(
    std::string queue, std::string dlq, QueueLifetimes lifetimes) {
    // The null channel_error at the end selects the slot check; the dead-letter queue gets a fresh
    // channel and its own error text instead.
    const PairMember main{queue,
                          queue_arguments(dlq, lifetimes),
                          lifetimes.message_ttl_ms,
                          "queue",
                          "Queue",
                          "Declared queue: {} (message TTL: {}ms)",
                          "Recreated queue: {} with message TTL: {}ms",
                          "Failed to create migration channel",
                          nullptr};
    // The main queue comes first: if it is refused, for instance because its node is down, no
    // dead-letter queue is declared for a name that will not be used.
    if (auto r = co_await declare_pair_member(main); !r)
        co_return r;
    const PairMember dead_letters{dlq,
                                  dlq_arguments(lifetimes),
                                  lifetimes.dlq_ttl_ms,
                                  "DLQ",
                                  "DLQ",
                                  "Declared DLQ: {} (TTL: {}ms)",
                                  "Recreated DLQ: {} with TTL: {}ms",
                                  "Failed to create migration channel for DLQ",
                                  "Failed to create DLQ channel"};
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
    // The queue's arguments are not compared on this path, so a changed lifetime is not applied
    // here.
    if (found) {
        spdlog::debug("Verified DLQ: {}", dlq);
        co_return Result<void>();
    }
    if (!is(found.error().reply_code, ReplyCode::not_found))
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to check DLQ {}: {}", dlq, found.error()), found.error()));
    // The broker closes a channel when a passive declare finds no queue, so the full declare needs
    // another one.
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
    // A fanout exchange ignores the routing key; the bind call just requires one.
    const std::string no_routing_key;
    // Checked before the exchange is declared, as the declare would otherwise create an exchange
    // under a mistyped name.
    if (auto refused = unknown_exchange(exchange))
        co_return Result<void>(boost::system::in_place_error, std::move(*refused));
    // The broker refuses to bind to a missing exchange with not-found, so the exchange is declared
    // first.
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
    // Repeating an existing binding has no effect, so the bind itself serves as the check, with no
    // separate query.
    auto bound = co_await channel->impl_->queue_bind(queue, exchange, no_routing_key);
    if (bound) {
        spdlog::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
        co_return Result<void>();
    }
    // Not-found can mean that the exchange is missing or that the queue is. Only the exchange is
    // recreated below; if it is the queue that is missing, the second bind fails too and its error
    // is returned.
    if (!is(bound.error().reply_code, ReplyCode::not_found))
        co_return Result<void>(boost::system::in_place_error,
                               rabbit(fmt::format("Failed to bind queue {} to exchange {}: {}",
                                                  queue, exchange, bound.error()),
                                      bound.error()));
    spdlog::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
                 queue);
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return r;
    // The refused bind closed its channel, so the retry starts on a new one.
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

asio::awaitable<Result<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string exchange, std::string base, QueueLifetimes lifetimes, std::uint32_t max_attempts) {
    using R = Result<std::string>;
    // Refused before anything is declared, rather than at the bind after the queues.
    if (auto refused = unknown_exchange(exchange))
        co_return R(boost::system::in_place_error, std::move(*refused));
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return R(boost::system::in_place_error, r.error());

    // Empty for the first candidate, which is the plain base; numbers start at 1.
    std::optional<std::uint32_t> suffix;
    std::uint32_t attempts = 0;
    // A name counts as taken when the queue has a consumer, or lives on a node that is down: a
    // durable queue stays on its node, and the broker answers NOT_FOUND for it until the node
    // is back, also to a declare.
    const auto take_next_name = [&] {
        suffix = suffix ? *suffix + 1 : 1;
        // True while another name may be tried. With a limit of 2, giving up the base leaves one
        // more try, and giving up "-1" ends the search.
        return ++attempts < max_attempts;
    };
    // Resource-locked tells the caller that the names were all taken, as opposed to a broker
    // failure. consume() reports a taken queue with the same code.
    const auto exhausted = [&] {
        return R(boost::system::in_place_error,
                 LarkSpireError::rabbitmq(
                     fmt::format("Could not find available queue after {} attempts (base: {})",
                                 max_attempts, base),
                     static_cast<std::uint16_t>(ReplyCode::resource_locked)));
    };
    for (;;) {
        // For exchange "a", base "b" and suffix 1 the names below become "a.b-1" and "a.b-1.dlq".
        const std::string candidate = suffix ? fmt::format("{}-{}", base, *suffix) : base;
        const std::string queue = fmt::format("{}.{}", exchange, candidate);
        const std::string dlq = fmt::format("{}.dlq", queue);

        auto probe = co_await get_healthy_channel();
        if (!probe)
            co_return R(boost::system::in_place_error, probe.error());
        FieldTable no_arguments;
        // The passive form creates nothing: it answers with the queue's consumer count or with
        // not-found. The empty argument table does not matter, as a passive declare does not
        // compare arguments.
        auto found =
            co_await probe->impl_->queue_declare(queue, {.passive = true}, std::move(no_arguments));
        if (found && found->consumer_count > 0) {
            spdlog::debug("Queue '{}' has {} active consumers, trying next", queue,
                          found->consumer_count);
            if (!take_next_name())
                co_return exhausted();
            continue; // the probe channel is released here
        }
        // Not-found goes on to the declare below, which creates the pair or reveals that the
        // queue's node is down.
        if (!found && !is(found.error().reply_code, ReplyCode::not_found))
            co_return R(boost::system::in_place_error,
                        rabbit(fmt::format("Failed to check queue '{}': {}", queue, found.error()),
                               found.error()));
        if (found)
            spdlog::info("Found available queue '{}' (exists, {} consumers) - ensuring "
                         "queue/DLQ config is current",
                         queue, found->consumer_count);
        // An idle queue found in place is declared as well, so that changed lifetimes reach it
        // through the delete-and-recreate path.
        if (auto r = co_await setup_queues_with_message_ttl(queue, dlq, lifetimes); !r) {
            if (!is(r.error().reply_code(), ReplyCode::not_found))
                co_return R(boost::system::in_place_error, r.error());
            spdlog::info("Queue '{}' is on a node that is down or unreachable, trying next ({})",
                         queue, r.error().message());
            if (!take_next_name())
                co_return exhausted();
            continue;
        }
        // A bind failure ends the search instead of trying another name, since the exchange is the
        // same for each candidate.
        if (auto r = co_await bind_queue_to_exchange(queue, exchange); !r)
            co_return R(boost::system::in_place_error, r.error());
        // The name is not reserved by this: two monitors may both find the queue idle. The
        // exclusive consumer in consume() decides between them, and the later one gets
        // resource-locked.
        if (found)
            co_return queue;
        spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue,
                     candidate, lifetimes.message_ttl_ms);
        co_return queue;
    }
}

asio::awaitable<Result<Consumer>>
RabbitMQPool::consume(std::string queue, std::string consumer_tag, std::uint16_t prefetch_count) {
    using R = Result<Consumer>;
    // The consumer gets a channel of its own, outside the slots, since its deliveries can be
    // acknowledged on that channel alone.
    auto channel = co_await create_channel_internal();
    if (!channel)
        co_return R(boost::system::in_place_error, channel.error());
    // The prefetch limit applies to consumers started after it is set, so it has to precede
    // basic_consume. A count of 0 means no limit in AMQP.
    if (auto r = co_await channel->impl_->basic_qos(prefetch_count); !r)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to set QoS: {}", r.error()), r.error()));
    auto stream = std::make_shared<detail::ConsumerQueue>(co_await asio::this_coro::executor);
    // Set before the consume starts, as deliveries may arrive as soon as it does and on_delivery
    // gives each of them this pointer for its acknowledgement.
    stream->channel = channel->impl_;
    auto started = co_await channel->impl_->basic_consume(queue, consumer_tag, true, stream);
    if (!started) {
        auto text = fmt::format("Failed to start consuming: {}", started.error());
        // The broker refuses an exclusive consumer for want of rights too; the queue is only
        // taken when it has a consumer already. The refusal closed the consume's channel.
        bool taken = false;
        if (is(started.error().reply_code, ReplyCode::access_refused)) {
            // If no channel can be opened or the probe is refused, `taken` stays false and the
            // original refusal is returned, not the probe's error.
            if (auto probe = co_await create_channel_internal()) {
                FieldTable no_arguments;
                auto found = co_await probe->impl_->queue_declare(queue, {.passive = true},
                                                                  std::move(no_arguments));
                taken = found && found->consumer_count > 0;
            }
        }
        // Changing access-refused to resource-locked lets the caller tell a queue that another
        // consumer holds from missing permissions. The text still carries the broker's original
        // refusal.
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
