// vantorel-feed: publishes the evaluated alerts of a JSON Lines file to the alerts exchange of a
// broker, so that the monitor can be tried and tested without the rest of the alert system.
#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>
#include <larkspire/types/alerts.hpp>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

struct AmqpOptions {
    std::string url = "amqp://guest:guest@127.0.0.1:5672/";
    std::string exchange = "larkspire.alerts.evaluated";
    double rate = 2;         // messages per second; 0: as fast as possible
    std::size_t count = 0;   // 0: every line once (or forever with --loop)
    bool loop = false;
    bool now = false;
    bool raw = false;        // publish lines as they are, valid or not
    std::string file;
};

// The documents of a JSON Lines file; blank lines are skipped. Every line must be a valid
// evaluated alert unless `raw`: a bad line is refused with its file and line number.
bool read_lines(const AmqpOptions& o, std::vector<std::string>& out) {
    std::ifstream in(o.file);
    if (!in) {
        fmt::print(stderr, "vantorel-feed: cannot open {}\n", o.file);
        return false;
    }
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (!o.raw) {
            auto parsed = larkspire::types::EvaluatedAlert::from_json_bytes(line);
            if (!parsed) {
                fmt::print(stderr, "vantorel-feed: {}:{}: {}\n", o.file, n, parsed.error().message);
                return false;
            }
        }
        out.push_back(line);
    }
    if (out.empty()) {
        fmt::print(stderr, "vantorel-feed: {} holds no documents\n", o.file);
        return false;
    }
    return true;
}

std::string utc_now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The document with its alert and bar times set to now, so that the rows look live.
std::string with_current_times(const std::string& doc) {
    static const std::regex times(R"re("(timestamp|bar_timestamp)"\s*:\s*"[^"]*")re");
    return std::regex_replace(doc, times, "\"$1\":\"" + utc_now_rfc3339() + "\"");
}

asio::awaitable<int> publish(AmqpOptions o, std::vector<std::string> docs) {
    // A named argument: GCC 12 destroys a braced temporary passed to a coroutine twice.
    larkspire::common::RabbitMQPoolConfig pool_config{o.url, 1};
    auto pool = co_await larkspire::common::RabbitMQPool::create(std::move(pool_config));
    if (!pool) {
        fmt::print(stderr, "vantorel-feed: cannot reach the broker at {}: {}\n",
                   larkspire::common::mask_url_password(o.url), pool.error().message());
        co_return 1;
    }
    if (auto declared = co_await (*pool)->setup_fanout_exchange(o.exchange); !declared) {
        fmt::print(stderr, "vantorel-feed: {}\n", declared.error().message());
        co_return 1;
    }
    auto channel = co_await (*pool)->get_healthy_channel();
    if (!channel) {
        fmt::print(stderr, "vantorel-feed: {}\n", channel.error().message());
        co_return 1;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    const auto gap = o.rate > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(1.0 / o.rate))
                                : std::chrono::steady_clock::duration::zero();
    const std::size_t total = o.count > 0 ? o.count : (o.loop ? SIZE_MAX : docs.size());
    for (std::size_t i = 0; i < total; ++i) {
        if (!o.loop && o.count == 0 && i >= docs.size())
            break;
        const std::string doc = o.now ? with_current_times(docs[i % docs.size()]) : docs[i % docs.size()];
        std::vector<std::byte> body(doc.size());
        std::memcpy(body.data(), doc.data(), doc.size());
        auto sent = co_await channel->publish(o.exchange, "", std::move(body));
        if (!sent) {
            fmt::print(stderr, "vantorel-feed: publish failed: {}\n", sent.error());
            co_return 1;
        }
        if (gap.count() > 0) {
            next += gap;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off); // the library's log lines are the monitor's, not ours
    CLI::App app{"vantorel-feed - publishes sample alerts for Vantorel", "vantorel-feed"};
    app.require_subcommand(1);
    AmqpOptions o;
    auto* amqp = app.add_subcommand("amqp", "Publish evaluated alerts from a JSON Lines file to the broker");
    amqp->add_option("--url", o.url, "AMQP URI of the broker")->capture_default_str();
    amqp->add_option("--exchange", o.exchange, "fanout exchange (declared if missing)")->capture_default_str();
    amqp->add_option("--rate", o.rate, "messages per second (0: as fast as possible)")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    amqp->add_option("--count", o.count, "messages to publish (default: each line once)");
    amqp->add_flag("--loop", o.loop, "start again after the last line");
    amqp->add_flag("--now", o.now, "set the alert and bar times to the current time");
    amqp->add_flag("--raw", o.raw, "publish the lines unchecked (for testing bad input)");
    amqp->add_option("FILE", o.file, "JSON Lines file of evaluated alerts")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    std::vector<std::string> docs;
    if (!read_lines(o, docs))
        return 1;
    // Never destroyed: the broker thread may still hand it a completion while the process
    // ends; _Exit ends the process without running destructors.
    auto& ioc = *new asio::io_context;
    int status = 1;
    asio::co_spawn(ioc, publish(o, std::move(docs)), [&](std::exception_ptr e, int s) {
        status = e ? 1 : s;
        ioc.stop();
    });
    ioc.run();
    std::fflush(nullptr);
    std::_Exit(status);
}
