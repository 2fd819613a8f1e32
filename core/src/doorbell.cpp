#include <vantorel/core/doorbell.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace vantorel::core {

namespace asio = boost::asio;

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

} // namespace vantorel::core
