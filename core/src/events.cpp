#include <vantorel/core/events.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Doorbell::Impl {
    explicit Impl(asio::any_io_executor executor) : bell(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

Doorbell::Doorbell(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}
Doorbell::~Doorbell() = default;

void Doorbell::ring() { impl_->bell.try_send(boost::system::error_code{}); }

asio::awaitable<void> Doorbell::wait() { co_await impl_->bell.async_receive(asio::use_awaitable); }

asio::awaitable<bool> Doorbell::wait_quietly() {
    auto [ec] = co_await impl_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// ---------------------------------------------------------------- alert channel

namespace detail {
struct AlertQueue {
    std::mutex mutex;
    std::deque<AlertEvent> events;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Doorbell> doorbell;
};
} // namespace detail

AlertSender::AlertSender(std::shared_ptr<detail::AlertQueue> queue) : queue_(std::move(queue)) {}

AlertSender::AlertSender(const AlertSender& other) : queue_(other.queue_) {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
}

AlertSender& AlertSender::operator=(const AlertSender& other) {
    if (this != &other) {
        AlertSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

AlertSender::AlertSender(AlertSender&& other) noexcept : queue_(std::move(other.queue_)) {}

AlertSender& AlertSender::operator=(AlertSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

AlertSender::~AlertSender() { release(); }

void AlertSender::release() {
    if (!queue_)
        return;
    bool closed = false;
    {
        std::lock_guard lock(queue_->mutex);
        closed = --queue_->senders == 0;
    }
    if (closed)
        queue_->doorbell->ring();
    queue_.reset();
}

bool AlertSender::send(AlertEvent event) {
    if (!queue_)
        return false;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive)
            return false;
        queue_->events.push_back(std::move(event));
    }
    queue_->doorbell->ring();
    return true;
}

AlertReceiver::AlertReceiver(std::shared_ptr<detail::AlertQueue> queue) : queue_(std::move(queue)) {}
AlertReceiver::AlertReceiver(AlertReceiver&&) noexcept = default;

AlertReceiver& AlertReceiver::operator=(AlertReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) {
            std::lock_guard lock(queue_->mutex);
            queue_->receiver_alive = false;
            queue_->events.clear();
        }
        queue_ = std::move(other.queue_);
    }
    return *this;
}

AlertReceiver::~AlertReceiver() {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_alive = false;
        queue_->events.clear();
    }
}

AlertReceiver::Polled AlertReceiver::try_receive() {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->events.empty()) {
        AlertEvent e = std::move(queue_->events.front());
        queue_->events.pop_front();
        return e;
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

// ---------------------------------------------------------------- shutdown flag

namespace detail {
struct ShutdownState {
    explicit ShutdownState(asio::any_io_executor executor) : notify(std::move(executor)) {}
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    bool reader_alive = true;
    Doorbell notify;
};
} // namespace detail

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
    if (this != &other) {
        ShutdownSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() { release(); }

void ShutdownSender::release() {
    if (!state_)
        return;
    bool closed = false;
    {
        std::lock_guard lock(state_->mutex);
        closed = --state_->senders == 0;
    }
    if (closed)
        state_->notify.ring();
    state_.reset();
}

bool ShutdownSender::request() {
    if (!state_)
        return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->reader_alive)
            return false;
        state_->value = true;
        ++state_->version;
    }
    state_->notify.ring();
    return true;
}

ShutdownReader::ShutdownReader(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}
ShutdownReader::ShutdownReader(ShutdownReader&&) noexcept = default;

ShutdownReader& ShutdownReader::operator=(ShutdownReader&& other) noexcept {
    if (this != &other) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->reader_alive = false;
        }
        state_ = std::move(other.state_);
        seen_version_ = other.seen_version_;
    }
    return *this;
}

ShutdownReader::~ShutdownReader() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->reader_alive = false;
    }
}

bool ShutdownReader::requested() const {
    std::lock_guard lock(state_->mutex);
    seen_version_ = state_->version;
    return state_->value;
}

asio::awaitable<ShutdownReader::Change> ShutdownReader::changed() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->version != seen_version_)
                co_return Change::Changed;
            if (state_->senders == 0)
                co_return Change::Closed;
        }
        // A named result: GCC 12 miscompiles a co_await inside a condition.
        const bool rung = co_await state_->notify.wait_quietly();
        if (!rung)
            co_return Change::Cancelled;
    }
}

asio::awaitable<ShutdownReader::Change>
ShutdownReader::changed_or_after(std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto first = co_await (changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1)
        co_return std::get<0>(std::get<1>(first)) ? Change::Cancelled : Change::TimedOut;
    const Change change = std::get<0>(first);
    if (change != Change::Closed)
        co_return change;
    // Nobody can write the flag any more: keep the pace of the caller's retries.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? Change::Cancelled : Change::TimedOut;
}

std::pair<ShutdownSender, ShutdownReader> ShutdownFlag::create(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ShutdownState>(std::move(executor));
    return {ShutdownSender(state), ShutdownReader(state)};
}

} // namespace vantorel::core
