// A wake-up shared by the tasks of the runtime's one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vantorel::core {

// A wake-up hint shared by producers and one waiting consumer. Ringing never waits; rings that
// arrive while one is already pending merge into it. A consumer that loses a wait to another
// source loses nothing: the data stays where it was put, and the next poll finds it.
class Doorbell {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Doorbell(boost::asio::any_io_executor executor);
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // The waiter, if any, resumes later on its executor, never inside this call.
    void ring();
    // Completes once a ring is pending (taking it), or with operation_aborted when cancelled.
    boost::asio::awaitable<void> wait();
    // The same wait without an exception: true when rung, false when cancelled. Cheaper where a
    // wait loses races often, as the loser of every turn of a loop does.
    boost::asio::awaitable<bool> wait_quietly();
    // Waits for a ring (true) or until `deadline` (false), in one operation: a loop that also
    // has a timer to serve needs no race between two waits. False also when cancelled.
    boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace vantorel::core
