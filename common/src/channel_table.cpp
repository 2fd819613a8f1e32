/*
 * Tracks the broker's channels by number and turns each incoming frame into actions appended to a
 * list, performing none of them itself. Callers register what they wait for (a method's reply, a
 * publish confirm, a consumer's deliveries) and later frames settle those entries. on_frame deals
 * with connection frames, unknown channels and closes, then passes the rest to on_method, which
 * matches replies and gathers message bodies. An entry lives from open until release, a close
 * exchange or lose removes it, and its number stays taken that long.
 */
#include "channel_table.hpp"

#include <larkspire/common/rabbitmq.hpp>

#include <fmt/format.h>

#include <utility>

namespace larkspire::common::detail {

namespace {

constexpr std::uint16_t PROTOCOL_CHANNEL_MAX = 65535;

// Inherits the call operator of each lambda, so std::visit picks one by the frame's type; a frame
// type no lambda accepts fails to compile.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

ChannelTable::ChannelTable(std::uint16_t channel_max)
    : channel_max_(channel_max == 0 ? PROTOCOL_CHANNEL_MAX : channel_max) {}

// Tries each number at most once, starting after the last one given out. With a limit of 3 the
// numbers run 1, 2, 3, 1, skipping those still in the table.
std::optional<std::uint16_t> ChannelTable::open() {
    for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
        const std::uint16_t id = next_;
        // The limit is tested before adding one, so at 65535 the counter goes back to 1 and not to
        // 0, which stands for the connection itself.
        next_ = next_ >= channel_max_ ? 1 : next_ + 1;
        if (channels_.count(id))
            continue;
        channels_[id];
        return id;
    }
    return std::nullopt;
}

// An entry the broker closed is still in the table, so its reason can be told; a missing or
// closing one gets the bare message.
std::optional<std::string> ChannelTable::unusable(std::uint16_t id) const {
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.closing)
        return std::string("channel is closed");
    if (!it->second.open)
        return it->second.closed_reason.empty()
                   ? std::string("channel is closed")
                   : fmt::format("channel is closed: {}", it->second.closed_reason);
    return std::nullopt;
}

void ChannelTable::expect(std::uint16_t id, std::uint32_t method, Ticket ticket) {
    if (id == 0)
        connection_replies_.push_back({method, ticket});
    else
        channels_[id].replies.push_back({method, ticket});
}

// Must be called in the order the messages are published. The counter is raised before use, so the
// first message gets 1 as at the broker, and the queue stays sorted by number, which on_method
// relies on for multiple confirms.
void ChannelTable::expect_confirm(std::uint16_t id, Ticket ticket) {
    Entry& entry = channels_[id];
    entry.confirms.emplace_back(++entry.published, ticket);
}

void ChannelTable::set_sink(std::uint16_t id, std::shared_ptr<DeliverySink> sink) {
    if (auto it = channels_.find(id); it != channels_.end())
        it->second.sink = std::move(sink);
}

void ChannelTable::clear_sink(std::uint16_t id, const DeliverySink* sink) {
    if (auto it = channels_.find(id); it != channels_.end() && it->second.sink.get() == sink)
        it->second.sink.reset();
}

bool ChannelTable::release(std::uint16_t id, bool connection_usable, std::vector<Action>& out) {
    auto it = channels_.find(id);
    if (it == channels_.end())
        return false;
    Entry& entry = it->second;
    for (const auto& r : entry.replies)
        out.emplace_back(action::FailReply{r.ticket, AmqpError("channel is closed")});
    for (const auto& [number, ticket] : std::exchange(entry.confirms, {}))
        out.emplace_back(action::FailReply{ticket, AmqpError("channel is closed")});
    // If the broker has already closed the channel or the connection is unusable, no close-ok will
    // come, so the entry goes at once.
    if (!entry.open || !connection_usable) {
        channels_.erase(it);
        return false;
    }
    // Keeping the entry reserves its number: open() skips it until the broker's close-ok or its
    // own close arrives.
    entry.closing = true;
    entry.sink.reset();
    entry.replies.clear();
    entry.receiving = false;
    entry.delivery = {};
    return true;
}

// Both containers are emptied as they are read, so a second call adds nothing. A channel the
// broker closed earlier has already had its waiters and sink taken out, so they are not failed
// twice.
void ChannelTable::lose(const AmqpError& error, std::vector<Action>& out) {
    for (const auto& r : std::exchange(connection_replies_, {}))
        out.emplace_back(action::FailReply{r.ticket, error});
    for (auto& [id, entry] : std::exchange(channels_, {})) {
        for (const auto& r : entry.replies)
            out.emplace_back(action::FailReply{r.ticket, error});
        for (const auto& [number, ticket] : entry.confirms)
            out.emplace_back(action::FailReply{ticket, error});
        if (entry.sink)
            out.emplace_back(action::FailConsumer{std::move(entry.sink), error.text});
    }
}

void ChannelTable::on_frame(std::uint16_t channel, const Frame& frame, std::vector<Action>& out) {
    // The connection's own methods.
    if (const auto* close = std::get_if<frame::ConnectionClose>(&frame)) {
        out.emplace_back(action::AnswerConnectionClose{});
        // This only asks for the loss; waiting callers and consumers stay registered until lose()
        // is called.
        out.emplace_back(action::LoseConnection{AmqpError(close->text, close->code)});
        return;
    }
    if (std::holds_alternative<frame::ConnectionCloseOk>(frame)) {
        // The callers of close hear that it is done; then the connection ends.
        for (const auto& r : std::exchange(connection_replies_, {}))
            out.emplace_back(action::CompleteReply{r.ticket, Reply{}});
        out.emplace_back(action::LoseConnection{AmqpError("connection closed")});
        return;
    }
    if (std::holds_alternative<frame::Heartbeat>(frame))
        return;
    auto it = channels_.find(channel);
    if (it == channels_.end())
        return;
    Entry& entry = it->second;
    if (const auto* close = std::get_if<frame::ChannelClose>(&frame)) {
        // Answered before looking at closing, so a close that crosses ours gets its close-ok too.
        out.emplace_back(action::AnswerChannelClose{channel});
        if (entry.closing) {
            channels_.erase(it); // the broker's close crossed ours; nobody waits for this one
            return;
        }
        // The entry is kept, marked as closed, so that unusable() can give the reason until
        // release() erases it.
        entry.open = false;
        entry.closed_reason = close->text;
        entry.receiving = false;
        const AmqpError error(close->text, close->code);
        for (const auto& r : std::exchange(entry.replies, {}))
            out.emplace_back(action::FailReply{r.ticket, error});
        for (const auto& [number, ticket] : std::exchange(entry.confirms, {}))
            out.emplace_back(action::FailReply{ticket, error});
        if (entry.sink)
            out.emplace_back(action::FailConsumer{std::move(entry.sink), close->text});
        entry.sink.reset();
        return;
    }
    if (entry.closing) {
        if (std::holds_alternative<frame::ChannelCloseOk>(frame))
            channels_.erase(it);
        return;
    }
    on_method(channel, entry, frame, out);
}

void ChannelTable::on_method(std::uint16_t,
                             Entry& entry,
                             const Frame& frame,
                             std::vector<Action>& out) {
    std::visit(Overloaded{
                   [&](const frame::Deliver& d) {
                       // A new deliver drops whatever was gathered of an unfinished message before
                       // it.
                       entry.receiving = true;
                       entry.delivery = {};
                       entry.delivery.delivery_tag = d.delivery_tag;
                       entry.body_size = 0;
                   },
                   [&](const frame::Header& h) {
                       if (!entry.receiving)
                           return;
                       entry.body_size = static_cast<std::size_t>(h.body_size);
                       entry.delivery.stream_offset = h.stream_offset;
                       entry.delivery.timestamp = h.timestamp;
                       entry.delivery.expired_at = h.expired_at;
                       // Room for the whole body up front lets the frames be appended without
                       // reallocating. The padding is capacity only; size() still counts just the
                       // bytes received.
                       entry.delivery.body.reserve(entry.body_size + BODY_PADDING);
                       // An empty message has no body frames, so it must be finished here or it
                       // would never be handed over.
                       if (entry.body_size == 0)
                           finish_delivery(entry, out);
                   },
                   [&](const frame::Body& b) {
                       if (!entry.receiving)
                           return;
                       auto& body = entry.delivery.body;
                       body.insert(body.end(), b.bytes.begin(), b.bytes.end());
                       // A body may span several frames: with a size of 10 and frames of 6 and 4
                       // bytes, the second one completes it.
                       if (body.size() >= entry.body_size)
                           finish_delivery(entry, out);
                   },
                   [&](const frame::Cancel&) {
                       // Only the consumer ends; the channel stays open and its waiting replies
                       // and confirms are untouched.
                       if (entry.sink)
                           out.emplace_back(action::EndConsumer{std::move(entry.sink)});
                       entry.sink.reset();
                   },
                   [&](const frame::PublishConfirm& c) {
                       const auto settle = [&](Ticket ticket) {
                           if (c.taken)
                               out.emplace_back(action::CompleteReply{ticket, Reply{}});
                           else
                               out.emplace_back(action::FailReply{
                                   ticket, AmqpError("the broker refused the message")});
                       };
                       auto& waiting = entry.confirms;
                       // Works from the oldest on: with 3, 4, 5 and 7 waiting, a multiple confirm
                       // for 5 settles 3, 4 and 5 and leaves 7.
                       if (c.multiple) {
                           while (!waiting.empty() && waiting.front().first <= c.delivery_tag) {
                               settle(waiting.front().second);
                               waiting.pop_front();
                           }
                           return;
                       }
                       // One message alone, which need not be the oldest waiting.
                       for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                           if (it->first == c.delivery_tag) {
                               settle(it->second);
                               waiting.erase(it);
                               return;
                           }
                       }
                   },
                   [&](const frame::Method& m) {
                       // Only the oldest expected reply can match. Any other method is ignored and
                       // leaves the queue as it was, so it cannot complete the wrong caller.
                       if (entry.replies.empty() || entry.replies.front().method != m.id)
                           return;
                       const Ticket ticket = entry.replies.front().ticket;
                       entry.replies.pop_front();
                       out.emplace_back(action::CompleteReply{ticket, m.reply});
                   },
                   // A close-ok nobody asked for (the channel was not closing): nothing to do.
                   [](const frame::ChannelCloseOk&) {},
                   // Handled by on_frame.
                   [](const frame::ConnectionClose&) {},
                   [](const frame::ConnectionCloseOk&) {},
                   [](const frame::ChannelClose&) {},
                   [](const frame::Heartbeat&) {},
               },
               frame);
}

// Clearing receiving makes stray header or body frames be ignored until the next deliver. Without
// a sink the message is discarded, and the delivery is reset in either case because a moved-from
// one must not be reused.
void ChannelTable::finish_delivery(Entry& entry, std::vector<Action>& out) {
    entry.receiving = false;
    if (entry.sink && entry.open)
        out.emplace_back(action::Deliver{entry.sink, std::move(entry.delivery)});
    entry.delivery = {};
}

} // namespace larkspire::common::detail
