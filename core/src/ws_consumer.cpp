#include <larkspire/common/redact.hpp>
#include <vantorel/core/ws_consumer.hpp>
#include <vantorel/core/ws_message.hpp>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <utility>
#include <vector>

// A plain WebSocket connection reads through a buffer of its own: Beast reads at most 1536
// bytes per call, which under a flood of alert messages is one system call and one reactor
// operation per message; the buffer takes everything the socket holds at once, and hands
// bytes it already holds over at once (see async_read_some). Writes go straight through.
//
// Both this and ImmediateExecutor below save the runtime a trip through its scheduler per
// message: each trip polls the reactor (an epoll_wait) before the next batch of handlers. Under
// a flood of messages they more than double the rate (bench/run_ws_bench.sh, median of three
// runs, as a ratio to Node's parse-only client in the same run: 1.31 with both, 0.58 without).
class BufferedTcpStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    BufferedTcpStream(const executor_type& ex, std::size_t capacity) : next_(ex), storage_(capacity) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (begin_ != end_ && inline_depth_ < MAX_INLINE_DEPTH) {
                    // Bytes already here: handed over inside the call. The WebSocket layer
                    // reads a message frame by frame and calls again from its completion, so
                    // the nesting is bounded: a message of many small frames must not nest
                    // without end. Nothing is outstanding, so no work is tracked.
                    ++inline_depth_;
                    const std::size_t n = take(into);
                    std::move(handler)(boost::system::error_code{}, n);
                    --inline_depth_;
                    return;
                }
                read_or_post(into, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return next_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    // Fills the buffer from the socket and hands over from it, or, with bytes already here but
    // the nesting at its bound, hands them over from a post.
    template <class MutableBuffers, class Handler> void read_or_post(const MutableBuffers& buffers, Handler&& handler) {
        enum class Step { start, filled, ready };
        boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            [this, buffers, step = Step::start](auto& self, boost::system::error_code ec = {},
                                                std::size_t n = 0) mutable {
                switch (step) {
                case Step::start:
                    if (begin_ == end_) {
                        step = Step::filled;
                        next_.async_read_some(boost::asio::buffer(storage_), std::move(self));
                    } else {
                        step = Step::ready;
                        boost::asio::post(boost::asio::append(std::move(self), ec, n));
                    }
                    return;
                case Step::filled:
                    begin_ = 0;
                    end_ = n;
                    if (n == 0) {
                        self.complete(ec, 0);
                        return;
                    }
                    break;
                case Step::ready:
                    break;
                }
                self.complete({}, take(buffers));
            },
            handler, next_);
    }

    template <class MutableBuffers> std::size_t take(const MutableBuffers& buffers) {
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(storage_.data() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    static constexpr int MAX_INLINE_DEPTH = 8;
    static thread_local int inline_depth_;

    next_layer_type next_;
    std::vector<char> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

thread_local int BufferedTcpStream::inline_depth_ = 0;

namespace boost::beast {
// Closing a WebSocket on the buffered stream is closing the TCP stream under it. Found by
// argument-dependent lookup through the TCP stream type.
inline void teardown(role_type role, BufferedTcpStream& stream, error_code& ec) {
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(role_type role, BufferedTcpStream& stream, TeardownHandler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
} // namespace boost::beast

namespace vantorel::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t PLAIN_READ_BUFFER = 64 * 1024;

constexpr std::string_view TEXT_PONG = R"({"type":"Pong"})";
constexpr int KEEPALIVE_IDLE_S = 30;
constexpr int KEEPALIVE_INTERVAL_S = 10;

// One outstanding I/O operation whose completion is kept aside, so that waiting for it can give
// way to shutdown without cancelling it: a cancelled socket read would lose its data, and a
// cancelled WebSocket read leaves the stream unable to send a close frame. The operation's
// handler keeps the shared state (and `keep`, an object the operation needs) alive, so an
// operation may also be abandoned. Every handler completes on the runtime's one thread (the
// resolver's too, through its executor), so the result needs no lock.
template <class T> class Pending {
public:
    explicit Pending(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

    // The handler of the next operation; one may start once the previous one has completed and
    // its result was taken, so that one Pending serves a whole series of reads.
    auto handler(std::shared_ptr<void> keep = nullptr) {
        return [state = state_, keep = std::move(keep)](error_code ec, T value = T{}) {
            state->result.emplace(ec, std::move(value));
            state->bell.ring();
        };
    }

    // The completion, or nothing when shutdown was requested first (the operation then is
    // still outstanding). The shutdown flag rings the same bell, so this is one wait, not a
    // race between two.
    asio::awaitable<std::optional<std::pair<error_code, T>>> wait(ShutdownReader& shutdown) {
        if (!state_->watching_shutdown) {
            shutdown.also_ring(std::shared_ptr<Doorbell>(state_, &state_->bell));
            state_->watching_shutdown = true;
        }
        for (;;) {
            if (auto done = take())
                co_return done;
            if (shutdown.requested())
                co_return std::nullopt;
            co_await state_->bell.wait_quietly();
        }
    }

    // The completion, or nothing when `limit` passed first.
    asio::awaitable<std::optional<std::pair<error_code, T>>> wait_for(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto done = take())
                co_return done;
            const bool rung = co_await state_->bell.wait_until(deadline);
            if (!rung && std::chrono::steady_clock::now() >= deadline)
                co_return take();
        }
    }

private:
    struct State {
        explicit State(asio::any_io_executor executor) : bell(std::move(executor)) {}
        std::optional<std::pair<error_code, T>> result;
        Doorbell bell;
        bool watching_shutdown = false; // touched by the waiting task only
    };

    std::optional<std::pair<error_code, T>> take() {
        auto done = std::move(state_->result);
        state_->result.reset();
        return done;
    }

    std::shared_ptr<State> state_;
};

// Where a URL leads.
struct Target {
    bool tls = false;
    bool host_is_name = false; // a registered name rather than an address literal
    std::string host;          // to resolve and to verify; an IPv6 address without brackets
    std::string port;
    std::string host_header;   // host and the port when the URL names one
    std::string path;          // path and query of the request line
};

boost::system::result<Target, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return fmt::format("URL error: {}", parsed.error().message());
    const boost::urls::url_view u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::wss)
        t.tls = true;
    else if (u.scheme_id() != boost::urls::scheme::ws)
        return fmt::format("URL error: unsupported scheme `{}`, expected ws or wss", std::string_view(u.scheme()));
    if (!u.has_authority() || u.encoded_host().empty())
        return std::string("URL error: the URL has no host");
    t.host_is_name = u.host_type() == boost::urls::host_type::name;
    t.host = u.host_address();
    t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_path());
    if (t.path.empty())
        t.path = "/";
    if (u.has_query())
        t.path += "?" + std::string(u.encoded_query());
    return t;
}

std::string render_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none)
        return "no status code";
    return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(reason.code),
                       std::string_view(reason.reason.data(), reason.reason.size()));
}

// The executor of a WebSocket read's handler. Beast posts the completion of a read that needed
// no I/O (the next message was already in its buffer); here such a completion runs at once,
// with the nesting bounded (past the bound it is posted after all). Everything else goes to
// the runtime's executor as before. The runtime has one thread, so "at once" is always on it.
class ImmediateExecutor {
public:
    using Inner = asio::any_io_executor;
    explicit ImmediateExecutor(Inner inner, bool never_blocking = false) noexcept
        : inner_(std::move(inner)), never_blocking_(never_blocking) {}
    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_blocking_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                               : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    ImmediateExecutor require(asio::execution::blocking_t::never_t) const noexcept {
        return ImmediateExecutor(inner_, true);
    }
    ImmediateExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
        return ImmediateExecutor(inner_, false);
    }
    template <class F> void execute(F&& f) const {
        if (!never_blocking_) {
            inner_.execute(std::forward<F>(f));
            return;
        }
        if (depth_ < MAX_DEPTH) {
            struct Nested {
                Nested() { ++depth_; }
                ~Nested() { --depth_; }
                Nested(const Nested&) = delete;
                Nested& operator=(const Nested&) = delete;
            } nested;
            std::decay_t<F> run(std::forward<F>(f));
            std::move(run)();
            return;
        }
        asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    }
    friend bool operator==(const ImmediateExecutor& a, const ImmediateExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.never_blocking_ == b.never_blocking_;
    }
    friend bool operator!=(const ImmediateExecutor& a, const ImmediateExecutor& b) noexcept { return !(a == b); }

private:
    static constexpr int MAX_DEPTH = 8;
    static thread_local int depth_;
    Inner inner_;
    bool never_blocking_;
};

thread_local int ImmediateExecutor::depth_ = 0;

// What one connection owns. Shared with the handlers of its outstanding operations, so that an
// operation left outstanding at shutdown (a read parked in Beast, a TLS read in the reactor)
// never outlives the stream, its buffer or its TLS context.
struct PlainConnection {
    explicit PlainConnection(const asio::any_io_executor& ex) : ws(ex, PLAIN_READ_BUFFER) {}
    beast::flat_buffer buffer;
    websocket::stream<BufferedTcpStream> ws;
};

struct TlsConnection {
    explicit TlsConnection(const asio::any_io_executor& ex) : context(ssl::context::tls_client), ws(ex, context) {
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
    Session(const std::string& url, WebSocketConsumer::Timing timing, AlertSender& alerts, ShutdownReader& shutdown,
            Journal* journal)
        : url_(url), timing_(timing), alerts_(alerts), shutdown_(shutdown), journal_(journal) {}

    template <class Conn>
    asio::awaitable<Outcome> run(std::shared_ptr<Conn> conn, Target target, tcp::resolver::results_type addresses);

private:
    Outcome failure(std::string text) const { return ErrorChain(mask_url_query(std::move(text), url_)); }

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
};

template <class Conn>
asio::awaitable<Outcome> Session::run(std::shared_ptr<Conn> conn, Target target, tcp::resolver::results_type addresses) {
    const auto ex = co_await asio::this_coro::executor;
    auto& ws = conn->ws;
    auto& tcp_layer = beast::get_lowest_layer(ws);

    Pending<tcp::endpoint> connected(ex);
    tcp_layer.async_connect(addresses, connected.handler(conn));
    auto connect = co_await connected.wait(shutdown_);
    if (!connect)
        co_return abandon(*conn);
    if (connect->first)
        co_return failure(fmt::format("IO error: {}", connect->first.message()));

    if constexpr (std::is_same_v<Conn, TlsConnection>) {
        if (conn->verify_paths_error)
            co_return failure(fmt::format("TLS error: {}", conn->verify_paths_error.message()));
        auto& tls = ws.next_layer();
        if (target.host_is_name && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
            error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            co_return failure(fmt::format("TLS error: {}", ec.message()));
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(target.host));
        Pending<std::monostate> handshake(ex);
        tls.async_handshake(ssl::stream_base::client, handshake.handler(conn));
        auto shaken = co_await handshake.wait(shutdown_);
        if (!shaken)
            co_return abandon(*conn);
        if (shaken->first)
            co_return failure(fmt::format("TLS error: {}", shaken->first.message()));
    }

    // The standard opening handshake and nothing more: no User-Agent, subprotocol or extension.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(http::field::user_agent);
    }));
    websocket::response_type response;
    Pending<std::monostate> upgraded(ex);
    ws.async_handshake(response, target.host_header, target.path, upgraded.handler(conn));
    auto upgrade = co_await upgraded.wait(shutdown_);
    if (!upgrade)
        co_return abandon(*conn);
    if (upgrade->first) {
        if (upgrade->first == websocket::error::upgrade_declined)
            co_return failure(fmt::format("HTTP error: {} {}", response.result_int(),
                                          std::string_view(http::obsolete_reason(response.result()))));
        co_return failure(fmt::format("WebSocket handshake error: {}", upgrade->first.message()));
    }

    const bool keepalive = WebSocketConsumer::set_tcp_keepalive(tcp_layer.socket());
    spdlog::info("WebSocket connected (status: {}, TCP keepalive: {})",
                 fmt::format("{} {}", response.result_int(), std::string_view(http::obsolete_reason(response.result()))),
                 keepalive ? "enabled" : "unavailable");
    alerts_.send(AlertEvent{AlertEvent::Connected{}});
    co_return co_await consume(conn);
}

template <class Conn> asio::awaitable<Outcome> Session::consume(std::shared_ptr<Conn> conn) {
    const auto ex = co_await asio::this_coro::executor;
    auto& ws = conn->ws;
    // Beast answers a ping frame itself, inside the read, with a pong carrying the same payload,
    // written before the read goes on: exactly one answer per ping.
    ws.control_callback([](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping)
            spdlog::info("Received WS ping, sending WS pong");
        else if (kind == websocket::frame_type::pong)
            spdlog::debug("Received WebSocket pong");
    });
    auto& buffer = conn->buffer;
    Pending<std::size_t> read(ex);
    for (;;) {
        buffer.clear();
        ws.async_read(buffer, asio::bind_executor(ImmediateExecutor(ex), read.handler(conn)));
        auto got = co_await read.wait(shutdown_);
        if (!got)
            co_return co_await close_on_shutdown(conn);
        const error_code ec = got->first;
        if (ec == websocket::error::closed) {
            spdlog::info("Alert WS: received Close frame from server: {}", render_close(ws.reason()));
            co_return failure("Connection closed by server");
        }
        // A TLS peer that drops the TCP connection without close_notify ends the stream just
        // as a plain peer does; OpenSSL calls that a truncation.
        if (ec == asio::error::eof || ec == http::error::end_of_stream ||
            ec == asio::ssl::error::stream_truncated)
            co_return failure("WebSocket stream ended");
        if (ec)
            co_return failure(fmt::format("WebSocket receive error: {}", ec.message()));
        if (!ws.got_text()) {
            spdlog::debug("Received binary message (ignored)");
            continue;
        }

        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto message = ServerMessage::from_json(text);
        if (!message) {
            spdlog::warn("Failed to parse WebSocket message: {} - {}", message.error().message, text);
            continue;
        }
        if (journal_ && (std::holds_alternative<ServerMessage::Alert>(message->value) ||
                         std::holds_alternative<ServerMessage::News>(message->value)))
            journal_->record(JournalSource::WebSocket, text);
        if (auto* alert = std::get_if<ServerMessage::Alert>(&message->value)) {
            alerts_.send(AlertEvent::of<AlertEvent::Row>(std::move(alert->row), std::string(text)));
        } else if (auto* news = std::get_if<ServerMessage::News>(&message->value)) {
            spdlog::debug("Received NewsContext for {}", news->context.symbol);
            alerts_.send(AlertEvent{AlertEvent::News{std::move(news->context)}});
        } else if (auto* status = std::get_if<ServerMessage::Status>(&message->value)) {
            spdlog::debug("Received status: connected={}", status->connected);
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

template <class Conn> asio::awaitable<Outcome> Session::close_on_shutdown(std::shared_ptr<Conn> conn) {
    auto& ws = conn->ws;
    spdlog::info("Shutdown signal received, closing WebSocket");
    // A close frame without code or reason. Beast's close then waits for the server's close
    // frame, which the outstanding read takes; in Beast 1.81 that read and the close wait for
    // each other once it arrives. So the server's answer is taken from the control callback, and
    // a server that does not answer gets the grace period. Then the socket is closed; operations
    // still outstanding hold the connection until they end.
    const auto ex = co_await asio::this_coro::executor;
    Pending<std::monostate> done(ex);
    ws.control_callback([answered = done.handler()](websocket::frame_type kind, beast::string_view) mutable {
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

// Resolves the host, then connects and consumes on the stream kind of the URL's scheme. The
// caller awaits it, so the references outlive it.
asio::awaitable<Outcome> connect_session(std::string url, WebSocketConsumer::Timing timing, AlertSender& alerts,
                                         ShutdownReader& shutdown, Journal* journal, Target target) {
    const auto ex = co_await asio::this_coro::executor;
    Session session(url, timing, alerts, shutdown, journal);

    // The resolver runs the lookup on a thread of its own and cannot be cancelled: on
    // shutdown the lookup is abandoned, and its handler keeps the resolver alive.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    Pending<tcp::resolver::results_type> resolved(ex);
    resolver->async_resolve(target.host, target.port, resolved.handler(resolver));
    auto addresses = co_await resolved.wait(shutdown);
    if (!addresses)
        co_return Outcome{};
    if (addresses->first)
        co_return ErrorChain(mask_url_query(fmt::format("IO error: {}", addresses->first.message()), url));

    if (!target.tls)
        co_return co_await session.run(std::make_shared<PlainConnection>(ex), std::move(target),
                                       std::move(addresses->second));
    co_return co_await session.run(std::make_shared<TlsConnection>(ex), std::move(target),
                                   std::move(addresses->second));
}

} // namespace

std::string mask_url_query(std::string text, const std::string& url) {
    const auto mark = url.find('?');
    if (mark == std::string::npos || mark + 1 == url.size())
        return text;
    const std::string query = url.substr(mark + 1);
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at + 3))
        text.replace(at, query.size(), "***");
    return text;
}

WebSocketConsumer::WebSocketConsumer(std::string url) : url_(std::move(url)) {}

bool WebSocketConsumer::set_tcp_keepalive(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec)
        return false;
    const int fd = socket.native_handle();
    const int idle = KEEPALIVE_IDLE_S;
    const int interval = KEEPALIVE_INTERVAL_S;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

asio::awaitable<Outcome> WebSocketConsumer::run(AlertSender alerts, ShutdownReader shutdown) {
    ReconnectFsm fsm({"Shutdown requested, stopping WebSocket consumer", "Reconnecting to WebSocket...",
                      "WebSocket error: "});
    // A session ends without error only when shutdown ended it.
    const ReconnectActions actions{[&]() -> asio::awaitable<SessionEnd> {
        auto outcome = co_await connect_and_consume(alerts, shutdown);
        if (outcome)
            co_return SessionEnd{ReconnectFsm::Result::Shutdown, {}};
        co_return SessionEnd{ReconnectFsm::Result::Failed, outcome.error().message()};
    }, {}};
    co_await run_reconnecting(std::move(fsm), actions, alerts, shutdown, timing_.reconnect_delay);
    co_return Outcome{};
}

asio::awaitable<Outcome> WebSocketConsumer::connect_and_consume(AlertSender& alerts, ShutdownReader& shutdown) {
    spdlog::info("Connecting to WebSocket: {}", larkspire::common::mask_url_without_query(url_));
    auto target = parse_target(url_);
    if (!target)
        co_return ErrorChain(mask_url_query(std::move(target.error()), url_));

    co_return co_await connect_session(url_, timing_, alerts, shutdown, journal_.get(), std::move(*target));
}

} // namespace vantorel::core
