// Drains the benchmark queue through RabbitMQPool::consume (prefetch 10, one ack per
// delivery) on a one-thread io_context, as the program runs it, and prints the same line as the
// bare rabbitmq-c drain: "count=.. secs=.. rate=../s cpu=..", CPU being this process's
// user+system seconds over the timed part.
#include <larkspire/common/rabbitmq.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
using namespace larkspire::common;

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

asio::awaitable<int> drain(std::string url, long n) {
    RabbitMQPoolConfig config{url, 1};
    auto pool = co_await RabbitMQPool::create(config);
    if (!pool) {
        std::fprintf(stderr, "%s\n", pool.error().message().c_str());
        co_return 1;
    }
    std::string queue = "vantorel.bench.drain";
    std::string tag = "bench-library";
    auto consumer = co_await (*pool)->consume(queue, tag, 10);
    if (!consumer) {
        std::fprintf(stderr, "%s\n", consumer.error().message().c_str());
        co_return 1;
    }
    long count = 0;
    const double c0 = cpu_seconds(), t0 = now_seconds();
    while (count < n) {
        auto event = co_await consumer->next();
        auto* delivery = std::get_if<Delivery>(&event);
        if (!delivery) {
            std::fprintf(stderr, "stream stopped after %ld\n", count);
            break;
        }
        if (auto acked = delivery->ack(); !acked) {
            std::fprintf(stderr, "ack failed: %s\n", acked.error().message().c_str());
            break;
        }
        ++count;
    }
    const double secs = now_seconds() - t0, cpu = cpu_seconds() - c0;
    std::printf("count=%ld secs=%.3f rate=%.0f/s cpu=%.3f\n", count, secs,
                static_cast<double>(count) / secs, cpu);
    co_return count == n ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s N (AMQP_PORT selects the broker port)\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[1]);
    const char* port = std::getenv("AMQP_PORT");
    const std::string url = fmt::format("amqp://guest:guest@127.0.0.1:{}/", port ? port : "5672");
    asio::io_context ioc(1);
    int status = 1;
    asio::co_spawn(ioc, drain(url, n), [&](std::exception_ptr e, int s) { status = e ? 1 : s; });
    ioc.run_for(std::chrono::seconds(300));
    return status;
}
