// Declares the queues a soak test counts messages with, on the test's own virtual host:
//   vantorel_soak_tally URL EXCHANGE TAP EXPIRED
// TAP is bound to EXCHANGE, so it receives a copy of every message the exchange routes: the
// broker's own count of what was published, whatever happened to the publisher's connection.
// EXPIRED is bound to nothing; a policy makes it the dead-letter target of the monitor's
// dead-letter queue, whose messages would otherwise vanish after their time-to-live. Both keep
// their messages for a day. Exit status 0 on success, 1 with the reason on standard error.
#include <larkspire/common/rabbitmq.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace asio = boost::asio;
using larkspire::common::RabbitMQPool;

namespace {

constexpr std::uint64_t DAY_MS = 24ull * 60 * 60 * 1000;

asio::awaitable<int>
declare(std::string url, std::string exchange, std::string tap, std::string expired) {
    larkspire::common::RabbitMQPoolConfig config{url, 1};
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool) {
        fmt::print(stderr, "tally: {}\n", pool.error().message());
        co_return 1;
    }
    // Named values only: GCC 12 mishandles temporaries whose lives span a co_await.
    const std::array<std::string, 2> queues{tap, expired};
    for (const std::string& queue : queues) {
        std::string dlq = queue + ".dlq";
        const larkspire::common::QueueLifetimes day{DAY_MS, DAY_MS, DAY_MS};
        auto declared = co_await (*pool)->setup_queues_with_message_ttl(queue, dlq, day);
        if (!declared) {
            fmt::print(stderr, "tally: {}\n", declared.error().message());
            co_return 1;
        }
    }
    auto bound = co_await (*pool)->bind_queue_to_exchange(tap, exchange);
    if (!bound) {
        fmt::print(stderr, "tally: {}\n", bound.error().message());
        co_return 1;
    }
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fmt::print(stderr, "usage: vantorel_soak_tally URL EXCHANGE TAP EXPIRED\n");
        return 2;
    }
    spdlog::set_level(spdlog::level::off);
    asio::io_context ioc(1);
    int status = 1;
    asio::co_spawn(ioc, declare(argv[1], argv[2], argv[3], argv[4]),
                   [&](std::exception_ptr e, int s) {
                       status = e ? 1 : s;
                       ioc.stop();
                   });
    ioc.run();
    return status;
}
