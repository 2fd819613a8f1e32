// What the broker tests share: the node named by AMQP_URL (and VANTOREL_BROKER_DIR for the
// tests that act on it), unique queue names, and a fixture that runs each test's coroutine
// under a deadline and captures the library's log lines.
#pragma once

#include "amqp_connection.hpp"

#include <larkspire/common/rabbitmq.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fixtures.hpp>
#include <log_capture.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::common {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const char* amqp_url() { return vantorel::test::broker_url(); }

// rabbitmqctl against the test node; what it wrote.
inline std::string ctl(const std::string& args) { return vantorel::test::broker_ctl(args).output; }

// A listing of queue arguments without the queue type that RabbitMQ 4 adds to every queue.
inline std::string without_queue_type(std::string listed) {
    const std::string added = ",{\"x-queue-type\",\"classic\"}";
    for (auto at = listed.find(added); at != std::string::npos; at = listed.find(added, at))
        listed.erase(at, added.size());
    return listed;
}

inline std::string unique(const std::string& stem) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("vt-test.{}.{:08x}", stem, static_cast<std::uint32_t>(rng()));
}

template <class... S> inline std::vector<std::string> names(const S&... s) {
    return {std::string(s)...};
}

// Message and dead-letter times-to-live; the queues expire after a day unused.
inline larkspire::common::QueueLifetimes ttl(std::uint64_t message_ms, std::uint64_t dlq_ms) {
    return {message_ms, dlq_ms, 86'400'000};
}

inline std::vector<std::byte> bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return {p, p + s.size()};
}

// A connection of the test's own to `url`.
inline asio::awaitable<detail::AmqpResult<std::shared_ptr<detail::AmqpConnection>>>
connect(std::string url, detail::ConnectLimits limits = {}) {
    auto address = detail::parse_amqp_url(url);
    if (!address)
        co_return detail::failure<std::shared_ptr<detail::AmqpConnection>>(address.error());
    co_return co_await detail::AmqpConnection::open(std::move(*address), limits);
}

// No queue left at a move: every queue is taken with what it holds.
inline const std::vector<std::string> NONE_LEFT;

// Every test runs its coroutine under a deadline and captures the log lines.
class Broker : public testing::Test {
  protected:
    void SetUp() override {
        if (!amqp_url())
            GTEST_SKIP() << "AMQP_URL is not set";
    }

    void need_node() {
        if (!vantorel::test::broker_dir())
            GTEST_SKIP() << "VANTOREL_BROKER_DIR is not set";
    }

    template <class F> void run(F body, std::chrono::seconds deadline = 30s) {
        ioc_.restart();
        bool finished = false;
        asio::co_spawn(ioc_, std::move(body), [&](std::exception_ptr e) {
            finished = true;
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    ADD_FAILURE() << "escaped: " << ex.what();
                }
            }
        });
        ioc_.run_for(deadline);
        ASSERT_TRUE(finished) << "the test coroutine did not finish before its deadline";
    }

    std::string log() const { return log_.text(); }
    std::size_t count(const std::string& line) const { return log_.count(line); }

    asio::awaitable<std::shared_ptr<RabbitMQPool>> pool(std::size_t size = 1) {
        // Named: GCC 12 destroys a braced temporary inside a co_await expression twice.
        RabbitMQPoolConfig config{amqp_url(), size};
        auto p = co_await RabbitMQPool::create(config);
        if (!p)
            throw std::runtime_error(p.error().message());
        co_return *p;
    }

    // Deletes queues at the end of a test.
    asio::awaitable<void> drop(std::vector<std::string> queues) {
        auto c = co_await connect(amqp_url());
        if (!c)
            co_return;
        for (const auto& q : queues)
            if (auto ch = co_await (*c)->open_channel())
                (void)co_await (*ch)->queue_delete(q);
    }

    asio::io_context ioc_;
    vantorel::test::LogCapture log_{"%L %v", spdlog::level::debug};
};

inline constexpr auto EVALUATED = "larkspire.alerts.evaluated";

} // namespace larkspire::common
