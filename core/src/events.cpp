#include <vantorel/core/events.hpp>

#include <larkspire/common/detail/foreign_completion.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <vector>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Doorbell::Impl {
    using Completion = larkspire::common::detail::ForeignCompletion<bool>;

    explicit Impl(asio::any_io_executor executor) : timer(std::move(executor)) {}

    std::mutex mutex;
    bool rung = false;
    // The one waiting consumer, if any (possibly one that was cancelled meanwhile).
    std::shared_ptr<Completion> waiter;
    Clock::time_point waiter_deadline = Clock::time_point::max();
    // Used by the waiting side only; it stays armed across waits that share a deadline, so a
    // loop that is woken by rings many times per timer period arms it once per period.
    asio::steady_timer timer;
    bool timer_armed = false;
    Clock::time_point armed_for{};
    std::uint64_t timer_generation = 0;

    // Called with the mutex held, from the waiting side.
    void arm_timer(const std::shared_ptr<Impl>& self, Clock::time_point deadline) {
        if (deadline == Clock::time_point::max() || (timer_armed && armed_for == deadline))
            return;
        timer.expires_at(deadline);
        timer_armed = true;
        armed_for = deadline;
        const std::uint64_t generation = ++timer_generation;
        timer.async_wait([weak = std::weak_ptr<Impl>(self), generation](boost::system::error_code ec) {
            const auto s = weak.lock();
            if (!s)
                return;
            std::shared_ptr<Completion> due;
            {
                std::lock_guard lock(s->mutex);
                if (generation != s->timer_generation)
                    return; // re-armed for another deadline since
                s->timer_armed = false;
                if (ec || !s->waiter || s->waiter_deadline > Clock::now())
                    return;
                due = std::move(s->waiter);
            }
            due->complete(false);
        });
    }
};

Doorbell::Doorbell(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

Doorbell::~Doorbell() {
    std::shared_ptr<Impl::Completion> waiter;
    {
        std::lock_guard lock(impl_->mutex);
        waiter = std::move(impl_->waiter);
        impl_->timer.cancel();
    }
    if (waiter)
        waiter->abort();
}

void Doorbell::ring() {
    for (;;) {
        std::shared_ptr<Impl::Completion> waiter;
        {
            std::lock_guard lock(impl_->mutex);
            waiter = std::move(impl_->waiter);
            if (!waiter) {
                impl_->rung = true;
                return;
            }
        }
        if (waiter->complete(true))
            return;
        // That waiter had been cancelled (it lost a race) and takes nothing. A new waiter may
        // have registered meanwhile, seeing no ring pending: look again, so that it is woken
        // rather than left waiting beside a pending ring.
    }
}

asio::awaitable<bool> Doorbell::wait_until(Clock::time_point deadline) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->rung) {
            impl_->rung = false;
            co_return true;
        }
    }
    if (deadline <= Clock::now())
        co_return false;
    auto start = [impl = impl_, deadline](std::shared_ptr<Impl::Completion> c) {
        {
            std::lock_guard lock(impl->mutex);
            if (!impl->rung) {
                impl->waiter = c;
                impl->waiter_deadline = deadline;
                impl->arm_timer(impl, deadline);
                return;
            }
            impl->rung = false;
        }
        c->complete(true);
    };
    const auto [ec, rung] =
        co_await Impl::Completion::initiate(asio::as_tuple(asio::use_awaitable), std::move(start));
    co_return !ec && rung;
}

asio::awaitable<void> Doorbell::wait() {
    const bool rung = co_await wait_until(Clock::time_point::max());
    if (!rung)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> Doorbell::wait_quietly() { co_return co_await wait_until(Clock::time_point::max()); }

// ---------------------------------------------------------------- alert channel

namespace detail {

struct AlertQueue {
    std::mutex mutex;
    // Events in sending order, in slots that are reused: an event is large enough that a deque
    // would allocate (and free) a block for every one. Grows by doubling; gives its slots back
    // whenever it runs empty after having grown past a handful, so a burst leaves no memory held.
    boost::circular_buffer<AlertEvent> events;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Doorbell> doorbell;

    static constexpr std::size_t KEPT_SLOTS = 16;
    static_assert(std::is_nothrow_move_constructible_v<AlertEvent>, "growing moves the events it holds");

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
        queue_->push(std::move(event));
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
            queue_->events.set_capacity(0);
        }
        queue_ = std::move(other.queue_);
    }
    return *this;
}

AlertReceiver::~AlertReceiver() {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_alive = false;
        queue_->events.set_capacity(0);
    }
}

AlertReceiver::Polled AlertReceiver::try_receive() {
    std::lock_guard lock(queue_->mutex);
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
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    bool reader_alive = true;
    Doorbell notify;
    std::vector<std::weak_ptr<Doorbell>> also; // guarded by mutex

    // Rings every bell that asked to hear of changes.
    void ring_all() {
        notify.ring();
        std::vector<std::shared_ptr<Doorbell>> bells;
        {
            std::lock_guard lock(mutex);
            for (const auto& weak : also)
                if (auto bell = weak.lock())
                    bells.push_back(std::move(bell));
        }
        for (const auto& bell : bells)
            bell->ring();
    }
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
        state_->ring_all();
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
    state_->ring_all();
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

void ShutdownReader::also_ring(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->also, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
    state_->also.push_back(bell);
}

std::pair<ShutdownSender, ShutdownReader> ShutdownFlag::create(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ShutdownState>(std::move(executor));
    return {ShutdownSender(state), ShutdownReader(state)};
}

} // namespace vantorel::core
