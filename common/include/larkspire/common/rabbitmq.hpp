// Broker access: one shared AMQP connection with a few health-checked channel slots, and the
// exchange, queue and consumer operations built on it. Everything here runs on the one thread of
// the runtime that created the pool (only connecting takes a short-lived thread of its own).
// Every operation is a coroutine that suspends the caller and never blocks the thread. Errors are
// LarkSpireError values (the RabbitMQError variant) whose texts carry the broker's reply-code names
// ("PRECONDITION_FAILED - ...", "NOT_FOUND - ...") and never the password of the broker URL; a
// refusal's reply code itself travels with the error (LarkSpireError::reply_code), and every
// decision on a refusal is taken on that code.
//
// Cancellation: every operation honours the caller's cancellation slot (for example the loser of
// an awaitable `||`, or a cancellation_signal bound with bind_cancellation_slot): it then ends
// at once by throwing boost::system::system_error(operation_aborted). RabbitMQPool::shutdown()
// makes every pending and later operation fail promptly, even on a dead peer. No destructor ever
// waits for the broker.
//
// Refusals are told apart by their reply code (ReplyCode), never by their wording.
#pragma once

#include <larkspire/common/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkspire::common {

namespace detail {
class AmqpChannel;
struct ConsumerQueue;
} // namespace detail

// The exchanges a queue may be bound to by bind_queue_to_exchange; exact, case-sensitive names.
inline constexpr std::array<std::string_view, 16> KNOWN_EXCHANGES = {
    "larkspire.api.commands",
    "larkspire.alerts",
    "larkspire.alerts.enriched",
    "larkspire.alerts.evaluated",
    "larkspire.bars",
    "larkspire.candles",
    "larkspire.config.updates",
    "larkspire.market-data",
    "larkspire.news",
    "larkspire.news.context",
    "larkspire.pattern-alerts",
    "larkspire.universe.updates",
    "larkspire.volume-acceleration",
    "larkspire.watchlist.commands",
    "larkspire.luld",
    "larkspire.l2",
};

// The order in which a pool tries the addresses of a cluster, at start and at every failover.
enum class AddressOrder {
    listed,   // as the setting lists them: every pool given the list starts at its first node
    shuffled, // a random order drawn once per pool, so that pools given one list spread over its
              // nodes (and those of a lost node over the others)
};

struct RabbitMQPoolConfig {
    // AMQP URI of the broker (amqp:// or amqps://, user, password, host, port, virtual host),
    // or the URIs of the nodes of one cluster separated by commas (see broker_addresses);
    // reused for every reconnection.
    std::string url;
    // Number of channel slots checked in turn; 0 is refused by RabbitMQPool::create.
    std::size_t pool_size = 1;
    // How the addresses of a cluster are ordered; no matter for a single one.
    AddressOrder address_order = AddressOrder::listed;
    // The seed of the shuffled order; none: a fresh one from the system's random source, as a
    // monitor takes it. A test gives one to draw a known order.
    std::optional<std::uint64_t> shuffle_seed = std::nullopt;
    // The heartbeat interval offered to the broker, in seconds: a broker that sends nothing for
    // twice the interval agreed is lost, and the pool reconnects.
    int heartbeat_seconds = 10;
};

// The broker addresses that a URL setting names, in order: one AMQP URL, or several separated
// by commas (url_list_items: a comma inside a password stays in it). Each is checked as
// connecting reads it, and all must name the same virtual host (a cluster's nodes share theirs;
// different ones would give the monitor a different exchange and queue on each node); their
// schemes and users may differ. Errors, with every URL masked: "invalid AMQP URL '{}': {}"
// (also for a single empty URL), "broker address {} of {} is empty",
// "'{}' is not an AMQP URL (amqp:// or amqps://)", "the broker addresses name different
// virtual hosts: '{}' in {} and '{}' in {}".
[[nodiscard]] Result<std::vector<std::string>> broker_addresses(std::string_view setting);

// The AMQP reply codes that decisions are taken on (LarkSpireError::reply_code).
enum class ReplyCode : std::uint16_t {
    access_refused = 403,      // a login refused, or a consume: the queue in exclusive use, or
                               // no rights
    not_found = 404,           // no such queue or exchange (or it lives on a node that is down)
    resource_locked = 405,     // the queue, or every candidate name, is in another consumer's use
    precondition_failed = 406, // a declare whose arguments or form differ from the queue's
    not_allowed = 530,         // the login's virtual host refused to the user (or missing)
};

// Whether `code` is `expected`.
[[nodiscard]] constexpr bool is(std::uint16_t code, ReplyCode expected) {
    return code == static_cast<std::uint16_t>(expected);
}

// Where a stream consumer starts reading.
struct StreamOffset {
    enum class Kind {
        First,     // the oldest message the stream retains
        Next,      // the next message written to it from now on
        Offset,    // the message at `value` (or the oldest retained after it)
        Timestamp, // the first chunk of messages written at `value` (seconds since the epoch) or
                   // after; it may hold older messages, which the reader drops
    };
    Kind kind = Kind::Next;
    std::int64_t value = 0;

    friend bool operator==(const StreamOffset&, const StreamOffset&) = default;
};

// How long a stream keeps what it holds, as declared by the first monitor that finds it
// missing (later monitors use it as it stands).
struct StreamRetention {
    std::uint64_t max_age_seconds = 86'400; // "x-max-age"; 0: no age limit
    std::uint64_t max_length_bytes = 0;     // "x-max-length-bytes"; 0: no size limit
    std::uint32_t initial_cluster_size = 0; // "x-initial-cluster-size"; 0: the broker's default
};

// Whether an acknowledgement also covers every earlier delivery of its channel not yet settled.
enum class Multiple { no, yes };

// Whether a rejected delivery goes back to its queue.
enum class Requeue { no, yes };

// How long a consumer queue pair keeps its messages and itself, in milliseconds.
struct QueueLifetimes {
    // A message waits this long in the queue, then goes to the dead-letter queue.
    std::uint64_t message_ttl_ms = 5000;
    // A message waits this long in the dead-letter queue, then is dropped.
    std::uint64_t dlq_ttl_ms = 60000;
    // Either queue is deleted by the broker once unused this long: no consumer, no declare.
    std::uint64_t expires_ms = 86'400'000;
};

// A channel owned by the caller. Releasing the last handle closes it on the broker.
class Channel {
  public:
    // Open and usable: not closed by the broker, its connection alive.
    [[nodiscard]] bool is_connected() const;
    // The channel number; channels open at the same time have different numbers.
    [[nodiscard]] std::uint16_t number() const;

    // Publishes a transient message and returns once it is handed to the socket, or, after
    // confirm_publishes, once the broker has taken it. The error's text is the client's: the
    // channel or the connection is closed, or the broker refused the message.
    boost::asio::awaitable<Result<void>>
    publish(std::string exchange, std::string routing_key, std::vector<std::byte> body) const;

    // From now on the broker confirms every message published on this channel, and publish
    // waits for it: a message that publish completed for has been taken.
    boost::asio::awaitable<Result<void>> confirm_publishes() const;

  private:
    friend class RabbitMQPool;
    explicit Channel(std::shared_ptr<detail::AmqpChannel> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<detail::AmqpChannel> impl_;
};

// The room every delivery's body has after its end, in its buffer's capacity: a reader that
// reads a little past the end of what it reads (a JSON parser's vector loads) reads the body
// where it lies instead of copying it first.
inline constexpr std::size_t BODY_PADDING = 64;

// One message taken from a queue. Must be acknowledged or rejected exactly once, on the channel
// it came on; that fails once the consumer is released or its channel has closed.
class Delivery {
  public:
    // An empty delivery that belongs to no channel (its ack and nack fail).
    Delivery() = default;

    [[nodiscard]] std::uint64_t delivery_tag() const { return delivery_tag_; }
    // The body, with BODY_PADDING bytes of capacity to spare after it.
    [[nodiscard]] const std::vector<std::byte>& body() const { return body_; }
    // The message's position in a stream (its "x-stream-offset" header), when it came from one.
    [[nodiscard]] std::optional<std::int64_t> stream_offset() const { return stream_offset_; }
    // The message's timestamp property (seconds since the epoch), when its publisher set one.
    [[nodiscard]] std::optional<std::int64_t> timestamp() const { return timestamp_; }
    // When the broker dead-lettered the message because its time-to-live ran out (seconds since
    // the epoch, by the broker's clock), for a message read from a dead-letter queue.
    [[nodiscard]] std::optional<std::int64_t> expired_at() const { return expired_at_; }

    // basic.ack, sent at once, or as soon as the socket has room; never waits. With
    // Multiple::yes it settles this delivery and every earlier one of its channel not settled
    // yet: one method for a run of deliveries. The error's text is the client's: the channel or
    // the connection is closed.
    Result<void> ack(Multiple multiple = Multiple::no) const;
    // basic.nack with multiple 0, likewise; Requeue::no sends it to the queue's dead-letter
    // destination.
    Result<void> nack(Requeue requeue) const;

  private:
    friend struct detail::ConsumerQueue;
    Delivery(std::weak_ptr<detail::AmqpChannel> channel,
             std::uint64_t delivery_tag,
             std::vector<std::byte> body,
             std::optional<std::int64_t> stream_offset,
             std::optional<std::int64_t> timestamp,
             std::optional<std::int64_t> expired_at)
        : channel_(std::move(channel)), delivery_tag_(delivery_tag), body_(std::move(body)),
          stream_offset_(stream_offset), timestamp_(timestamp), expired_at_(expired_at) {}
    std::weak_ptr<detail::AmqpChannel> channel_;
    std::uint64_t delivery_tag_ = 0;
    std::vector<std::byte> body_;
    std::optional<std::int64_t> stream_offset_;
    std::optional<std::int64_t> timestamp_;
    std::optional<std::int64_t> expired_at_;
};

// The consumption failed: the channel or the connection closed. `text` is the client's.
struct ConsumerError {
    std::string text;
};
// The stream ended without an error: the broker cancelled the consumer (its queue was
// deleted), or Consumer::stop was called.
struct ConsumerEnded {};

using ConsumerEvent = std::variant<Delivery, ConsumerError, ConsumerEnded>;

// The stream of deliveries of one queue on a channel of its own, which stays open while the
// consumer is held. Items wait in an unbounded queue in arrival order (the prefetch count bounds
// it), so a cancelled wait never loses one.
class Consumer {
  public:
    Consumer(Consumer&&) noexcept = default;
    Consumer& operator=(Consumer&&) noexcept = default;
    ~Consumer();

    // Waits for the next item. After ConsumerError or ConsumerEnded every further call returns
    // ConsumerEnded at once. Cancelled through the caller's slot: throws
    // system_error(operation_aborted) and the next item stays queued for a later call.
    boost::asio::awaitable<ConsumerEvent> next();

    // The next item if one is queued.
    [[nodiscard]] std::optional<ConsumerEvent> try_next();

    // Ends the stream: a waiting or later next() returns ConsumerEnded once the items queued
    // before it are taken.
    void stop();

    [[nodiscard]] bool is_connected() const;

  private:
    friend class RabbitMQPool;
    Consumer(Channel channel, std::shared_ptr<detail::ConsumerQueue> queue);
    Channel channel_;
    std::shared_ptr<detail::ConsumerQueue> queue_;
};

// The program's single broker connection with its channel slots, shared by reference counting
// (std::shared_ptr) between the tasks of one runtime thread, any number of which may use it at
// once. Releasing the last holder closes
// the slot channels and the connection without waiting for the broker.
class RabbitMQPool {
  public:
    // Connects and opens `pool_size` slot channels. With several addresses, each is tried in
    // turn until one answers, in the order `address_order` gives (the shuffled order is logged
    // and kept for the pool's life). Errors: "Failed to connect: {}" (an address refused by
    // broker_addresses, or the last address's failure), "Failed to create channel {}: {}", and a
    // refusal of a pool_size of 0.
    static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>>
    create(RabbitMQPoolConfig config);

    RabbitMQPool(const RabbitMQPool&) = delete;
    RabbitMQPool& operator=(const RabbitMQPool&) = delete;
    ~RabbitMQPool();

    // A new channel on a live connection, after checking (and replacing if closed) the next
    // slot, round-robin over the slots. Errors: "Failed to create channel: {}" and those of
    // reconnect_if_needed, or "Failed to create replacement channel for slot {}: {}".
    boost::asio::awaitable<Result<Channel>> get_healthy_channel();

    // Re-establishes the connection when it is dead; concurrent callers cause one reconnection.
    // With several addresses it tries the next one after the lost node first (in the pool's
    // order), then each other in turn, the lost one last. Each TCP connect may take 2 s at most
    // (a network that drops packets answers no SYN, and the kernel's own retries come ever
    // later). Error, once every address has failed: "Failed to reconnect to RabbitMQ: {}" with
    // the last failure, with the broker's reply code when it refused the login (403) or the
    // virtual host (530).
    boost::asio::awaitable<Result<void>> reconnect_if_needed();

    // Declares a durable fanout exchange. Error: "Failed to declare fanout exchange {}: {}".
    boost::asio::awaitable<Result<void>> setup_fanout_exchange(std::string exchange);

    // Declares `queue` (dead-lettering to `dlq` through the default exchange, message TTL
    // `lifetimes.message_ttl_ms`) and `dlq` (TTL `lifetimes.dlq_ttl_ms`), both durable and
    // deleted by the broker once unused for `lifetimes.expires_ms`, deleting and re-declaring
    // either when it exists with other arguments or another form (a transient queue of an
    // earlier version). Callable again at any time, for example to re-create a pair that
    // vanished.
    boost::asio::awaitable<Result<void>>
    setup_queues_with_message_ttl(std::string queue, std::string dlq, QueueLifetimes lifetimes);

    // Declares the dead-letter queue `dlq` again: renews the broker's unused-queue lease of a
    // queue that no consumer reads, and re-creates it when it vanished (logged at INFO).
    // Errors: "Failed to check DLQ {}: {}", "Failed to declare DLQ {}: {}".
    boost::asio::awaitable<Result<void>> ensure_dead_letter_queue(std::string dlq,
                                                                  QueueLifetimes lifetimes);

    // Checks `exchange` against KNOWN_EXCHANGES (refused before any broker traffic), declares
    // it and binds `queue` to it.
    boost::asio::awaitable<Result<void>> bind_queue_to_exchange(std::string queue,
                                                                std::string exchange);

    // Binds `queue` to `exchange` again, re-creating the exchange when the broker reports it
    // missing. No whitelist check.
    boost::asio::awaitable<Result<void>> ensure_fanout_binding(std::string queue,
                                                               std::string exchange);

    // Finds a queue of its own on `exchange`: probes "{exchange}.{base}", then "-1", "-2", ...
    // suffixes, taking the first that does not exist or has no consumers (and does not live on
    // a node that is down), sets up its queue pair and binding, and returns its name. A queue
    // named in `drop_backlog_of` (one this monitor left at a move) is emptied before it is
    // taken again: it holds copies of what was shown since. An exchange outside
    // KNOWN_EXCHANGES is refused as bind_queue_to_exchange refuses it, before anything is
    // declared. Error after `max_attempts` busy names:
    // "Could not find available queue after {} attempts (base: {})", with the reply code 405
    // (RESOURCE_LOCKED: every name is in another consumer's use); a refused probe:
    // "Failed to check queue '{}': {}"; a refused purge: "Failed to empty queue '{}': {}".
    boost::asio::awaitable<Result<std::string>>
    setup_fanout_with_unique_queue_ttl(std::string exchange,
                                       std::string base,
                                       QueueLifetimes lifetimes,
                                       std::uint32_t max_attempts,
                                       std::vector<std::string> drop_backlog_of);

    // Starts consuming `queue` with acknowledgements on a channel of its own, at most
    // `prefetch_count` unacknowledged deliveries (0: no limit). The consumer is exclusive: while
    // it lasts the broker refuses any other, so two monitors never share a queue. Errors: those
    // of create_channel_internal, "Failed to set QoS: {}", "Failed to start consuming: {}"; the
    // last with the reply code 405 (RESOURCE_LOCKED) when another consumer holds the queue.
    boost::asio::awaitable<Result<Consumer>>
    consume(std::string queue, std::string consumer_tag, std::uint16_t prefetch_count);

    // Makes `stream` ready to read: checks `exchange` against KNOWN_EXCHANGES (refused before
    // any broker traffic), declares it, declares the stream (durable, "x-queue-type" stream,
    // with `retention`) when the broker has none of that name, and binds it to the exchange. A
    // stream already there is used as it stands, whatever its retention. Errors: "Failed to
    // check stream '{}': {}", "Failed to declare stream {}: {}", and those of
    // bind_queue_to_exchange. True when this call declared the stream: a new one, whose
    // offsets start at 0.
    boost::asio::awaitable<Result<bool>>
    setup_stream(std::string stream, std::string exchange, StreamRetention retention);

    // Starts reading `stream` from `from` on a channel of its own, at most `prefetch_count`
    // (at least 1: a stream needs a limit) unacknowledged deliveries; acknowledgements only give
    // credit. Not exclusive: any number of monitors read one stream. Every delivery carries its
    // offset. Errors: those of create_channel_internal, "Failed to set QoS: {}", "Failed to
    // start consuming: {}".
    boost::asio::awaitable<Result<Consumer>> consume_stream(std::string stream,
                                                            std::string consumer_tag,
                                                            std::uint16_t prefetch_count,
                                                            StreamOffset from);

    // How many messages in the dead-letter queue `dlq` expired from their queue at `since` or
    // later (seconds since the epoch, by the broker's clock), and how many it holds. Reads them
    // on a channel of its own without acknowledging any, so that closing the channel leaves
    // every one in the queue; at most 65,535 are read (`complete` false when it held more).
    // Errors: those of create_channel_internal, "Failed to check DLQ {}: {}", "Failed to read
    // DLQ {}: {}".
    struct ExpiredCount {
        std::uint64_t expired = 0;
        std::uint64_t held = 0;
        bool complete = true;
    };
    boost::asio::awaitable<Result<ExpiredCount>> count_expired(std::string dlq, std::int64_t since);

    // Whether the current connection is alive.
    [[nodiscard]] bool is_connected() const;
    // When anything (a heartbeat included) last came on the current connection, by the wall
    // clock: after a loss, when the broker was last heard.
    [[nodiscard]] std::chrono::system_clock::time_point last_heard() const;
    // Whether the last connection attempt failed for want of an answer within its time limit
    // (the network or the broker silent), rather than a refusal or an error.
    [[nodiscard]] bool last_attempt_unanswered() const;

    // The address of the node connected last, its password masked.
    [[nodiscard]] std::string node() const;
    // How many broker addresses the pool has (the nodes of a cluster).
    [[nodiscard]] std::size_t node_count() const;

    // Closes the connection with the broker's agreement once the requests queued before it
    // (channel closes included) are done: everything published before it has reached the
    // broker when it completes. A later operation connects again, as after a lost connection.
    // Error: "Failed to close connection: {}".
    boost::asio::awaitable<Result<void>> close();

    // Drops the connection to the node in use at once, without waiting for the broker: the
    // next operation connects to the next address, as after a lost node (with one address, to
    // the same again). For a node that refuses what this pool needs while others may not.
    void leave_node();

    // Makes every pending and later operation fail promptly: the socket is shut down, so even a
    // connection waiting on a dead peer lets go at once. Not undone.
    void shutdown();

  private:
    struct Impl;
    struct PairMember;
    // The slot to check next, round-robin over the slots.
    [[nodiscard]] std::size_t next_channel_index();
    // Reconnects if needed and opens one new channel. Errors: those of reconnect_if_needed,
    // or "Failed to create channel: {}".
    boost::asio::awaitable<Result<Channel>> create_channel_internal();
    // Declares one queue of a consumer pair, replacing it when it exists in another form.
    boost::asio::awaitable<Result<void>> declare_pair_member(const PairMember& member);
    explicit RabbitMQPool(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace larkspire::common
