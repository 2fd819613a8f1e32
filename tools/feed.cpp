// vantorel-feed: publishes the evaluated alerts of a JSON Lines file to the alerts exchange of a
// broker, or serves the server messages of one over WebSocket, so that the monitor can be tried
// and tested without the rest of the alert system.
#include "feed_file.hpp"
#include "ws_feed.hpp"

#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>
#include <larkspire/types/alerts.hpp>
#include <vantorel/core/ws_message.hpp>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace asio = boost::asio;
namespace feed = vantorel::feed;

namespace {

struct AmqpOptions {
    std::string url = "amqp://guest:guest@127.0.0.1:5672/";
    std::string exchange = "larkspire.alerts.evaluated";
    double rate = 2;       // messages per second; 0: as fast as possible
    std::size_t count = 0; // 0: every line once (or forever with --loop)
    bool loop = false;
    bool now = false;
    bool raw = false;        // publish lines as they are, valid or not
    bool timed = false;      // keep a journal's recorded spacing instead of the rate
    bool keep_going = false; // a lost connection is reconnected instead of ending the feed
    bool sequence = false;   // each message numbered from 1 in a "sequence" key of its own
    bool confirm = false;    // each message waits for the broker's confirm
    std::string confirmed;   // file that gets the number of each message confirmed
    std::string file;
};

// The document with `"sequence":N` as its first key: a number of the feed's own, which the
// monitor's reader skips, so that a test can tell every message apart.
std::string with_sequence(std::string_view doc, std::size_t n) {
    const auto brace = doc.find('{');
    if (brace == std::string_view::npos)
        return std::string(doc);
    std::string out(doc.substr(0, brace + 1));
    out += fmt::format("\"sequence\":{},", n);
    out += doc.substr(brace + 1);
    return out;
}

// How long the feed waits before trying a broker again that refused it.
constexpr auto RETRY_DELAY = std::chrono::milliseconds(200);

// The documents of the file (or of the broker journal it is), each checked as an evaluated
// alert unless `raw`; a bad line is refused with its file and line number.
std::optional<std::vector<feed::FeedLine>> read_alerts(const AmqpOptions& o) {
    auto lines = feed::read_feed_lines(o.file, vantorel::core::JournalSource::Amqp, o.timed);
    if (!lines)
        return std::nullopt;
    if (!o.raw) {
        for (const auto& line : *lines) {
            auto parsed = larkspire::types::EvaluatedAlert::from_json_bytes(line.text);
            if (!parsed) {
                feed::report_bad_line(o.file, {line.number, line.text}, parsed.error().message);
                return std::nullopt;
            }
        }
    }
    return lines;
}

// The lines of the file, each checked as a server message unless `raw`. Alert messages are
// marked so that --now can give their rows the current time.
std::optional<std::vector<feed::WsMessage>>
read_server_messages(const std::string& file, bool raw, bool timed) {
    auto lines = feed::read_feed_lines(file, vantorel::core::JournalSource::WebSocket, timed);
    if (!lines)
        return std::nullopt;
    std::vector<feed::WsMessage> messages;
    for (auto& line : *lines) {
        auto parsed = vantorel::core::ServerMessage::from_json(line.text);
        if (!parsed && !raw) {
            feed::report_bad_line(file, {line.number, line.text}, parsed.error().message);
            return std::nullopt;
        }
        const bool alert =
            parsed && std::holds_alternative<vantorel::core::ServerMessage::Alert>(parsed->value);
        messages.push_back({std::move(line.text), alert, line.delay});
    }
    return messages;
}

asio::awaitable<int> publish(AmqpOptions o, std::vector<feed::FeedLine> docs) {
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
    std::optional<larkspire::common::Channel> publisher(std::move(*channel));
    std::FILE* confirmed = nullptr;
    if (!o.confirmed.empty()) {
        confirmed = std::fopen(o.confirmed.c_str(), "a");
        if (confirmed == nullptr) {
            fmt::print(stderr, "vantorel-feed: cannot write {}: {}\n", o.confirmed,
                       std::strerror(errno));
            co_return 1;
        }
    }
    struct CloseFile {
        std::FILE* f;
        ~CloseFile() {
            if (f)
                std::fclose(f);
        }
    } close_confirmed{confirmed};
    // Every channel the feed publishes on, the first and those after a reconnection.
    const auto confirming = [&]() -> asio::awaitable<bool> {
        if (!o.confirm)
            co_return true;
        auto on = co_await publisher->confirm_publishes();
        if (!on)
            fmt::print(stderr, "vantorel-feed: {}\n", on.error().message());
        co_return bool(on);
    };
    if (!co_await confirming())
        co_return 1;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    const auto gap = o.rate > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(1.0 / o.rate))
                                : std::chrono::steady_clock::duration::zero();
    const std::size_t total = o.count > 0 ? o.count : (o.loop ? SIZE_MAX : docs.size());
    for (std::size_t i = 0; i < total; ++i) {
        if (!o.loop && o.count == 0 && i >= docs.size())
            break;
        const feed::FeedLine& line = docs[i % docs.size()];
        if (o.timed && line.delay.count() > 0 && i > 0) {
            timer.expires_after(line.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::string doc = o.now ? feed::with_current_times(line.text) : line.text;
        if (o.sequence)
            doc = with_sequence(doc, i + 1);
        std::vector<std::byte> body(doc.size());
        std::memcpy(body.data(), doc.data(), doc.size());
        auto sent = co_await publisher->publish(o.exchange, "", std::move(body));
        if (sent && confirmed) {
            fmt::print(confirmed, "{}\n", i + 1);
            std::fflush(confirmed);
        }
        if (!sent) {
            fmt::print(stderr, "vantorel-feed: publish failed: {}\n", sent.error().message());
            if (o.sequence)
                fmt::print(stderr, "vantorel-feed: message {} not confirmed\n", i + 1);
            if (!o.keep_going)
                co_return 1;
            // The message is lost with the connection; the next goes out once a node answers.
            publisher.reset();
            for (;;) {
                auto again = co_await (*pool)->get_healthy_channel();
                if (again) {
                    publisher.emplace(std::move(*again));
                    if (co_await confirming())
                        break;
                    publisher.reset();
                }
                timer.expires_after(RETRY_DELAY);
                co_await timer.async_wait(asio::use_awaitable);
            }
            fmt::print(stderr, "vantorel-feed: publishing again, to {}\n", (*pool)->node());
            next = std::chrono::steady_clock::now();
        }
        if (!o.timed && gap.count() > 0) {
            next += gap;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // A publish only hands the message to the socket: close the channel and then the
    // connection with the broker's agreement, so that the last messages are not lost with a
    // reset connection.
    publisher.reset();
    if (auto closed = co_await (*pool)->close(); !closed) {
        fmt::print(stderr, "vantorel-feed: {}\n", closed.error().message());
        co_return 1;
    }
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off); // the library's log lines are the monitor's, not ours
    CLI::App app{"vantorel-feed - publishes or serves sample alerts for Vantorel", "vantorel-feed"};
    app.require_subcommand(1);

    AmqpOptions o;
    auto* amqp =
        app.add_subcommand("amqp", "Publish evaluated alerts from a JSON Lines file to the broker");
    amqp->add_option("--url", o.url, "AMQP URI of the broker")->capture_default_str();
    amqp->add_option("--exchange", o.exchange, "fanout exchange (declared if missing)")
        ->capture_default_str();
    amqp->add_option("--rate", o.rate, "messages per second (0: as fast as possible)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    amqp->add_option("--count", o.count, "messages to publish (default: each line once)");
    amqp->add_flag("--loop", o.loop, "start again after the last line");
    amqp->add_flag("--now", o.now, "set the alert and bar times to the current time");
    amqp->add_flag("--raw", o.raw, "publish the lines unchecked (for testing bad input)");
    amqp->add_flag("--timed", o.timed,
                   "replay a journal with its recorded spacing (instead of --rate)");
    amqp->add_flag("--sequence", o.sequence,
                   "number the messages from 1 in a \"sequence\" key put first in each");
    amqp->add_flag("--confirm", o.confirm, "wait for the broker to confirm each message");
    amqp->add_option("--confirmed", o.confirmed,
                     "append the number of each message the broker confirmed to FILE")
        ->option_text("FILE");
    amqp->add_flag("--keep-going", o.keep_going,
                   "reconnect after a lost connection (to the next address of a list) and go on; "
                   "the message being sent is lost");
    amqp->add_option("FILE", o.file, "JSON Lines file of evaluated alerts")->required();

    feed::WsOptions w;
    bool ws_raw = false;
    std::string ws_file;
    auto* ws = app.add_subcommand(
        "ws", "Serve WebSocket server messages from a JSON Lines file to every client");
    ws->add_option("--listen", w.listen, "IP address and port to listen on (port 0: any free port)")
        ->capture_default_str();
    ws->add_option("--path", w.path, "path of the WebSocket endpoint; other paths get 404")
        ->capture_default_str();
    ws->add_option("--api-key", w.api_key,
                   "key the request's api_key query parameter must carry (else 401)");
    ws->add_option("--rate", w.rate, "messages per second to each client (0: as fast as possible)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    ws->add_option("--ping-interval", w.ping_interval,
                   "seconds between {\"type\":\"Ping\"} messages (0: none)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    ws->add_flag("--loop", w.loop, "start again after the last line (else pings only follow)");
    ws->add_flag("--now", w.now, "set the times of alert rows to the current time");
    ws->add_flag("--raw", ws_raw, "send the lines unchecked (for testing bad input)");
    ws->add_flag("--timed", w.timed,
                 "replay a journal with its recorded spacing (instead of --rate)");
    ws->add_option("FILE", ws_file, "JSON Lines file of server messages")->required();
    ws->footer(
        "Signals: SIGUSR1 sends every client {\"type\":\"Status\",\"data\":{\"connected\":false}} "
        "(the server's feed is down), SIGUSR2 the same with true; SIGINT or SIGTERM stops the "
        "server, closing every connection with 1001.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (ws->parsed()) {
        auto messages = read_server_messages(ws_file, ws_raw, w.timed);
        if (!messages)
            return 1;
        return feed::serve_websocket(std::move(w), std::move(*messages));
    }

    auto docs = read_alerts(o);
    if (!docs)
        return 1;
    asio::io_context ioc(1);
    int status = 1;
    asio::co_spawn(ioc, publish(o, std::move(*docs)), [&](std::exception_ptr e, int s) {
        status = e ? 1 : s;
        ioc.stop();
    });
    ioc.run();
    return status;
}
