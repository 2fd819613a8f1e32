#include "ws_session.hpp"

#include "buffered_tcp_stream.hpp"
#include "immediate_executor.hpp"
#include "pending.hpp"
#include "ws_target.hpp"

#include <larkspire/common/redact.hpp>
#include <vantorel/core/liveness.hpp>
#include <vantorel/core/ws_message.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <optional>
#include <utility>

namespace vantorel::core::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using larkspire::common::mask_url_query;

namespace {

constexpr std::size_t PLAIN_READ_BUFFER = 64 * 1024;
constexpr int KEEPALIVE_IDLE_S = 30;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;
constexpr unsigned USER_TIMEOUT_MS = 30'000;

constexpr std::string_view TEXT_PONG = R"({"type":"Pong"})";

// Whether an endpoint may send `code` in a close frame: 1000 to 1003, 1007 to 1014 and 3000 to
// 4999. The rest is never sent (1005, 1006, 1015: they stand for a missing code), reserved or
// undefined.
bool valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

std::string render_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none)
        return "no status code";
    return fmt::format("code {}{}, reason \"{}\"", static_cast<unsigned>(reason.code),
                       valid_close_code(reason.code) ? "" : " (invalid)",
                       logged_payload({reason.reason.data(), reason.reason.size()}));
}

// What one connection owns. Shared with the handlers of its outstanding operations, so that an
// operation left outstanding at shutdown (a read parked in Beast, a TLS read in the reactor)
// never outlives the stream, its buffer or its TLS context.
struct PlainConnection {
    explicit PlainConnection(const asio::any_io_executor& ex) : ws(ex, PLAIN_READ_BUFFER) {}
    beast::flat_buffer buffer;
    websocket::stream<BufferedTcpStream> ws;
};

struct TlsConnection {
    explicit TlsConnection(const asio::any_io_executor& ex)
        : context(ssl::context::tls_client), ws(ex, context) {
        // The stream shares the context's certificate store, so loading it now still counts.
        context.set_default_verify_paths(verify_paths_error);
    }
    ssl::context context;
    error_code verify_paths_error;
    beast::flat_buffer buffer;
    websocket::stream<ssl::stream<beast::tcp_stream>> ws;
};

// A connection on one kind of stream, from the TCP connect to its end. Runs on the runtime's one
// thread, as do Beast's own operations (pong answers among them).
class Session {
  public:
    Session(const std::string& url,
            WebSocketConsumer::Timing timing,
            AlertSender& alerts,
            ShutdownReader& shutdown,
            Journal* journal,
            SessionFacts& facts)
        : url_(url), timing_(timing), alerts_(alerts), shutdown_(shutdown), journal_(journal),
          facts_(facts) {}

    template <class Conn>
    asio::awaitable<Outcome>
    run(std::shared_ptr<Conn> conn, Target target, tcp::resolver::results_type addresses);

  private:
    Outcome failure(std::string text) const {
        return ErrorChain(mask_url_query(std::move(text), url_));
    }

    template <class Conn> asio::awaitable<Outcome> consume(std::shared_ptr<Conn> conn);
    template <class Conn> asio::awaitable<Outcome> close_on_shutdown(std::shared_ptr<Conn> conn);

    // Shutdown was requested while an operation was outstanding: closes the socket, which ends
    // it with operation_aborted; its handler keeps the connection until then.
    template <class Conn> static Outcome abandon(Conn& conn) {
        error_code ignored;
        beast::get_lowest_layer(conn.ws).socket().close(ignored);
        return Outcome{};
    }

    const std::string& url_;
    WebSocketConsumer::Timing timing_;
    AlertSender& alerts_;
    ShutdownReader& shutdown_;
    Journal* journal_; // none: nothing is journalled
    SessionFacts& facts_;
};

// "30 s", "0.3 s": a time limit as the error names it.
std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{:g} s",
                       std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
}

template <class Conn>
asio::awaitable<Outcome>
Session::run(std::shared_ptr<Conn> conn, Target target, tcp::resolver::results_type addresses) {
    const auto ex = co_await asio::this_coro::executor;
    auto& ws = conn->ws;
    auto& tcp_layer = beast::get_lowest_layer(ws);

    // Each step of opening the connection has a time limit of its own, on the TCP stream under
    // it: a peer that takes the connection and never answers must not hold the monitor for ever.
    const auto timed_out = [](const error_code& ec) { return ec == beast::error::timeout; };
    Pending<tcp::endpoint> connected(ex);
    tcp_layer.expires_after(timing_.connect_timeout);
    tcp_layer.async_connect(addresses, connected.handler(conn));
    auto connect = co_await connected.wait(shutdown_);
    if (!connect)
        co_return abandon(*conn);
    if (timed_out(connect->first)) {
        facts_.unanswered = true;
        co_return failure(
            fmt::format("TCP connect timed out after {}", seconds_text(timing_.connect_timeout)));
    }
    if (connect->first)
        co_return failure(fmt::format("IO error: {}", connect->first.message()));
    // Keep-alive from the start: a peer that goes silent later is found by the probes.
    const bool keepalive = set_tcp_keepalive(tcp_layer.socket());

    if constexpr (std::is_same_v<Conn, TlsConnection>) {
        if (conn->verify_paths_error)
            co_return failure(fmt::format("TLS error: {}", conn->verify_paths_error.message()));
        auto& tls = ws.next_layer();
        if (target.host_is_name &&
            !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
            error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            co_return failure(fmt::format("TLS error: {}", ec.message()));
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(target.host));
        Pending<std::monostate> handshake(ex);
        tcp_layer.expires_after(timing_.tls_handshake_timeout);
        tls.async_handshake(ssl::stream_base::client, handshake.handler(conn));
        auto shaken = co_await handshake.wait(shutdown_);
        if (!shaken)
            co_return abandon(*conn);
        if (timed_out(shaken->first)) {
            facts_.unanswered = true;
            co_return failure(fmt::format("TLS handshake timed out after {}",
                                          seconds_text(timing_.tls_handshake_timeout)));
        }
        if (shaken->first)
            co_return failure(fmt::format("TLS error: {}", shaken->first.message()));
    }

    // The standard opening handshake and nothing more: no User-Agent, subprotocol or extension.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    websocket::response_type response;
    Pending<std::monostate> upgraded(ex);
    tcp_layer.expires_after(timing_.handshake_timeout);
    ws.async_handshake(response, target.host_header, target.path, upgraded.handler(conn));
    auto upgrade = co_await upgraded.wait(shutdown_);
    if (!upgrade)
        co_return abandon(*conn);
    if (timed_out(upgrade->first)) {
        facts_.unanswered = true;
        co_return failure(fmt::format("WebSocket opening handshake timed out after {}",
                                      seconds_text(timing_.handshake_timeout)));
    }
    // Connected: from here silence is the watch's business (pings), and keep-alive's.
    tcp_layer.expires_never();
    if (upgrade->first) {
        if (upgrade->first == websocket::error::upgrade_declined) {
            const auto refusal = handshake_refusal(response.result_int());
            facts_.refusal = refusal.reason;
            facts_.backs_off = refusal.backs_off;
            co_return failure(
                fmt::format("HTTP error: {} {}", response.result_int(),
                            std::string_view(http::obsolete_reason(response.result()))));
        }
        co_return failure(fmt::format("WebSocket handshake error: {}", upgrade->first.message()));
    }
    // The client offers no extension and no subprotocol: a server that names one anyway would
    // frame its messages in a way the client does not read (every compressed frame would fail).
    for (const auto field :
         {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol}) {
        const auto named = response[field];
        if (named.empty())
            continue;
        abandon(*conn);
        facts_.refusal = "server answered with what was not offered";
        facts_.backs_off = true;
        co_return failure(fmt::format(
            "WebSocket handshake refused: the server answered with {} \"{}\", which was not "
            "offered",
            field == http::field::sec_websocket_extensions ? "the extension" : "the subprotocol",
            logged_payload({named.data(), named.size()})));
    }

    spdlog::info("WebSocket connected (status: {}, TCP keepalive: {})",
                 fmt::format("{} {}", response.result_int(),
                             std::string_view(http::obsolete_reason(response.result()))),
                 keepalive ? "enabled" : "unavailable");
    facts_.live_since = std::chrono::steady_clock::now();
    facts_.last_heard = std::chrono::system_clock::now();
    // The server's feed was down at its last report: a new connection does not make it live.
    if (facts_.server_feed_down)
        alerts_.send(
            AlertEvent{AlertEvent::Disconnected{AlertEvent::Disconnected::Cause::ServerFeed}});
    else
        alerts_.send(AlertEvent{AlertEvent::Connected{}});
    co_return co_await consume(conn);
}

template <class Conn> asio::awaitable<Outcome> Session::consume(std::shared_ptr<Conn> conn) {
    using steady = std::chrono::steady_clock;
    using system = std::chrono::system_clock;
    const auto ex = co_await asio::this_coro::executor;
    auto& ws = conn->ws;
    // What the reads and the control callback share. A read left outstanding at the end of the
    // session may still call the callback, so the callback holds a share of its own.
    struct Watched {
        explicit Watched(const WebSocketConsumer::Timing& t)
            : watch(t.ping_interval, t.close_timeout, steady::now()) {}
        FeedWatch watch;
        system::time_point last_heard = system::now();
        bool ping_outstanding = false;
        void heard() {
            watch.heard(steady::now());
            last_heard = system::now();
        }
    };
    auto watched = std::make_shared<Watched>(timing_);
    // Beast answers a ping frame itself, inside the read, with a pong carrying the same payload,
    // written before the read goes on: exactly one answer per ping.
    ws.control_callback([watched](websocket::frame_type kind, beast::string_view) {
        watched->heard();
        if (kind == websocket::frame_type::ping)
            spdlog::info("Received WS ping, sending WS pong");
        else if (kind == websocket::frame_type::pong)
            spdlog::debug("Received WebSocket pong");
        else
            watched->watch.close_received(steady::now());
    });
    auto& buffer = conn->buffer;
    Pending<std::size_t> read(ex);
    bool reading = false;
    for (;;) {
        if (!reading) {
            buffer.clear();
            ws.async_read(buffer, asio::bind_executor(ImmediateExecutor(ex), read.handler(conn)));
            reading = true;
        }
        auto waited = co_await read.wait_until(shutdown_, watched->watch.next_due());
        facts_.last_heard = watched->last_heard;
        if (waited.shutdown)
            co_return co_await close_on_shutdown(conn);
        if (!waited.done) {
            switch (watched->watch.due(steady::now())) {
            case FeedWatch::Due::Nothing:
                break;
            case FeedWatch::Due::Ping:
                watched->watch.pinged(steady::now());
                // One at a time: a ping still queued behind a stalled socket is not doubled.
                if (!watched->ping_outstanding) {
                    watched->ping_outstanding = true;
                    ws.async_ping(
                        {}, [watched, conn](error_code) { watched->ping_outstanding = false; });
                }
                break;
            case FeedWatch::Due::Silent:
                abandon(*conn);
                co_return failure(fmt::format("No traffic from the server for {}",
                                              seconds_text(watched->watch.silence_limit())));
            case FeedWatch::Due::CloseTimeout:
                spdlog::info("Alert WS: received Close frame from server: {}",
                             render_close(ws.reason()));
                abandon(*conn);
                co_return failure(
                    fmt::format("Connection closed by server: the closing handshake took over {}",
                                seconds_text(timing_.close_timeout)));
            }
            continue;
        }
        reading = false;
        watched->heard();
        facts_.last_heard = watched->last_heard;
        const error_code ec = waited.done->first;
        if (ec == websocket::error::closed) {
            const auto reason = ws.reason();
            spdlog::info("Alert WS: received Close frame from server: {}", render_close(reason));
            if (reason.code != websocket::close_code::none && !valid_close_code(reason.code))
                co_return failure(
                    fmt::format("WebSocket protocol error: the server closed with code {}, which "
                                "no endpoint may send",
                                static_cast<unsigned>(reason.code)));
            co_return failure("Connection closed by server");
        }
        // A TLS peer that drops the TCP connection without close_notify ends the stream just
        // as a plain peer does; OpenSSL calls that a truncation.
        if (ec == asio::error::eof || ec == http::error::end_of_stream ||
            ec == asio::ssl::error::stream_truncated)
            co_return failure("WebSocket stream ended");
        if (ec)
            co_return failure(fmt::format("WebSocket receive error: {}", ec.message()));
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!ws.got_text()) {
            // Alerts come in text frames only. A server that sends them as binary would lose
            // every one in silence: said once, at WARN.
            if (!facts_.binary_alert_logged) {
                auto carried = ServerMessage::from_json(text);
                if (carried && std::holds_alternative<ServerMessage::Alert>(carried->value)) {
                    facts_.binary_alert_logged = true;
                    spdlog::warn("Received an alert in a binary frame, which is ignored: alerts "
                                 "come in text frames (said once): {}",
                                 logged_payload(text));
                    continue;
                }
            }
            spdlog::debug("Received binary message (ignored)");
            continue;
        }

        // Cleared before the read, the buffer holds the frame from its start: what it has room
        // for past the frame may be read too, and the frame is parsed where it lies.
        auto message = ServerMessage::from_json({text, buffer.capacity()});
        if (!message) {
            spdlog::warn("Failed to parse WebSocket message: {} - {}", message.error().message,
                         logged_payload(text));
            continue;
        }
        if (journal_ && (std::holds_alternative<ServerMessage::Alert>(message->value) ||
                         std::holds_alternative<ServerMessage::News>(message->value)))
            journal_->record(JournalSource::WebSocket, text);
        if (auto* alert = std::get_if<ServerMessage::Alert>(&message->value)) {
            // The row's own document, its place found, only for a receiver that wants it.
            alerts_.send_alert(std::move(alert->row),
                               alerts_.documents_wanted() ? alert->payload() : std::string_view());
        } else if (auto* news = std::get_if<ServerMessage::News>(&message->value)) {
            spdlog::debug("Received NewsContext for {}", news->context.symbol);
            alerts_.send(AlertEvent{AlertEvent::News{std::move(news->context)}});
        } else if (auto* status = std::get_if<ServerMessage::Status>(&message->value)) {
            spdlog::debug("Received status: connected={}", status->connected);
            facts_.server_feed_down = !status->connected;
            if (status->connected)
                alerts_.send(AlertEvent{AlertEvent::Connected{}});
            else
                alerts_.send(AlertEvent{
                    AlertEvent::Disconnected{AlertEvent::Disconnected::Cause::ServerFeed}});
        } else {
            spdlog::info("Received app-level ping, sending text pong");
            ws.text(true);
            Pending<std::size_t> written(ex);
            ws.async_write(asio::buffer(TEXT_PONG), written.handler(conn));
            // A failed answer is ignored: the next read reports a broken connection.
            // A named result: GCC 12 miscompiles a co_await inside a condition.
            const auto answered = co_await written.wait(shutdown_);
            // The close frame queues behind the pong still being written.
            if (!answered)
                co_return co_await close_on_shutdown(conn);
        }
    }
}

template <class Conn>
asio::awaitable<Outcome> Session::close_on_shutdown(std::shared_ptr<Conn> conn) {
    auto& ws = conn->ws;
    spdlog::info("Shutdown signal received, closing WebSocket");
    // A close frame without code or reason. Beast's close then waits for the server's close
    // frame, which the outstanding read takes; in Beast 1.81 that read and the close wait for
    // each other once it arrives. So the server's answer is taken from the control callback, and
    // a server that does not answer gets the grace period. Then the socket is closed; operations
    // still outstanding hold the connection until they end.
    const auto ex = co_await asio::this_coro::executor;
    Pending<std::monostate> done(ex);
    ws.control_callback(
        [answered = done.handler()](websocket::frame_type kind, beast::string_view) mutable {
            if (kind == websocket::frame_type::close)
                answered(error_code{});
        });
    const websocket::close_reason no_reason;
    ws.async_close(no_reason, done.handler(conn));
    co_await done.wait_for(timing_.close_grace);
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return Outcome{};
}

} // namespace

bool set_tcp_keepalive(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec)
        return false;
    const int fd = socket.native_handle();
    const int idle = KEEPALIVE_IDLE_S;
    const int interval = KEEPALIVE_INTERVAL_S;
    const int probes = KEEPALIVE_PROBES;
    // Keep-alive probes go only while nothing is to be sent; the pings always leave data to
    // send, and the user timeout bounds how long that may wait for the peer's acknowledgement.
    const unsigned user_timeout = USER_TIMEOUT_MS;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) == 0;
}

HandshakeRefusal handshake_refusal(unsigned status) {
    switch (status) {
    case 401:
        return {"server refused the key (401)", true};
    case 403:
        return {"server refused access (403)", true};
    case 404:
        return {"server has no such path (404)", true};
    case 429:
        return {"server refused: too many attempts (429)", true};
    default:
        break;
    }
    if (status >= 500 && status <= 599)
        return {fmt::format("server unavailable ({})", status), false};
    if (status >= 300 && status <= 399)
        return {fmt::format("server redirects elsewhere ({})", status), true};
    if (status >= 200 && status <= 299)
        return {fmt::format("server answered {}, not a WebSocket", status), true};
    return {fmt::format("server refused the connection ({})", status), true};
}

asio::awaitable<Outcome> run_session(std::string url,
                                     WebSocketConsumer::Timing timing,
                                     AlertSender& alerts,
                                     ShutdownReader& shutdown,
                                     Journal* journal,
                                     SessionFacts& facts) {
    facts.live_since.reset();
    facts.last_heard.reset();
    facts.unanswered = false;
    facts.refusal.clear();
    facts.backs_off = false;
    spdlog::info("Connecting to WebSocket: {}", larkspire::common::mask_url_without_query(url));
    auto target = parse_target(url);
    if (!target)
        co_return ErrorChain(mask_url_query(target.error().message(), url));

    const auto ex = co_await asio::this_coro::executor;
    Session session(url, timing, alerts, shutdown, journal, facts);

    // The resolver runs the lookup on a thread of its own and cannot be cancelled: on
    // shutdown the lookup is abandoned, and its handler keeps the resolver alive.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    Pending<tcp::resolver::results_type> resolved(ex);
    resolver->async_resolve(target->host, target->port, resolved.handler(resolver));
    auto addresses = co_await resolved.wait(shutdown);
    if (!addresses)
        co_return Outcome{};
    if (addresses->first)
        co_return ErrorChain(
            mask_url_query(fmt::format("IO error: {}", addresses->first.message()), url));

    if (!target->tls)
        co_return co_await session.run(std::make_shared<PlainConnection>(ex), std::move(*target),
                                       std::move(addresses->second));
    co_return co_await session.run(std::make_shared<TlsConnection>(ex), std::move(*target),
                                   std::move(addresses->second));
}

} // namespace vantorel::core::detail
