#include <vantorel/core/alert_channel.hpp>

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <type_traits>

namespace vantorel::core {

namespace asio = boost::asio;

namespace detail {

struct AlertQueue {
    // Events in sending order, in slots that are reused: an event is large enough that a deque
    // would allocate (and free) a block for every one. Grows by doubling. The slots a source's
    // read hands over at once (a socket's worth of frames, some hundred) stay for the next
    // read: given back after each, they were freed and grown again for every read of a flood,
    // the free merging with the heap's top and sweeping its free lists each time. Only a burst
    // beyond KEPT_SLOTS (about 150 KB of slots) gives them back once it has been taken, so it
    // leaves no memory held.
    boost::circular_buffer<AlertEvent> events;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool documents_wanted = false;
    std::shared_ptr<Doorbell> doorbell;

    static constexpr std::size_t KEPT_SLOTS = 1024;
    static_assert(std::is_nothrow_move_constructible_v<AlertEvent>,
                  "growing moves the events it holds");

    void push(AlertEvent&& event) {
        if (events.full())
            events.set_capacity(std::max<std::size_t>(4, events.capacity() * 2));
        events.push_back(std::move(event));
    }

    void pop() {
        events.pop_front();
        if (events.empty() && events.capacity() > KEPT_SLOTS)
            events.set_capacity(0);
    }

    // The channel is closed: the receiver hears of it.
    void last_writer_gone() { doorbell->ring(); }
};
} // namespace detail

AlertSender::AlertSender(std::shared_ptr<detail::AlertQueue> queue) : queue_(std::move(queue)) {}
AlertSender::AlertSender(const AlertSender&) = default;
AlertSender& AlertSender::operator=(const AlertSender&) = default;
AlertSender::AlertSender(AlertSender&&) noexcept = default;
AlertSender& AlertSender::operator=(AlertSender&&) noexcept = default;
AlertSender::~AlertSender() = default;

bool AlertSender::send(AlertEvent event) {
    auto* queue = queue_.get();
    if (!queue || !queue->receiver_alive)
        return false;
    queue->push(std::move(event));
    queue->doorbell->ring();
    return true;
}

bool AlertSender::documents_wanted() const {
    const auto* queue = queue_.get();
    return queue && queue->documents_wanted;
}

bool AlertSender::send_alert(std::unique_ptr<AlertRow> row, std::string_view document) {
    AlertEvent::Alert alert{std::move(row)};
    if (documents_wanted())
        alert.document.assign(document);
    return send(AlertEvent{std::move(alert)});
}

AlertReceiver::AlertReceiver(std::shared_ptr<detail::AlertQueue> queue)
    : queue_(std::move(queue)) {}
AlertReceiver::AlertReceiver(AlertReceiver&&) noexcept = default;

AlertReceiver& AlertReceiver::operator=(AlertReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) {
            queue_->receiver_alive = false;
            queue_->events.set_capacity(0);
        }
        queue_ = std::move(other.queue_);
    }
    return *this;
}

AlertReceiver::~AlertReceiver() {
    if (queue_) {
        queue_->receiver_alive = false;
        queue_->events.set_capacity(0);
    }
}

void AlertReceiver::want_documents() { queue_->documents_wanted = true; }

AlertReceiver::Polled AlertReceiver::try_receive() {
    if (!queue_->events.empty()) {
        Polled taken(std::in_place_type<AlertEvent>, std::move(queue_->events.front()));
        queue_->pop();
        return taken;
    }
    if (queue_->senders == 0)
        return Closed{};
    return Empty{};
}

asio::awaitable<std::optional<AlertEvent>> AlertReceiver::receive() {
    for (;;) {
        auto polled = try_receive();
        if (auto* e = std::get_if<AlertEvent>(&polled))
            co_return std::move(*e);
        if (std::holds_alternative<Closed>(polled))
            co_return std::nullopt;
        co_await queue_->doorbell->wait();
    }
}

std::pair<AlertSender, AlertReceiver> AlertChannel::create(asio::any_io_executor executor,
                                                           std::shared_ptr<Doorbell> doorbell) {
    auto queue = std::make_shared<detail::AlertQueue>();
    queue->doorbell = doorbell ? std::move(doorbell) : std::make_shared<Doorbell>(executor);
    return {AlertSender(queue), AlertReceiver(queue)};
}

} // namespace vantorel::core
