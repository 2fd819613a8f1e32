// The AMQP adapter: one broker connection driven on the runtime's own thread. The client
// library blocks and is not thread-safe, so it is only ever called when that cannot block: its
// socket is watched for readability and the frames it holds are drained without waiting; a
// method is sent when the socket has room, else queued until it has; a synchronous method is sent
// and its reply awaited in a slot of its channel, which the frame reader completes. Only connecting
// (name lookup, TCP, TLS handshake, login) runs on a thread of its own, which hands the logged-in
// connection over once and ends. Error texts are the client's own ("PRECONDITION_FAILED -
// inequivalent arg ...") and never contain the URL's password; a broker refusal's reply code comes
// with its text (AmqpError).
#pragma once

#include "amqp_connect.hpp"
#include "amqp_error.hpp"
#include "channel_table.hpp"

#include <larkspire/common/rabbitmq.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace larkspire::common::detail {

// An AMQP timestamp (field kind 'T'): seconds since the epoch.
struct FieldTimestamp {
    std::int64_t seconds = 0;
    friend bool operator==(const FieldTimestamp&, const FieldTimestamp&) = default;
};

// A field-table value: a long string, a signed 64-bit integer or a timestamp.
using FieldValue = std::variant<std::string, std::int64_t, FieldTimestamp>;
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

// The bits of a queue.declare. A passive declare only asks whether the queue exists (its other
// bits and arguments are then ignored).
struct QueueFlags {
    bool passive = false;
    bool durable = false;
    bool exclusive = false;
};

// Whether an exchange outlives a broker restart.
enum class Durable { no, yes };

struct QueueDeclareOk {
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

struct ConnectionCore;
class AmqpChannel;

// A connection handle, used on the runtime's thread only. Releasing the last handle (channels
// hold one too) closes the connection. Operations that are cancelled through the caller's
// cancellation slot end at once with system_error(operation_aborted); a method already sent is
// still answered by the broker, and the answer dropped.
class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
  public:
    // Connects to `address` (see connect_and_log_in); the connection then runs on the caller's
    // executor. A broker that sends nothing (not even a heartbeat) for two heartbeat intervals
    // is lost: "no traffic from the broker for 20 s (two heartbeats missed)".
    static boost::asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>>
    open(AmqpAddress address, ConnectLimits limits);

    explicit AmqpConnection(std::shared_ptr<ConnectionCore> core);
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;
    ~AmqpConnection();

    // Handshake complete and neither closing, closed nor failed.
    [[nodiscard]] bool is_connected() const;
    // When the last frame (a heartbeat included) came from the broker, by the wall clock.
    [[nodiscard]] std::chrono::system_clock::time_point last_heard() const;

    // channel.open on a fresh channel number.
    boost::asio::awaitable<AmqpResult<std::shared_ptr<AmqpChannel>>> open_channel();

    // Closes the connection with the broker's agreement (connection.close, then close-ok) after
    // every method queued before it, channel closes included: once it completes, the broker
    // has taken everything published on it. Later operations fail.
    boost::asio::awaitable<AmqpResult<void>> close();

    // Fails everything promptly: every pending and later operation fails, and the socket is
    // shut down.
    void shut_down();

  private:
    friend class AmqpChannel;
    std::shared_ptr<ConnectionCore> core_;
};

// A channel handle. Releasing it closes the channel on the broker.
class AmqpChannel {
  public:
    AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::uint16_t id);
    AmqpChannel(const AmqpChannel&) = delete;
    AmqpChannel& operator=(const AmqpChannel&) = delete;
    ~AmqpChannel();

    // Open and usable: neither closed by the broker nor on a lost connection.
    [[nodiscard]] bool is_connected() const;
    [[nodiscard]] std::uint16_t id() const { return id_; }

    boost::asio::awaitable<AmqpResult<void>>
    exchange_declare(std::string exchange, std::string type, Durable durable);

    boost::asio::awaitable<AmqpResult<QueueDeclareOk>>
    queue_declare(std::string queue, QueueFlags flags, FieldTable arguments);

    boost::asio::awaitable<AmqpResult<void>> exchange_delete(std::string exchange);

    boost::asio::awaitable<AmqpResult<void>> queue_delete(std::string queue);

    // Drops every message ready in `queue`; the number dropped.
    boost::asio::awaitable<AmqpResult<std::uint32_t>> queue_purge(std::string queue);

    boost::asio::awaitable<AmqpResult<void>>
    queue_bind(std::string queue, std::string exchange, std::string routing_key);

    boost::asio::awaitable<AmqpResult<void>> basic_qos(std::uint16_t prefetch_count);

    // Starts a consumer (acknowledgements required); what arrives goes to `sink` until the
    // channel closes. An exclusive consumer is the queue's only one: the broker refuses it while
    // the queue has another, and refuses every other consumer while it lasts. `arguments` go
    // with the method (a stream's "x-stream-offset").
    boost::asio::awaitable<AmqpResult<void>> basic_consume(std::string queue,
                                                           std::string consumer_tag,
                                                           bool exclusive,
                                                           FieldTable arguments,
                                                           std::shared_ptr<DeliverySink> sink);

    // basic.ack (Multiple::yes: every earlier delivery not settled too) and basic.nack
    // (multiple 0) need no reply: each is sent at once when the socket
    // has room, else queued behind what waits for it. The error says why it cannot go (the
    // channel or the connection is closed).
    AmqpResult<void> basic_ack(std::uint64_t delivery_tag, Multiple multiple = Multiple::no);
    AmqpResult<void> basic_nack(std::uint64_t delivery_tag, Requeue requeue);

    // Puts the channel in confirm mode: from then on the broker confirms every message
    // published on it.
    boost::asio::awaitable<AmqpResult<void>> confirm_select();

    // Publishes a transient message (tests and benchmarks fill queues with it). Completes once
    // the message is handed to the socket, so a fast publisher is held back by a slow broker
    // instead of queueing without bound; in confirm mode, once the broker has confirmed it
    // (the error then says that it refused it, or that the channel or connection closed first).
    boost::asio::awaitable<AmqpResult<void>>
    basic_publish(std::string exchange, std::string routing_key, std::vector<std::byte> body);

  private:
    std::shared_ptr<AmqpConnection> connection_;
    std::shared_ptr<ConnectionCore> core_;
    std::uint16_t id_;
    bool confirming_ = false;
};

} // namespace larkspire::common::detail
