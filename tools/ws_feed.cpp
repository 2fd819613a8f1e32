#include "ws_feed.hpp"

#include "feed_file.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace vantorel::feed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
// After a stop request: how long clients get to take their close frame before the process ends.
constexpr auto STOP_GRACE = std::chrono::seconds(3);
constexpr std::string_view PING = R"({"type":"Ping"})";
// What SIGUSR1 and SIGUSR2 send every client: the server's report that its own feed is down,
// or up again.
constexpr std::string_view STATUS_DOWN = R"({"type":"Status","data":{"connected":false}})";
constexpr std::string_view STATUS_UP = R"({"type":"Status","data":{"connected":true}})";
constexpr std::string_view SERVER_NAME = "vantorel-feed";

void log_line(std::string_view text) {
    fmt::print(stderr, "vantorel-feed: {}\n", text);
    std::fflush(stderr);
}

// A co_spawn completion that reports an escaped exception instead of losing it.
void report_exception(std::exception_ptr e) {
    if (!e)
        return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log_line(fmt::format("internal error: {}", ex.what()));
    }
}

std::string endpoint_text(const tcp::endpoint& e) {
    return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                               : fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::optional<tcp::endpoint> parse_listen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535)
            return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Whether `given` equals `expected`, in a time that depends on `expected`'s length only, so that
// the answer's delay tells nothing about how much of a guessed key was right.
bool keys_match(std::string_view given, std::string_view expected) {
    // Every byte of the expected key is looked at whatever the given text holds; no early end.
    std::size_t diff = given.size() ^ expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return diff == 0;
}

using Request = http::request<http::empty_body>;

// One connected client: the stream, the flags both of its coroutines look at, and the timer the
// sender sleeps on, which a stop request or the client's departure cuts short.
struct Client {
    Client(websocket::stream<beast::tcp_stream> stream, std::string peer_name)
        : ws(std::move(stream)), timer(ws.get_executor()), peer(std::move(peer_name)) {}

    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer timer;
    std::string peer;
    bool stopping = false;         // the server is stopping: close the connection
    bool peer_gone = false;        // the connection has ended: nothing more to send
    std::size_t sent = 0;          // messages of the file sent
    std::deque<std::string> asked; // messages asked for on demand, sent before the file's next

    void stop() {
        stopping = true;
        timer.cancel();
    }
    // Queues a message for the sender, the only writer of the connection, and wakes it.
    void ask(std::string_view text) {
        asked.emplace_back(text);
        timer.cancel();
    }
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    Server(asio::io_context& ioc, WsOptions options, std::vector<WsMessage> messages)
        : acceptor_(ioc), options_(std::move(options)), messages_(std::move(messages)) {}

    // Binds and listens; the reason is printed when that fails.
    bool listen() {
        const auto endpoint = parse_listen(options_.listen);
        if (!endpoint) {
            log_line(fmt::format("--listen wants an IP address and a port (127.0.0.1:8080, "
                                 "[::1]:8080), not `{}`",
                                 options_.listen));
            return false;
        }
        error_code ec;
        acceptor_.open(endpoint->protocol(), ec);
        // A restarted feed takes its port back at once, even with connections in TIME_WAIT.
        if (!ec)
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(*endpoint, ec);
        if (!ec)
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            log_line(fmt::format("cannot listen on {}: {}", options_.listen, ec.message()));
            return false;
        }
        const auto bound = acceptor_.local_endpoint(ec);
        log_line(fmt::format("serving {} messages on ws://{}{}{}", messages_.size(),
                             endpoint_text(bound), options_.path,
                             options_.api_key.empty() ? "" : " (api_key required)"));
        return true;
    }

    asio::awaitable<void> accept_clients() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (stopping_)
                co_return;
            if (ec) {
                log_line(fmt::format("accept failed: {}", ec.message()));
                // Out of descriptors, for instance: give the clients time to leave.
                asio::steady_timer pause(co_await asio::this_coro::executor,
                                         std::chrono::milliseconds(200));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            asio::co_spawn(
                acceptor_.get_executor(),
                [self = shared_from_this(), s = std::move(socket)]() mutable
                    -> asio::awaitable<void> { co_await self->serve(std::move(s)); },
                report_exception);
        }
    }

    // Stops accepting and asks every client's connection to close.
    void stop() {
        stopping_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        for (const auto& client : clients_)
            client->stop();
    }

    bool has_clients() const { return !clients_.empty(); }

    // Sends `text` to every connected client, ahead of the file's next message; returns how
    // many clients there are.
    std::size_t send_to_all(std::string_view text) {
        for (const auto& client : clients_)
            client->ask(text);
        return clients_.size();
    }

    // Names the clients that have not taken their close frame, as the process is about to end.
    void report_cut_off() const {
        for (const auto& client : clients_)
            log_line(fmt::format("{} cut off after {} messages", client->peer, client->sent));
    }

  private:
    // What a request is refused with, if anything: 404 for another path, 401 when a key is asked
    // and the query does not carry it, 426 for a request that does not ask for a WebSocket.
    std::optional<http::status> refusal(const Request& request) const {
        auto target = boost::urls::parse_origin_form(request.target());
        if (!target)
            return http::status::bad_request;
        if (target->path() != options_.path)
            return http::status::not_found;
        if (!options_.api_key.empty()) {
            // The monitor puts the key in the query as it is: '+' stays '+'.
            const auto params = target->params(boost::urls::encoding_opts(false));
            const auto key = params.find("api_key");
            if (key == params.end() || !keys_match((*key).value, options_.api_key))
                return http::status::unauthorized;
        }
        if (!websocket::is_upgrade(request))
            return http::status::upgrade_required;
        return std::nullopt;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        const std::string peer = ec ? std::string("client") : endpoint_text(remote);
        socket.set_option(tcp::no_delay(true), ec);
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        Request request;
        stream.expires_after(REQUEST_TIMEOUT);
        auto [read_ec, read_n] =
            co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (read_ec || stopping_)
            co_return;

        if (const auto status = refusal(request)) {
            http::response<http::string_body> response(*status, request.version());
            response.set(http::field::server, SERVER_NAME);
            response.set(http::field::content_type, "text/plain");
            if (*status == http::status::upgrade_required)
                response.set(http::field::upgrade, "websocket");
            response.keep_alive(false);
            response.body() = std::string(http::obsolete_reason(*status)) + "\n";
            response.prepare_payload();
            log_line(fmt::format("{} refused: {} {}", peer, static_cast<unsigned>(*status),
                                 std::string_view(http::obsolete_reason(*status))));
            auto [write_ec, write_n] =
                co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            if (!write_ec)
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }

        stream.expires_never();
        auto client =
            std::make_shared<Client>(websocket::stream<beast::tcp_stream>(std::move(stream)), peer);
        // The suggested server time-outs, with pings of our own when the client is silent, so
        // that a vanished client is noticed even between application pings.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.keep_alive_pings = true;
        client->ws.set_option(timeouts);
        client->ws.set_option(
            websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(http::field::server, SERVER_NAME);
            }));
        auto [accept_ec] =
            co_await client->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            log_line(fmt::format("{}: handshake failed: {}", peer, accept_ec.message()));
            co_return;
        }
        if (stopping_)
            co_return;
        clients_.insert(client);
        log_line(fmt::format("{} connected", peer));
        co_await (receive(client) && send(client));
        clients_.erase(client);
        log_line(fmt::format("{} left after {} messages", peer, client->sent));
    }

    // Reads until the connection ends. Beast answers ping and close frames while reading; the
    // client's text pongs need no answer and are dropped.
    static asio::awaitable<void> receive(std::shared_ptr<Client> client) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] =
                co_await client->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            buffer.consume(buffer.size());
        }
        client->peer_gone = true;
        client->timer.cancel();
    }

    // Sends the file's messages at the configured rate, and a ping every ping interval, until the
    // client leaves or the server stops; on a stop it closes the connection with 1001.
    asio::awaitable<void> send(std::shared_ptr<Client> client) {
        const auto gap =
            options_.rate > 0 ? seconds_to_duration(1.0 / options_.rate) : Clock::duration::zero();
        const bool pings = options_.ping_interval > 0;
        const auto ping_gap =
            pings ? seconds_to_duration(options_.ping_interval) : Clock::duration::zero();
        auto next_message = Clock::now();
        auto next_ping = next_message + ping_gap;
        std::size_t index = 0;
        client->ws.text(true);
        bool failed = false;
        while (!client->stopping && !client->peer_gone && !failed) {
            const bool more = options_.loop || index < messages_.size();
            auto due = Clock::time_point::max();
            if (more)
                due = next_message;
            if (pings && next_ping < due)
                due = next_ping;
            if (!client->asked.empty()) {
                const std::string text = std::move(client->asked.front());
                client->asked.pop_front();
                auto [ec, n] = co_await client->ws.async_write(asio::buffer(text),
                                                               asio::as_tuple(asio::use_awaitable));
                failed = ec.failed();
                continue;
            }
            const auto now = Clock::now();
            if (due > now) {
                client->timer.expires_at(due);
                // Woken early by a stop or the client's departure: the loop looks again.
                co_await client->timer.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (pings && next_ping <= now) {
                // A client that reads slowly gets one ping late, not a burst of them.
                next_ping = now + ping_gap;
                auto [ec, n] = co_await client->ws.async_write(asio::buffer(PING),
                                                               asio::as_tuple(asio::use_awaitable));
                failed = ec.failed();
                continue;
            }
            const WsMessage& message = messages_[index % messages_.size()];
            ++index;
            next_message += options_.timed ? std::chrono::duration_cast<Clock::duration>(
                                                 messages_[index % messages_.size()].delay)
                                           : gap;
            const std::string text =
                options_.now && message.alert_row ? with_current_times(message.text) : message.text;
            auto [ec, n] = co_await client->ws.async_write(asio::buffer(text),
                                                           asio::as_tuple(asio::use_awaitable));
            failed = ec.failed();
            if (!failed)
                ++client->sent;
        }
        if (client->peer_gone)
            co_return;
        if (!failed) {
            const websocket::close_reason reason(websocket::close_code::going_away, "feed stopped");
            auto [ec] =
                co_await client->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
            if (!ec)
                co_return; // the reader sees the client's answer and ends
        }
        // The connection is unusable: closing the socket ends the pending read.
        error_code ignored;
        beast::get_lowest_layer(client->ws).socket().close(ignored);
    }

    tcp::acceptor acceptor_;
    WsOptions options_;
    std::vector<WsMessage> messages_;
    std::set<std::shared_ptr<Client>> clients_;
    bool stopping_ = false;
};

} // namespace

int serve_websocket(WsOptions options, std::vector<WsMessage> messages) {
    // One thread: the server's state is touched by its coroutines only, one at a time.
    asio::io_context ioc(1);
    auto server = std::make_shared<Server>(ioc, std::move(options), std::move(messages));
    if (!server->listen())
        return 1;
    asio::co_spawn(
        ioc, [server]() -> asio::awaitable<void> { co_await server->accept_clients(); },
        report_exception);

    // The server's own feed, down or up, on demand: every client gets the Status message.
    asio::signal_set status_signals(ioc, SIGUSR1, SIGUSR2);
    asio::co_spawn(
        ioc,
        [&status_signals, server]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, number] =
                    co_await status_signals.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                const bool up = number == SIGUSR2;
                const std::size_t clients = server->send_to_all(up ? STATUS_UP : STATUS_DOWN);
                log_line(fmt::format("sending Status connected={} to {} client(s)", up, clients));
            }
        },
        report_exception);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    asio::co_spawn(
        ioc,
        [&ioc, &signals, server]() -> asio::awaitable<void> {
            auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            log_line(fmt::format("stopping on signal {}", number));
            server->stop();
            // Clients that do not take their close frame in time are cut off with the process.
            const auto deadline = Clock::now() + STOP_GRACE;
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (server->has_clients() && Clock::now() < deadline) {
                poll.expires_after(std::chrono::milliseconds(20));
                co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            server->report_cut_off();
            ioc.stop();
        },
        report_exception);
    ioc.run();
    return 0;
}

} // namespace vantorel::feed
