// What the pool's files share: the pool's state, the consumer's delivery queue and the helpers
// that turn the client's errors into the library's.
#pragma once

#include "amqp_connection.hpp"

#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::common {

namespace detail {

// A RabbitMQError with the text given.
inline LarkSpireError rabbit(std::string text) { return LarkSpireError::rabbitmq(std::move(text)); }

// A RabbitMQError whose cause is the client's error: its reply code goes along.
inline LarkSpireError rabbit(std::string text, const AmqpError& cause) {
    return LarkSpireError::rabbitmq(std::move(text), cause.reply_code);
}

template <class T> Result<T> refused(LarkSpireError e) {
    return Result<T>(boost::system::in_place_error, std::move(e));
}

// The refusal of an exchange outside KNOWN_EXCHANGES, or nothing for a known one.
[[nodiscard]] std::optional<LarkSpireError> unknown_exchange(const std::string& exchange);

// The addresses of a URL setting (see broker_addresses), each read once; the error is the bare
// text.
[[nodiscard]] AmqpResult<std::vector<AmqpAddress>> parse_broker_addresses(std::string_view setting);

// The deliveries of one consumer, in arrival order, with its end or failure last.
struct ConsumerQueue final : DeliverySink {
    using Stream =
        boost::asio::experimental::channel<void(boost::system::error_code, ConsumerEvent)>;
    // Deliveries are bounded by the prefetch count; the bound here only guards against a
    // consumer without prefetch limit that never reads.
    static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

    explicit ConsumerQueue(const boost::asio::any_io_executor& ex) : stream(ex, CAPACITY) {}

    void on_delivery(IncomingDelivery delivery) override;
    void on_error(std::string text) override;
    void on_end() override;

    Stream stream;
    std::weak_ptr<AmqpChannel> channel;
    bool terminal = false; // an error or end has been queued
    bool done = false;     // the consumer has taken the error or end
};

} // namespace detail

struct RabbitMQPool::Impl {
    explicit Impl(const boost::asio::any_io_executor& ex)
        : reconnected(ex, boost::asio::steady_timer::time_point::max()) {}

    struct Slot {
        std::shared_ptr<detail::AmqpChannel> channel;
        bool replacing = false; // a task is replacing the channel; others leave it to that one
    };

    std::vector<detail::AmqpAddress> addresses; // the nodes', from the URL setting
    std::size_t current = 0;                    // the address connected last
    int heartbeat_seconds = 10;
    bool unanswered = false; // the last attempt ran past its time limit
    std::vector<Slot> channels;
    std::shared_ptr<detail::AmqpConnection> connection;
    std::uint64_t next_channel = 0;
    // One reconnection at a time: tasks that find the connection dead while one runs wait for
    // its end (the timer's cancellation) and then look again.
    bool reconnecting = false;
    boost::asio::steady_timer reconnected;
    bool shut = false;

    [[nodiscard]] bool cluster() const { return addresses.size() > 1; }
    [[nodiscard]] std::string masked(std::size_t i) const {
        return mask_url_password(addresses[i % addresses.size()].url);
    }

    // Connects to the first address that answers, trying each once from `first` on with the
    // TCP connect bounded by `tcp_connect`, and makes it the current one. The error is the last
    // address's.
    boost::asio::awaitable<detail::AmqpResult<std::shared_ptr<detail::AmqpConnection>>>
    connect_from(std::size_t first, std::chrono::milliseconds tcp_connect);

    void set_connection(std::shared_ptr<detail::AmqpConnection> c) {
        if (shut)
            c->shut_down();
        connection = std::move(c);
    }
};

} // namespace larkspire::common
