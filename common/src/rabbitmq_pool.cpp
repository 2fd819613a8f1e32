/*
 * Keeps one AMQP connection, made to one of the configured broker addresses, and opens channels on
 * it for callers. The create function parses and perhaps shuffles the addresses, connects, and
 * fills the slots before a pool exists. After that, each channel request goes through
 * reconnect_if_needed, which fails over to the next address when the connection is dead. The state
 * shared between tasks lives in Impl: the current address index, the connection, and the flags
 * that let one task reconnect or replace a slot while others wait or pass by.
 */
#include "pool_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <random>

namespace larkspire::common {

namespace asio = boost::asio;
using detail::AmqpConnection;
using detail::rabbit;

namespace {

// The TCP connect's bound at the start, and when reconnecting: then short, since an attempt
// without an answer is followed by the next at once.
constexpr std::chrono::milliseconds FIRST_CONNECT_TIMEOUT{10'000};
constexpr std::chrono::milliseconds RECONNECT_TIMEOUT{2'000};

} // namespace

// Tries each address once, beginning at first and wrapping round: with three addresses and first =
// 2 the order is 2, 0, 1. The first success wins; when all fail, the caller gets the last error,
// and the earlier ones are only logged.
asio::awaitable<detail::AmqpResult<std::shared_ptr<AmqpConnection>>>
RabbitMQPool::Impl::connect_from(std::size_t first, std::chrono::milliseconds tcp_connect) {
    // Stays the answer when the address list is empty, since the loop then never runs.
    detail::AmqpResult<std::shared_ptr<AmqpConnection>> opened(
        boost::system::in_place_error, detail::AmqpError("no broker address"));
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        const std::size_t i = (first + k) % addresses.size();
        opened = co_await AmqpConnection::open(addresses[i], {heartbeat_seconds, tcp_connect});
        // Rewritten on each attempt, so it describes the latest one only, and a success clears it.
        unanswered = !opened && opened.error().unanswered;
        if (opened) {
            // Moves only on success, so after a failed round it still names the node that was last
            // connected.
            current = i;
            co_return opened;
        }
        if (k + 1 < addresses.size())
            spdlog::warn("Could not connect to RabbitMQ node {}: {}; trying {}", masked(i),
                         opened.error(), masked(i + 1));
    }
    co_return opened;
}

RabbitMQPool::RabbitMQPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
RabbitMQPool::~RabbitMQPool() = default;

// All or nothing: a bad address list, a failed connection or a single failed channel returns an
// error and no pool.
asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>>
RabbitMQPool::create(RabbitMQPoolConfig config) {
    using R = Result<std::shared_ptr<RabbitMQPool>>;
    // next_channel_index divides by the number of slots, so zero must be refused here.
    if (config.pool_size == 0)
        co_return R(boost::system::in_place_error,
                    rabbit("Invalid pool size 0: the pool needs at least one channel slot"));
    spdlog::info("Connecting to RabbitMQ: {}", mask_url_password(config.url));
    auto addresses = detail::parse_broker_addresses(config.url);
    if (!addresses)
        co_return R(boost::system::in_place_error,
                    rabbit(fmt::format("Failed to connect: {}", addresses.error())));
    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
    impl->addresses = std::move(*addresses);
    if (impl->cluster() && config.address_order == AddressOrder::shuffled) {
        // Drawn once: a failover then goes on through the same order, so the monitors of a lost
        // node spread over the others as well.
        std::mt19937_64 random(config.shuffle_seed ? *config.shuffle_seed : std::random_device{}());
        std::shuffle(impl->addresses.begin(), impl->addresses.end(), random);
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < impl->addresses.size(); ++i)
            shown.push_back(impl->masked(i));
        spdlog::info("Trying the RabbitMQ nodes in shuffled order: {}", fmt::join(shown, ", "));
    }
    impl->heartbeat_seconds = config.heartbeat_seconds;
    auto connection = co_await impl->connect_from(0, FIRST_CONNECT_TIMEOUT);
    if (!connection)
        co_return R(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to connect: {}", connection.error()), connection.error()));
    if (impl->cluster())
        spdlog::info("Connected to RabbitMQ node {}", impl->masked(impl->current));
    else
        spdlog::info("Connected to RabbitMQ");

    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto channel = co_await (*connection)->open_channel();
        if (!channel)
            co_return R(boost::system::in_place_error,
                        rabbit(fmt::format("Failed to create channel {}: {}", i, channel.error()),
                               channel.error()));
        spdlog::debug("Created channel {}", i);
        impl->channels.push_back({std::move(*channel)});
    }
    // Must come before the pool is handed out: reconnect_if_needed uses the connection without a
    // null check.
    impl->set_connection(std::move(*connection));
    co_return std::shared_ptr<RabbitMQPool>(new RabbitMQPool(std::move(impl)));
}

// Round robin over the slots: with three of them the counter values 0, 1, 2, 3 give 0, 1, 2, 0.
std::size_t RabbitMQPool::next_channel_index() {
    return static_cast<std::size_t>(impl_->next_channel++ % impl_->channels.size());
}

// Checks one slot per call and renews its channel if closed, but the caller receives a newly
// opened channel, not the slot's own. The slot reference is held across co_await, so the channels
// vector must not grow or shrink once the pool is created.
asio::awaitable<Result<Channel>> RabbitMQPool::get_healthy_channel() {
    const std::size_t i = next_channel_index();
    auto& slot = impl_->channels[i];
    // A closed slot channel is replaced once, by the first task that finds it closed.
    if (!slot.channel->is_connected() && !slot.replacing) {
        // Set before the first suspension, so other tasks that land on this slot skip the
        // replacement and go straight to their own channel.
        slot.replacing = true;
        auto replacement = co_await create_channel_internal();
        // Cleared before the result is looked at, so that after a failure a later call can try
        // this slot again.
        slot.replacing = false;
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

// Both the slot replacement and the channels given to callers come from here, so a dead connection
// is noticed and renewed on this path.
asio::awaitable<Result<Channel>> RabbitMQPool::create_channel_internal() {
    if (auto r = co_await reconnect_if_needed(); !r)
        co_return Result<Channel>(boost::system::in_place_error, r.error());
    // Named: the connection may be replaced while this one opens its channel.
    auto connection = impl_->connection;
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
        // Waiters are woken by cancel(), which ends their wait with the same error as a
        // cancellation of the task itself. Only the cancellation state tells the two apart;
        // without this check a cancelled task would carry on.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    // A waiter usually leaves here, with the connection another task made. If that attempt failed,
    // the waiter goes on and makes the next one itself.
    if (impl_->connection->is_connected())
        co_return Result<void>();
    if (impl_->shut)
        co_return Result<void>(boost::system::in_place_error,
                               rabbit("Failed to reconnect to RabbitMQ: connection shut down"));
    // No suspension lies between the last test of this flag and its setting, so of the tasks
    // sharing a thread only one gets through.
    impl_->reconnecting = true;
    // Runs on every way out, including errors and exceptions. The flag is cleared before the
    // waiters are woken; if they still found it set, they would wait again.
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
    // May equal the number of addresses, which connect_from wraps: with three nodes and node 2
    // lost, it tries 0, 1, then 2.
    auto connection = co_await impl_->connect_from(impl_->current + 1, RECONNECT_TIMEOUT);
    if (!connection)
        co_return Result<void>(
            boost::system::in_place_error,
            rabbit(fmt::format("Failed to reconnect to RabbitMQ: {}", connection.error()),
                   connection.error()));
    // Done before the guard wakes the waiters, so they find the new connection in place.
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

// Without a connection this is the clock's epoch, so it reads as very long ago.
std::chrono::system_clock::time_point RabbitMQPool::last_heard() const {
    return impl_->connection ? impl_->connection->last_heard()
                             : std::chrono::system_clock::time_point{};
}

bool RabbitMQPool::last_attempt_unanswered() const { return impl_->unanswered; }

// While a failover is running, this still names the lost node.
std::string RabbitMQPool::node() const { return impl_->masked(impl_->current); }

std::size_t RabbitMQPool::node_count() const { return impl_->addresses.size(); }

// Ends the connection but leaves the pool usable: the next channel request finds it dead and
// reconnects, beginning with the following address.
void RabbitMQPool::leave_node() {
    if (impl_->connection)
        impl_->connection->shut_down();
}

// Unlike leave_node, sets shut, so a later channel request that finds the connection dead gets an
// error instead of a reconnection.
void RabbitMQPool::shutdown() {
    impl_->shut = true;
    if (impl_->connection)
        impl_->connection->shut_down();
}

boost::asio::awaitable<Result<void>> RabbitMQPool::close() {
    // A copy of the pointer keeps this connection alive until its close finishes, even if the
    // pool's own pointer changes meanwhile.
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

} // namespace larkspire::common
