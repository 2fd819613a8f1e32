// The handles the pool gives out: a channel, a consumer and its deliveries, each settled on the
// channel it came from; and the queue between the connection and a consumer.
#include "pool_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace larkspire::common {

namespace asio = boost::asio;

namespace {

// The client's error as the library's.
Result<void> as_result(detail::AmqpResult<void> r) {
    if (r)
        return {};
    return detail::refused<void>(detail::rabbit(std::move(r.error().text), r.error()));
}

Result<void> channel_gone() { return detail::refused<void>(detail::rabbit("channel is closed")); }

} // namespace

namespace detail {

// Never waits: try_send fails at once when the queue has no room, and the delivery is then logged
// and dropped, so the connection is not held up by a slow consumer.
void ConsumerQueue::on_delivery(IncomingDelivery d) {
    const auto tag = d.delivery_tag;
    if (!stream.try_send(boost::system::error_code{},
                         ConsumerEvent(Delivery(channel, tag, std::move(d.body), d.stream_offset,
                                                d.timestamp, d.expired_at))))
        spdlog::error("Consumer queue full, delivery {} dropped", tag);
}

// The first final event wins. The terminal flag is shared with on_end, so an error after a stop,
// or a second error, queues nothing.
void ConsumerQueue::on_error(std::string text) {
    if (!std::exchange(terminal, true))
        stream.try_send(boost::system::error_code{}, ConsumerEvent(ConsumerError{std::move(text)}));
}

void ConsumerQueue::on_end() {
    if (!std::exchange(terminal, true))
        stream.try_send(boost::system::error_code{}, ConsumerEvent(ConsumerEnded{}));
}

} // namespace detail

bool Channel::is_connected() const { return impl_ && impl_->is_connected(); }

// An empty handle reports 0, which the channel table never gives out.
std::uint16_t Channel::number() const { return impl_ ? impl_->id() : 0; }

asio::awaitable<Result<void>>
Channel::publish(std::string exchange, std::string routing_key, std::vector<std::byte> body) const {
    co_return as_result(co_await impl_->basic_publish(std::move(exchange), std::move(routing_key),
                                                      std::move(body)));
}

asio::awaitable<Result<void>> Channel::confirm_publishes() const {
    co_return as_result(co_await impl_->confirm_select());
}

// The delivery does not keep its channel alive. Its tag has meaning only on that channel, so once
// the channel is gone this fails instead of settling through another one.
Result<void> Delivery::ack(Multiple multiple) const {
    auto channel = channel_.lock();
    if (!channel)
        return channel_gone();
    return as_result(channel->basic_ack(delivery_tag_, multiple));
}

Result<void> Delivery::nack(Requeue requeue) const {
    auto channel = channel_.lock();
    if (!channel)
        return channel_gone();
    return as_result(channel->basic_nack(delivery_tag_, requeue));
}

Consumer::Consumer(Channel channel, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), queue_(std::move(queue)) {}

Consumer::~Consumer() = default;

// Returns events in the order they were queued, so deliveries already waiting come before the
// final event. After a ConsumerError has been returned once, later calls give ConsumerEnded.
asio::awaitable<ConsumerEvent> Consumer::next() {
    // Nothing follows a final event, so receiving again would wait without end.
    if (queue_->done)
        co_return ConsumerEnded{};
    auto [ec, event] = co_await queue_->stream.async_receive(asio::as_tuple(asio::use_awaitable));
    // A failure of the receive itself, such as a cancelled wait, is thrown and does not mark the
    // consumer as done.
    if (ec)
        throw boost::system::system_error(ec);
    if (!std::holds_alternative<Delivery>(event))
        queue_->done = true;
    co_return event;
}

// Returns nothing when no event is waiting. The handler runs inside try_receive, if at all, so
// capturing the local by reference is valid.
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

// Queues an end event instead of setting done, which wakes a pending next() and still lets earlier
// deliveries be read first.
void Consumer::stop() { queue_->on_end(); }

bool Consumer::is_connected() const { return channel_.is_connected(); }

} // namespace larkspire::common
