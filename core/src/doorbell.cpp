#include <vantorel/core/doorbell.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace vantorel::core {

namespace asio = boost::asio;

// The waiter's handler is kept here; a ring posts it. A timer, armed once per deadline and
// shared by the waits that follow each other with it, ends a wait whose deadline has passed, so
// that a loop woken by many rings per timer period touches the timer once per period.
struct Doorbell::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(asio::any_io_executor executor) : timer(std::move(executor)) {}

    asio::steady_timer timer;
    bool rung = false;
    // The waiting coroutine's completion handler, whatever its type.
    struct Waiter {
        virtual ~Waiter() = default;
        // Frees the caller's cancellation slot, then resumes the caller from the runtime's
        // queue, never inside this call.
        virtual void complete(bool value) = 0;
    };
    template <class Handler> struct WaiterFor final : Waiter {
        explicit WaiterFor(Handler h) : handler(std::move(h)) {}
        void complete(bool value) override {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.clear();
            const auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), value]() mutable { std::move(h)(value); });
        }
        Handler handler;
    };
    std::unique_ptr<Waiter> waiter;
    Clock::time_point waiter_deadline = Clock::time_point::max();
    bool timer_armed = false;
    Clock::time_point armed_for{};
    std::uint64_t timer_generation = 0;

    void complete(bool value) { std::exchange(waiter, nullptr)->complete(value); }

    void arm_timer(Clock::time_point deadline) {
        if (deadline == Clock::time_point::max() || (timer_armed && armed_for == deadline))
            return;
        timer.expires_at(deadline);
        timer_armed = true;
        armed_for = deadline;
        const std::uint64_t generation = ++timer_generation;
        timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
            const auto self = weak.lock();
            if (!self || generation != self->timer_generation)
                return; // re-armed for another deadline since
            self->timer_armed = false;
            if (!ec && self->waiter && self->waiter_deadline <= Clock::now())
                self->complete(false);
        });
    }
};

Doorbell::Doorbell(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

Doorbell::~Doorbell() {
    if (impl_->waiter)
        impl_->complete(false);
    impl_->timer.cancel();
}

void Doorbell::ring() {
    if (impl_->waiter)
        impl_->complete(true);
    else
        impl_->rung = true;
}

asio::awaitable<bool> Doorbell::wait_until(Clock::time_point deadline) {
    if (std::exchange(impl_->rung, false))
        co_return true;
    if (deadline <= Clock::now())
        co_return false;
    auto start = [impl = impl_, deadline](auto handler) {
        // A waiter that is cancelled (it lost a race) takes nothing: a later ring stays for the
        // next wait.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<Impl>(impl)](asio::cancellation_type) {
                if (auto s = weak.lock(); s && s->waiter)
                    s->complete(false);
            });
        impl->waiter = std::make_unique<Impl::WaiterFor<decltype(handler)>>(std::move(handler));
        impl->waiter_deadline = deadline;
        impl->arm_timer(deadline);
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        std::move(start), asio::use_awaitable);
}

asio::awaitable<void> Doorbell::wait() {
    const bool rung = co_await wait_until(Clock::time_point::max());
    if (!rung)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> Doorbell::wait_quietly() {
    co_return co_await wait_until(Clock::time_point::max());
}

} // namespace vantorel::core
