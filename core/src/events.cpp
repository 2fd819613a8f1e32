#include <vantorel/core/events.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The waiter sleeps on a timer set to its deadline; a ring cancels the timer. The ring itself is
// the flag, so a wait that ends for any other reason leaves it for the next.
struct Doorbell::Impl {
    explicit Impl(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool rung = false;
    bool waiting = false;
};

Doorbell::Doorbell(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() {
    impl_->rung = true;
    if (impl_->waiting)
        impl_->timer.cancel(); // the waiter resumes from the runtime's queue, not inside this call
}

asio::awaitable<bool> Doorbell::wait_until(Clock::time_point deadline) {
    if (std::exchange(impl_->rung, false))
        co_return true;
    if (deadline <= Clock::now())
        co_return false;
    // Named: the bell may go while its waiter is resumed.
    auto impl = impl_;
    impl->timer.expires_at(deadline);
    impl->waiting = true;
    (void)co_await impl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    impl->waiting = false;
    // A waiter that was cancelled (it lost a race) takes nothing: a ring that came meanwhile is
    // left for the next wait.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return false;
    co_return std::exchange(impl->rung, false);
}

asio::awaitable<void> Doorbell::wait() {
    const bool rung = co_await wait_until(Clock::time_point::max());
    if (!rung)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> Doorbell::wait_quietly() {
    co_return co_await wait_until(Clock::time_point::max());
}

// ---------------------------------------------------------------- alert channel

namespace detail {

struct AlertQueue {
    // Events in sending order, in slots that are reused: an event is large enough that a deque
    // would allocate (and free) a block for every one. Grows by doubling; gives its slots back
    // whenever it runs empty after having grown past a handful, so a burst leaves no memory held.
    boost::circular_buffer<AlertEvent> events;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Doorbell> doorbell;

    static constexpr std::size_t KEPT_SLOTS = 16;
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
};
} // namespace detail

AlertSender::AlertSender(std::shared_ptr<detail::AlertQueue> queue) : queue_(std::move(queue)) {}

AlertSender::AlertSender(const AlertSender& other) : queue_(other.queue_) {
    if (queue_)
        ++queue_->senders;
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
    if (--queue_->senders == 0)
        queue_->doorbell->ring();
    queue_.reset();
}

bool AlertSender::send(AlertEvent event) {
    if (!queue_)
        return false;
    if (!queue_->receiver_alive)
        return false;
    queue_->push(std::move(event));
    queue_->doorbell->ring();
    return true;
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

AlertReceiver::Polled AlertReceiver::try_receive() {
    if (!queue_->events.empty()) {
        // Moved once, straight into the result: an alert row is some forty fields.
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

// ---------------------------------------------------------------- shutdown flag

namespace detail {
struct ShutdownState {
    explicit ShutdownState(asio::any_io_executor executor) : notify(std::move(executor)) {}
    bool value = false;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    bool reader_alive = true;
    Doorbell notify;
    std::vector<std::weak_ptr<Doorbell>> also;

    // Rings every bell that asked to hear of changes.
    void ring_all() {
        notify.ring();
        for (const auto& weak : also)
            if (auto bell = weak.lock())
                bell->ring();
    }
};
} // namespace detail

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
    if (state_)
        ++state_->senders;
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
    if (--state_->senders == 0)
        state_->ring_all();
    state_.reset();
}

bool ShutdownSender::request() {
    if (!state_)
        return false;
    if (!state_->reader_alive)
        return false;
    state_->value = true;
    ++state_->version;
    state_->ring_all();
    return true;
}

ShutdownReader::ShutdownReader(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}
ShutdownReader::ShutdownReader(ShutdownReader&&) noexcept = default;

ShutdownReader& ShutdownReader::operator=(ShutdownReader&& other) noexcept {
    if (this != &other) {
        if (state_)
            state_->reader_alive = false;
        state_ = std::move(other.state_);
        seen_version_ = other.seen_version_;
    }
    return *this;
}

ShutdownReader::~ShutdownReader() {
    if (state_)
        state_->reader_alive = false;
}

bool ShutdownReader::requested() const {
    seen_version_ = state_->version;
    return state_->value;
}

asio::awaitable<ShutdownReader::Change> ShutdownReader::changed() {
    for (;;) {
        if (state_->version != seen_version_)
            co_return Change::Changed;
        if (state_->senders == 0)
            co_return Change::Closed;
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

void ShutdownReader::also_ring(const std::shared_ptr<Doorbell>& bell) {
    std::erase_if(state_->also, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
    state_->also.push_back(bell);
}

std::pair<ShutdownSender, ShutdownReader> ShutdownFlag::create(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ShutdownState>(std::move(executor));
    return {ShutdownSender(state), ShutdownReader(state)};
}

} // namespace vantorel::core
