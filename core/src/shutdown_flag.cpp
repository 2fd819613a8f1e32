/*
 * Carries a stop request from copyable senders to one reader, which can poll it or await a change,
 * with or without a time limit. Both ends share one ShutdownState: request() sets the value,
 * raises the version and rings the bells, and the reader compares that version with the last one
 * it saw. No lock guards the state, so it has to be used on one thread.
 */
#include <vantorel/core/shutdown_flag.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace detail {
struct ShutdownState {
    explicit ShutdownState(asio::any_io_executor executor) : notify(std::move(executor)) {}
    bool value = false;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    bool reader_alive = true;
    Doorbell notify;
    // Weak, so that the flag does not keep a registered bell's owner alive.
    std::vector<std::weak_ptr<Doorbell>> also;

    // Rings every bell that asked to hear of changes.
    void ring_all() {
        notify.ring();
        for (const auto& weak : also)
            if (auto bell = weak.lock())
                bell->ring();
    }

    // The flag is closed: its reader and every bell that asked hear of it.
    void last_writer_gone() { ring_all(); }
};
} // namespace detail

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}
ShutdownSender::ShutdownSender(const ShutdownSender&) = default;
ShutdownSender& ShutdownSender::operator=(const ShutdownSender&) = default;
ShutdownSender::ShutdownSender(ShutdownSender&&) noexcept = default;
ShutdownSender& ShutdownSender::operator=(ShutdownSender&&) noexcept = default;
ShutdownSender::~ShutdownSender() = default;

// Returns false when this sender was moved from or the reader is gone. A repeated request counts
// as a new change.
bool ShutdownSender::request() {
    auto* state = state_.get();
    if (!state || !state->reader_alive)
        return false;
    state->value = true;
    ++state->version;
    state->ring_all();
    return true;
}

ShutdownReader::ShutdownReader(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}
ShutdownReader::ShutdownReader(ShutdownReader&&) noexcept = default;

ShutdownReader& ShutdownReader::operator=(ShutdownReader&& other) noexcept {
    // Without this check a self-assignment would mark the living reader as gone, and request()
    // would fail from then on.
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

// Also marks the current version as seen, which changed() does not do. With version 1 and seen
// version 0, changed() returns at once on every call until this has run.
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
    // Index 1 is the timer. An outer cancellation ends both waits and the timer's may finish
    // first, so its error code tells a timeout from a cancellation.
    if (first.index() == 1)
        co_return std::get<0>(std::get<1>(first)) ? Change::Cancelled : Change::TimedOut;
    const Change change = std::get<0>(first);
    if (change != Change::Closed)
        co_return change;
    // Nobody can write the flag any more: keep the pace of the caller's retries.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? Change::Cancelled : Change::TimedOut;
}

// Drops expired bells first, so the list does not grow with every finished operation. A bell added
// after a request is not rung for it: the caller checks requested() itself, as Pending::wait does.
void ShutdownReader::also_ring(const std::shared_ptr<Doorbell>& bell) {
    std::erase_if(state_->also, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
    state_->also.push_back(bell);
}

std::pair<ShutdownSender, ShutdownReader> ShutdownFlag::create(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ShutdownState>(std::move(executor));
    return {ShutdownSender(state), ShutdownReader(state)};
}

} // namespace vantorel::core
