// The cost of a desk on the broker: N simulated monitors (consumers of the broker library, no
// terminal), each with a connection of its own, read the alerts exchange while one publisher
// sends R alerts a second for S seconds; either each monitor has a queue pair of its own, or all
// read the one stream. Prints the deliveries, their rate and the publish-to-consumer latency
// (p50, p99, max); the broker's own CPU and memory are measured around it by
// bench/run_fanout_bench.sh. URL may list the nodes of a cluster (comma-separated): the monitors
// then take them in ORDER (listed or shuffled, as `rabbitmq.address_order`), the publisher and
// the stream's declaration the first. Once every monitor consumes, "ready" is printed on a line
// of its own, so that the script can look at the broker while the alerts flow.
//   vantorel_fanout_bench URL queue|stream N R S [THREADS [PREFETCH [ORDER]]]
#include <larkspire/common/rabbitmq.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace larkspire::common;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto EXCHANGE = "larkspire.alerts.evaluated";
const std::string STREAM = std::string(EXCHANGE) + ".stream";
struct Shared {
    std::string url;
    bool stream = false;
    std::uint16_t prefetch = 10;
    AddressOrder order = AddressOrder::listed;
    std::atomic<int> ready{0};
    std::vector<Consumer*> consumers; // each on its monitor's thread
    std::atomic<long> deliveries{0};
    std::mutex mutex;
    std::vector<double> latencies_ms; // every delivery's, gathered at the end
};

// The publish time the body carries: its first key, in steady-clock nanoseconds.
long sent_ns(const std::vector<std::byte>& body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const auto at = text.find("\"sent_ns\":");
    return at == std::string_view::npos ? 0 : std::atol(text.data() + at + 10);
}

asio::awaitable<void> monitor(Shared& shared, int index) {
    RabbitMQPoolConfig config{shared.url, 1, shared.order};
    auto pool = co_await RabbitMQPool::create(config);
    if (!pool) {
        fmt::print(stderr, "monitor {}: {}\n", index, pool.error().message());
        std::exit(1);
    }
    Result<Consumer> consumer = Result<Consumer>(boost::system::in_place_error, LarkSpireError());
    if (shared.stream) {
        // A stream just declared refuses its readers on a node until its member there runs, as
        // the monitor finds (which tries again likewise).
        StreamOffset next{StreamOffset::Kind::Next, 0};
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int attempt = 0;; ++attempt) {
            consumer = co_await (*pool)->consume_stream(STREAM, "bench", shared.prefetch, next);
            if (consumer || attempt == 80 ||
                !is(consumer.error().reply_code(), ReplyCode::precondition_failed))
                break;
            pause.expires_after(std::chrono::milliseconds(250));
            co_await pause.async_wait(asio::use_awaitable);
        }
    } else {
        QueueLifetimes lifetimes;
        std::vector<std::string> none;
        auto queue = co_await (*pool)->setup_fanout_with_unique_queue_ttl(
            EXCHANGE, fmt::format("bench-{}", index), lifetimes, 1, none);
        if (!queue) {
            fmt::print(stderr, "monitor {}: {}\n", index, queue.error().message());
            std::exit(1);
        }
        consumer = co_await (*pool)->consume(*queue, "bench", shared.prefetch);
    }
    if (!consumer) {
        fmt::print(stderr, "monitor {}: {}\n", index, consumer.error().message());
        std::exit(1);
    }
    {
        std::lock_guard lock(shared.mutex);
        shared.consumers[static_cast<std::size_t>(index)] = &*consumer;
    }
    ++shared.ready;
    std::vector<double> mine;
    for (;;) {
        auto event = co_await consumer->next(); // ends with the stop posted at the end
        auto* d = std::get_if<Delivery>(&event);
        if (!d) {
            if (auto* e = std::get_if<ConsumerError>(&event))
                fmt::print(stderr, "monitor {}: {}\n", index, e->text);
            break;
        }
        const long now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        mine.push_back(static_cast<double>(now - sent_ns(d->body())) / 1e6);
        (void)d->ack();
        ++shared.deliveries;
    }
    std::lock_guard lock(shared.mutex);
    // The consumer goes with this frame: the stop at the end must not reach it.
    shared.consumers[static_cast<std::size_t>(index)] = nullptr;
    shared.latencies_ms.insert(shared.latencies_ms.end(), mine.begin(), mine.end());
}

asio::awaitable<void> publisher(Shared& shared, std::string doc, double rate, double seconds) {
    RabbitMQPoolConfig config{shared.url, 1};
    auto pool = co_await RabbitMQPool::create(config);
    if (!pool) {
        fmt::print(stderr, "publisher: {}\n", pool.error().message());
        std::exit(1);
    }
    auto channel = co_await (*pool)->get_healthy_channel();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto gap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const long total = static_cast<long>(rate * seconds);
    auto next = Clock::now();
    for (long i = 0; i < total; ++i) {
        const long now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        const std::string body_text = fmt::format("{{\"sent_ns\":{},{}", now, doc.substr(1));
        std::vector<std::byte> body(body_text.size());
        std::memcpy(body.data(), body_text.data(), body_text.size());
        std::string exchange = EXCHANGE, key;
        if (auto sent = co_await channel->publish(exchange, key, std::move(body)); !sent) {
            fmt::print(stderr, "publisher: {}\n", sent.error().message());
            std::exit(1);
        }
        next += gap;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
    (void)co_await (*pool)->close();
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty())
        return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: vantorel_fanout_bench URL queue|stream N RATE SECONDS "
                             "[THREADS [PREFETCH [listed|shuffled]]]\n");
        return 2;
    }
    spdlog::set_level(spdlog::level::off);
    Shared shared;
    shared.url = argv[1];
    shared.stream = std::string(argv[2]) == "stream";
    const int n = std::atoi(argv[3]);
    const double rate = std::atof(argv[4]);
    const double seconds = std::atof(argv[5]);
    const int threads = argc > 6 ? std::atoi(argv[6]) : 4;
    if (argc > 7)
        shared.prefetch = static_cast<std::uint16_t>(std::atoi(argv[7]));
    if (argc > 8)
        shared.order =
            std::string(argv[8]) == "shuffled" ? AddressOrder::shuffled : AddressOrder::listed;
    std::ifstream sample(std::string(VANTOREL_SOURCE_DIR) + "/bench/data/alert.json");
    std::stringstream doc;
    doc << sample.rdbuf();
    std::string alert = doc.str();
    while (!alert.empty() && (alert.back() == '\n' || alert.back() == ' '))
        alert.pop_back();

    if (shared.stream) {
        asio::io_context setup;
        asio::co_spawn(
            setup,
            [&]() -> asio::awaitable<void> {
                RabbitMQPoolConfig config{shared.url, 1};
                auto pool = co_await RabbitMQPool::create(config);
                StreamRetention retention;
                auto made = co_await (*pool)->setup_stream(STREAM, EXCHANGE, retention);
                if (!made) {
                    fmt::print(stderr, "stream: {}\n", made.error().message());
                    std::exit(1);
                }
            },
            asio::detached);
        setup.run();
    }

    // The monitors spread over a few threads, each an io_context of its own, as separate
    // programs would be; the publisher has one more.
    shared.consumers.resize(static_cast<std::size_t>(n));
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < n; ++i)
        asio::co_spawn(*contexts[static_cast<std::size_t>(i % threads)], monitor(shared, i),
                       asio::detached);
    for (auto& c : contexts)
        workers.emplace_back([&c] { c->run(); });
    while (shared.ready < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("ready\n");
    std::fflush(stdout);

    asio::io_context publishing(1);
    asio::co_spawn(publishing, publisher(shared, alert, rate, seconds), asio::detached);
    const auto t0 = Clock::now();
    publishing.run();
    const double published_for = std::chrono::duration<double>(Clock::now() - t0).count();
    // What is on its way arrives; then the monitors stop.
    const long expected = static_cast<long>(rate * seconds) * n;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (shared.deliveries < expected && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < n; ++i) {
        // Looked up on the monitor's own thread: one whose consumer failed has ended already.
        asio::post(*contexts[static_cast<std::size_t>(i % threads)], [&shared, i] {
            Consumer* c = nullptr;
            {
                std::lock_guard lock(shared.mutex);
                c = shared.consumers[static_cast<std::size_t>(i)];
            }
            if (c != nullptr)
                c->stop();
        });
    }
    for (auto& w : workers)
        w.join();
    auto& l = shared.latencies_ms;
    const double p50 = percentile(l, 0.50), p99 = percentile(l, 0.99);
    const double worst = l.empty() ? 0 : *std::max_element(l.begin(), l.end());
    std::printf("mode=%s monitors=%d prefetch=%u expected=%ld deliveries=%ld per_second=%.0f "
                "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
                shared.stream ? "stream" : "queue", n, static_cast<unsigned>(shared.prefetch),
                expected, shared.deliveries.load(),
                static_cast<double>(shared.deliveries.load()) / published_for, p50, p99, worst);
    return 0;
}
