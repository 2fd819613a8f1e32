// The channels of one AMQP connection as a state machine without I/O: each frame the broker
// sends goes in, decoded, and the actions it calls for come out (complete or fail a waiting
// caller's reply, hand a delivery to its consumer, answer a close, give the connection up). The
// connection performs them; so every path (replies in order, deliveries assembled from their
// frames, a close of the broker's crossing ours, a consumer cancelled) is tested without a broker.
#pragma once

#include "amqp_error.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace larkspire::common::detail {

// One message as it arrived for a consumer.
struct IncomingDelivery {
    std::uint64_t delivery_tag = 0;
    std::vector<std::byte> body;
    // The position of the message in a stream (its "x-stream-offset" header), when it has one.
    std::optional<std::int64_t> stream_offset;
    // The message's timestamp property (seconds since the epoch), when the publisher set one.
    std::optional<std::int64_t> timestamp;
    // When the broker dead-lettered the message for its time-to-live (its "x-death" entry of
    // reason "expired"; seconds since the epoch, by the broker's clock), when it did.
    std::optional<std::int64_t> expired_at;
};

// Receives what arrives for one consumer: implementations only hand the item over (never run
// the consumer's code in the call).
class DeliverySink {
  public:
    virtual ~DeliverySink() = default;
    virtual void on_delivery(IncomingDelivery delivery) = 0;
    // The channel or the connection closed; `text` says why.
    virtual void on_error(std::string text) = 0;
    // The broker cancelled the consumer (for example its queue was deleted).
    virtual void on_end() = 0;
};

// What a caller gets from the reply to its synchronous method.
struct Reply {
    std::uint32_t message_count = 0;  // queue.declare-ok, queue.purge-ok
    std::uint32_t consumer_count = 0; // queue.declare-ok
};

// A waiting caller, as the connection numbers them.
using Ticket = std::uint64_t;

// The frames the table reads, decoded from the client's.
namespace frame {
// connection.close from the broker: its reply code and its text, starting with the code's name.
struct ConnectionClose {
    std::uint16_t code = 0;
    std::string text;
};
struct ConnectionCloseOk {};
struct ChannelClose {
    std::uint16_t code = 0;
    std::string text;
};
struct ChannelCloseOk {};
// basic.deliver: a delivery's content header and body frames follow.
struct Deliver {
    std::uint64_t delivery_tag = 0;
};
// basic.cancel: the broker ended the channel's consumer.
struct Cancel {};
// basic.ack or basic.nack from the broker on a channel in confirm mode: the messages published
// up to `delivery_tag` (with `multiple`) or that one alone are taken, or refused.
struct PublishConfirm {
    std::uint64_t delivery_tag = 0;
    bool multiple = false;
    bool taken = true;
};
// Any other method: a reply to what a caller waits for, or something the table ignores.
struct Method {
    std::uint32_t id = 0; // the AMQP class and method number, (class << 16) | method
    Reply reply;
};
// A content header.
struct Header {
    std::uint64_t body_size = 0;
    std::optional<std::int64_t> stream_offset;
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> expired_at;
};
// A body frame: a piece of the content, valid during the call only.
struct Body {
    std::span<const std::byte> bytes;
};
// A heartbeat: any traffic counts, nothing to do.
struct Heartbeat {};
} // namespace frame

using Frame = std::variant<frame::ConnectionClose,
                           frame::ConnectionCloseOk,
                           frame::ChannelClose,
                           frame::ChannelCloseOk,
                           frame::Deliver,
                           frame::Cancel,
                           frame::PublishConfirm,
                           frame::Method,
                           frame::Header,
                           frame::Body,
                           frame::Heartbeat>;

// What the connection does.
namespace action {
struct CompleteReply {
    Ticket ticket;
    Reply reply;
};
struct FailReply {
    Ticket ticket;
    AmqpError error;
};
struct Deliver {
    std::shared_ptr<DeliverySink> sink;
    IncomingDelivery delivery;
};
struct EndConsumer {
    std::shared_ptr<DeliverySink> sink;
};
struct FailConsumer {
    std::shared_ptr<DeliverySink> sink;
    std::string text;
};
// Send channel.close-ok on the channel.
struct AnswerChannelClose {
    std::uint16_t channel;
};
// Send connection.close-ok.
struct AnswerConnectionClose {};
// The connection is over: everything on it fails with `error` (see ChannelTable::lose).
struct LoseConnection {
    AmqpError error;
};
} // namespace action

using Action = std::variant<action::CompleteReply,
                            action::FailReply,
                            action::Deliver,
                            action::EndConsumer,
                            action::FailConsumer,
                            action::AnswerChannelClose,
                            action::AnswerConnectionClose,
                            action::LoseConnection>;

class ChannelTable {
  public:
    // `channel_max` as the broker negotiated it (0: the protocol's limit, 65535).
    explicit ChannelTable(std::uint16_t channel_max);

    // A fresh channel number, its entry made; none when every number is in use. Numbers go
    // round instead of reusing the lowest free one, so that frames of a just-closed channel
    // never reach its successor.
    std::optional<std::uint16_t> open();

    // Why channel `id` cannot be used, or nothing when it can (the connection's own state is
    // the caller's to check).
    [[nodiscard]] std::optional<std::string> unusable(std::uint16_t id) const;

    // A caller waits for the reply `method` on channel `id` (0: the connection itself, for
    // connection.close-ok). Replies come in the order the methods went out.
    void expect(std::uint16_t id, std::uint32_t method, Ticket ticket);

    // A caller waits for the broker to confirm the message it publishes next on channel `id`
    // (in confirm mode: the broker numbers the channel's messages from 1 on).
    void expect_confirm(std::uint16_t id, Ticket ticket);

    // Where the deliveries of channel `id`'s consumer go; `sink` may be null to stop them.
    void set_sink(std::uint16_t id, std::shared_ptr<DeliverySink> sink);
    // Stops the deliveries to `sink`, if it is still channel `id`'s.
    void clear_sink(std::uint16_t id, const DeliverySink* sink);

    // The handle of channel `id` is gone. True when channel.close must be sent: the channel is
    // open and the connection usable; it is then kept until the broker's close-ok, dropping
    // everything else meant for it. Its waiting callers (there should be none) are failed.
    bool release(std::uint16_t id, bool connection_usable, std::vector<Action>& out);

    // The frame the broker sent on channel `channel`: appends what it calls for to `out`.
    void on_frame(std::uint16_t channel, const Frame& frame, std::vector<Action>& out);

    // The connection is lost: every waiting caller is failed with `error`, every consumer
    // with its text, and the table is emptied.
    void lose(const AmqpError& error, std::vector<Action>& out);

    // How many channels have an entry (open, closed by the broker, or closing).
    [[nodiscard]] std::size_t size() const { return channels_.size(); }

  private:
    struct Pending {
        std::uint32_t method;
        Ticket ticket;
    };
    struct Entry {
        bool open = true;
        // Our channel.close is on its way: everything but its close-ok is dropped until it comes.
        bool closing = false;
        std::shared_ptr<DeliverySink> sink;
        std::deque<Pending> replies;
        // Publishers waiting for the broker's confirm, by the message's number on the channel.
        std::uint64_t published = 0;
        std::deque<std::pair<std::uint64_t, Ticket>> confirms;
        // The delivery being assembled from its method, header and body frames.
        bool receiving = false;
        IncomingDelivery delivery;
        std::size_t body_size = 0;
        // Why the channel closed, when the broker closed it.
        std::string closed_reason;
    };

    void on_method(std::uint16_t id, Entry& entry, const Frame& frame, std::vector<Action>& out);
    void finish_delivery(Entry& entry, std::vector<Action>& out);

    std::map<std::uint16_t, Entry> channels_;
    std::deque<Pending> connection_replies_; // connection.close-ok
    std::uint16_t next_ = 1;
    std::uint16_t channel_max_;
};

} // namespace larkspire::common::detail
