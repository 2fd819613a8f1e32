#include "amqp_connection.hpp"

#include "rabbitmq_c.hpp"

#include <larkspire/common/redact.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace larkspire::common::detail {

namespace asio = boost::asio;

void throw_exception_from_error(const AmqpError& e, const boost::source_location&) {
    throw std::runtime_error(e.text);
}

namespace {

// Heartbeat interval offered to the broker: a dead peer is noticed after about twice this.
constexpr int HEARTBEAT_SECONDS = 30;
// Bound on establishing the TCP connection, so that a black-holed address does not keep the
// connecting thread forever.
constexpr long CONNECT_TIMEOUT_SECONDS = 30;
// The client sends a due heartbeat, and notices a missed one, only when it is called; this is
// how often an idle connection calls it.
constexpr auto HEARTBEAT_TICK = std::chrono::seconds(5);
// Frames handled in one turn before other tasks get the thread.
constexpr int FRAMES_PER_TURN = 256;
// How long a released connection waits for the broker to agree to its close.
constexpr auto CLOSE_WAIT = std::chrono::seconds(5);

amqp_bytes_t bytes_of(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

std::string text_of(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

const char* reply_code_name(int code) {
    switch (code) {
    case 200:
        return "REPLY_SUCCESS";
    case 311:
        return "CONTENT_TOO_LARGE";
    case 312:
        return "NO_ROUTE";
    case 313:
        return "NO_CONSUMERS";
    case 320:
        return "CONNECTION_FORCED";
    case 402:
        return "INVALID_PATH";
    case 403:
        return "ACCESS_REFUSED";
    case 404:
        return "NOT_FOUND";
    case 405:
        return "RESOURCE_LOCKED";
    case 406:
        return "PRECONDITION_FAILED";
    case 501:
        return "FRAME_ERROR";
    case 502:
        return "SYNTAX_ERROR";
    case 503:
        return "COMMAND_INVALID";
    case 504:
        return "CHANNEL_ERROR";
    case 505:
        return "UNEXPECTED_FRAME";
    case 506:
        return "RESOURCE_ERROR";
    case 530:
        return "NOT_ALLOWED";
    case 540:
        return "NOT_IMPLEMENTED";
    case 541:
        return "INTERNAL_ERROR";
    default:
        return "UNKNOWN_REPLY_CODE";
    }
}

// A broker close as text that starts with the reply-code name: RabbitMQ's reply texts already
// do ("NOT_FOUND - no queue ..."); others get the name put in front.
std::string close_text(int code, amqp_bytes_t reply_text) {
    const std::string name = reply_code_name(code);
    std::string text = text_of(reply_text);
    if (text.rfind(name, 0) == 0)
        return text;
    return fmt::format("{} - {}", name, text);
}

template <class T> AmqpResult<T> failure(AmqpError error) {
    return AmqpResult<T>(boost::system::in_place_error, std::move(error));
}

// The client's connection state, destroyed (socket closed) with its owner.
struct StateDeleter {
    void operator()(amqp_connection_state_t s) const { amqp_destroy_connection(s); }
};
using OwnedState = std::unique_ptr<amqp_connection_state_t_, StateDeleter>;

// What the caller of a synchronous method gets from its reply.
struct Reply {
    std::uint32_t message_count = 0;  // queue.declare-ok
    std::uint32_t consumer_count = 0; // queue.declare-ok
};

// One waiting caller's result, completed from the frame reader or the connecting thread. A
// result that comes after the caller gave up stays in the slot and goes with it.
template <class T>
struct Slot : asio::experimental::channel<void(boost::system::error_code, AmqpResult<T>)> {
    using asio::experimental::channel<void(boost::system::error_code, AmqpResult<T>)>::channel;
};

template <class T> std::shared_ptr<Slot<T>> make_slot(const asio::any_io_executor& ex) {
    return std::make_shared<Slot<T>>(ex, 1);
}

// Waits for a slot; cancelled through the caller's slot, throws system_error(operation_aborted).
template <class T> asio::awaitable<AmqpResult<T>> wait_for(std::shared_ptr<Slot<T>> slot) {
    auto [ec, result] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
        throw boost::system::system_error(ec);
    co_return std::move(result);
}

struct PendingReply {
    amqp_method_number_t expected = 0;
    std::shared_ptr<Slot<Reply>> slot;
};

struct ChannelEntry {
    bool open = true;
    // Our channel.close is on its way: everything but its close-ok is dropped until it comes.
    bool closing = false;
    std::shared_ptr<DeliverySink> sink;
    // The callers waiting for replies on this channel, in the order the broker answers.
    std::deque<PendingReply> replies;
    // The delivery being assembled from its method, header and body frames.
    bool receiving = false;
    std::uint64_t delivery_tag = 0;
    std::size_t body_size = 0;
    std::vector<std::byte> body;
    // Why the channel closed, when the broker closed it.
    std::string closed_reason;
};

// A method waiting for room in the socket, and, for a publish, its waiting caller.
struct Outgoing {
    std::function<int(amqp_connection_state_t)> write;
    std::shared_ptr<Slot<std::monostate>> sent;
};

} // namespace

// Why a TCP connection to host:port fails, found by trying once more. The client reports a
// failed connect only as a socket error, leaving errno at the EINPROGRESS of its non-blocking
// connect(); the cause itself ("Connection refused", "No route to host") it keeps to itself.
// Empty when this attempt succeeds or says nothing more.
std::string connect_failure_cause(const char* host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr)
        return {};
    std::string cause;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            found->ai_protocol);
    if (fd >= 0) {
        int error = 0;
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                socklen_t length = sizeof error;
                error = ::poll(&p, 1, 1000) == 1 &&
                                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                            ? error
                            : 0;
            }
        }
        if (error != 0)
            cause = std::strerror(error);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return cause;
}

// Checks an AMQP URL the way connecting reads it. The virtual host it names ("/" for none), or
// the reason it cannot be used.
AmqpResult<std::string> amqp_url_vhost(const std::string& url) {
    std::string buffer = url; // parsed in place; the parts point into it
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int rc = amqp_parse_url(buffer.data(), &info); rc != AMQP_STATUS_OK)
        return AmqpResult<std::string>(boost::system::in_place_error,
                                       fmt::format("invalid AMQP URL '{}': {}",
                                                   mask_url_password(url), amqp_error_string2(rc)));
    // "amqp://host/" parses to an empty virtual host; every deployment of ours means the
    // default one by it.
    if (info.vhost == nullptr || *info.vhost == '\0')
        return AmqpResult<std::string>(boost::system::in_place_value, "/");
    return AmqpResult<std::string>(boost::system::in_place_value, info.vhost);
}

// --- connecting, on a thread of its own ---

namespace {

// A connection being made, shared by its thread and the runtime.
struct Attempt {
    // Guards the fields below, the only state both threads touch: the runtime shuts the socket
    // down when the caller gives up, and the thread hands its result over only while the
    // caller still waits (the runtime may be gone otherwise).
    std::mutex mutex;
    int socket_fd = -1;
    bool abandoned = false;
    asio::any_io_executor executor;
    std::shared_ptr<Slot<OwnedState>> slot;
    // Joined by the hand-over, which the thread posts as its last act but one; an attempt
    // whose hand-over never runs (abandoned, or the runtime gone) lets its thread end alone.
    std::thread thread;

    Attempt() = default;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() {
        if (thread.joinable())
            thread.detach();
    }

    // The caller gave up or its coroutine is gone: the thread ends promptly and keeps its
    // result to itself.
    void abandon() {
        std::lock_guard lock(mutex);
        abandoned = true;
        if (socket_fd >= 0)
            ::shutdown(socket_fd, SHUT_RDWR);
    }
};

std::string login_error(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
        return fmt::format("login failed: {}", amqp_error_string2(reply.library_error));
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return close_text(m->reply_code, m->reply_text);
    }
    return "login failed";
}

// Opens, secures and logs in; the error says why not. Blocks: runs on the attempt's thread.
std::string connect(const std::string& url, amqp_connection_state_t conn, Attempt& attempt) {
    std::string buffer = url; // parsed in place; the parts point into it
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int rc = amqp_parse_url(buffer.data(), &info); rc != AMQP_STATUS_OK)
        return fmt::format("invalid AMQP URL '{}': {}", mask_url_password(url),
                           amqp_error_string2(rc));
    // "amqp://host/" parses to an empty virtual host; every deployment of ours means the
    // default one by it.
    std::string default_vhost = "/";
    if (info.vhost == nullptr || *info.vhost == '\0')
        info.vhost = default_vhost.data();
    amqp_socket_t* socket = nullptr;
    if (info.ssl) {
        socket = amqp_ssl_socket_new(conn);
        if (socket == nullptr)
            return "could not create a TLS socket";
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1)
            return "could not load the system's CA certificates";
    } else {
        socket = amqp_tcp_socket_new(conn);
        if (socket == nullptr)
            return "could not create a TCP socket";
    }
    timeval timeout{CONNECT_TIMEOUT_SECONDS, 0};
    if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &timeout);
        rc != AMQP_STATUS_OK) {
        std::string text = fmt::format("could not open socket to {}:{}: {}", info.host, info.port,
                                       amqp_error_string2(rc));
        if (rc == AMQP_STATUS_SOCKET_ERROR) {
            if (const auto cause = connect_failure_cause(info.host, info.port); !cause.empty())
                text += fmt::format(" ({})", cause);
        }
        return text;
    }
    {
        std::lock_guard lock(attempt.mutex);
        attempt.socket_fd = amqp_socket_get_sockfd(socket);
        if (attempt.abandoned)
            ::shutdown(attempt.socket_fd, SHUT_RDWR);
    }
    // Ask to be told when the broker cancels a consumer (its queue deleted), so that the
    // stream ends instead of going silent.
    amqp_table_entry_t capability;
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = {1, &capability};
    amqp_table_t properties{1, &property};
    const auto reply =
        amqp_login_with_properties(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, HEARTBEAT_SECONDS,
                                   &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return login_error(reply);
    return {};
}

void connect_thread(const std::string& url, const std::shared_ptr<Attempt>& attempt) {
    OwnedState state(amqp_new_connection());
    std::string error = state ? connect(url, state.get(), *attempt) : std::string("out of memory");
    {
        std::lock_guard lock(attempt->mutex);
        attempt->socket_fd = -1;
        if (!attempt->abandoned) {
            AmqpResult<OwnedState> result = error.empty() ? AmqpResult<OwnedState>(std::move(state))
                                                          : failure<OwnedState>(std::move(error));
            asio::post(attempt->executor, [attempt, result = std::move(result)]() mutable {
                if (attempt->thread.joinable())
                    attempt->thread.join(); // it has only its clean-up left
                attempt->slot->try_send(boost::system::error_code{}, std::move(result));
            });
        }
    }
    state.reset(); // unless handed over: closes the socket
    // An amqps connection leaves the TLS library's per-thread state (its random generators,
    // its error queue); free it before the thread ends.
    OPENSSL_thread_stop();
}

// Marks the attempt abandoned when the waiting coroutine ends, however it ends.
struct AbandonOnExit {
    std::shared_ptr<Attempt> attempt;
    ~AbandonOnExit() { attempt->abandon(); }
};

} // namespace

// --- the connection, on the runtime's thread ---

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(const asio::any_io_executor& ex, OwnedState state)
        : conn(std::move(state)), socket(ex), heartbeat(ex), close_wait(ex) {
        channel_max = static_cast<std::uint16_t>(amqp_get_channel_max(conn.get()));
        if (channel_max == 0)
            channel_max = 65535;
    }
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    OwnedState conn;
    // Watches a duplicate of the client's socket, so that either side may close its own.
    asio::posix::stream_descriptor socket;
    asio::steady_timer heartbeat;
    asio::steady_timer close_wait; // a released connection's wait for the broker's close-ok
    bool alive = false;
    bool closing = false; // connection.close sent: nothing new may start
    bool read_armed = false;
    bool write_armed = false;
    bool drain_posted = false;
    std::string dead_reason;
    std::map<std::uint16_t, ChannelEntry> channels;
    std::deque<PendingReply> connection_replies; // connection.close-ok
    std::deque<Outgoing> outbox;                 // methods waiting for room, in order
    std::uint16_t next_channel = 1;
    std::uint16_t channel_max = 0;

    // Starts watching the socket; false when it cannot be watched.
    std::string start() {
        const int fd = ::fcntl(amqp_get_sockfd(conn.get()), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return fmt::format("could not watch the socket: {}", std::strerror(errno));
        boost::system::error_code ec;
        socket.assign(fd, ec);
        if (ec) {
            ::close(fd);
            return fmt::format("could not watch the socket: {}", ec.message());
        }
        alive = true;
        arm_heartbeat();
        // The login may have read more than its own frames.
        drain();
        return {};
    }

    [[nodiscard]] std::string reason() const {
        return dead_reason.empty() ? std::string("connection closed") : dead_reason;
    }

    [[nodiscard]] bool usable() const { return alive && !closing; }

    // The connection is gone: everything on it fails with `text` from now on.
    void lost(const std::string& text, std::uint16_t reply_code = 0) {
        if (!alive)
            return;
        alive = false;
        if (dead_reason.empty())
            dead_reason = text;
        const AmqpError error(text, reply_code);
        auto replies = std::move(connection_replies);
        auto entries = std::move(channels);
        auto waiting = std::move(outbox);
        for (auto& r : replies)
            r.slot->try_send(boost::system::error_code{}, failure<Reply>(error));
        for (auto& [id, entry] : entries) {
            for (auto& r : entry.replies)
                r.slot->try_send(boost::system::error_code{}, failure<Reply>(error));
            if (entry.sink)
                entry.sink->on_error(text);
        }
        for (auto& o : waiting)
            if (o.sent)
                o.sent->try_send(boost::system::error_code{}, failure<std::monostate>(error));
        heartbeat.cancel();
        close_wait.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        conn.reset();
    }

    // --- reading ---

    void arm_read() {
        if (!alive || read_armed)
            return;
        read_armed = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->read_armed = false;
                              if (!ec)
                                  self->drain();
                          });
    }

    void post_drain() {
        if (drain_posted || !alive)
            return;
        drain_posted = true;
        asio::post(socket.get_executor(), [self = shared_from_this()] {
            self->drain_posted = false;
            self->drain();
        });
    }

    // Handles what the socket and the client hold, until a read would wait: only then may the
    // socket's readiness be waited for (bytes already taken off the socket, TLS records
    // included, are invisible to it). A long burst yields to other tasks now and then.
    void drain() {
        for (int i = 0; i < FRAMES_PER_TURN; ++i) {
            if (!alive)
                return;
            amqp_frame_t frame;
            timeval now{0, 0};
            const int rc = amqp_simple_wait_frame_noblock(conn.get(), &frame, &now);
            if (rc == AMQP_STATUS_TIMEOUT) {
                if (amqp_frames_enqueued(conn.get()) || amqp_data_in_buffer(conn.get()))
                    continue;
                amqp_maybe_release_buffers(conn.get());
                arm_read();
                return;
            }
            if (rc != AMQP_STATUS_OK) {
                lost(amqp_error_string2(rc));
                return;
            }
            handle_frame(frame);
        }
        post_drain();
    }

    // Lets the client send a due heartbeat and notice a missed one.
    void arm_heartbeat() {
        heartbeat.expires_after(HEARTBEAT_TICK);
        heartbeat.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->alive)
                return;
            amqp_frame_t frame;
            timeval tick{0,
                         1}; // not zero: with no time to wait the client skips its heartbeat check
            const int rc = amqp_simple_wait_frame_noblock(self->conn.get(), &frame, &tick);
            if (rc == AMQP_STATUS_OK) {
                self->handle_frame(frame);
                self->post_drain();
            } else if (rc != AMQP_STATUS_TIMEOUT) {
                self->lost(amqp_error_string2(rc));
                return;
            }
            self->arm_heartbeat();
        });
    }

    void handle_frame(const amqp_frame_t& frame) {
        const std::uint16_t id = frame.channel;
        switch (frame.frame_type) {
        case AMQP_FRAME_METHOD:
            return handle_method(id, frame.payload.method);
        case AMQP_FRAME_HEADER: {
            auto it = channels.find(id);
            if (it == channels.end() || !it->second.receiving)
                return;
            it->second.body_size = static_cast<std::size_t>(frame.payload.properties.body_size);
            it->second.body.reserve(it->second.body_size);
            if (it->second.body_size == 0)
                finish_delivery(it->second);
            return;
        }
        case AMQP_FRAME_BODY: {
            auto it = channels.find(id);
            if (it == channels.end() || !it->second.receiving)
                return;
            const auto& fragment = frame.payload.body_fragment;
            const auto* p = static_cast<const std::byte*>(fragment.bytes);
            it->second.body.insert(it->second.body.end(), p, p + fragment.len);
            if (it->second.body.size() >= it->second.body_size)
                finish_delivery(it->second);
            return;
        }
        default:
            return; // heartbeats need no answer: any traffic counts
        }
    }

    void handle_method(std::uint16_t id, const amqp_method_t& method) {
        if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
            std::string text = close_text(m->reply_code, m->reply_text);
            amqp_connection_close_ok_t ok{0};
            amqp_send_method(conn.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            lost(text, m->reply_code);
            return;
        }
        if (method.id == AMQP_CONNECTION_CLOSE_OK_METHOD) {
            auto replies = std::move(connection_replies);
            lost("connection closed");
            for (auto& r : replies)
                r.slot->try_send(boost::system::error_code{}, AmqpResult<Reply>(Reply{}));
            return;
        }
        auto it = channels.find(id);
        if (it == channels.end())
            return;
        auto& entry = it->second;
        if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
            // Read before the answer goes out: a failed write frees the frame with the connection.
            const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
            const std::string text = close_text(m->reply_code, m->reply_text);
            const std::uint16_t code = m->reply_code;
            channel_closed(id, text, code);
            amqp_channel_close_ok_t ok{0};
            send([id, ok](amqp_connection_state_t c) mutable {
                return amqp_send_method(c, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            });
            return;
        }
        if (entry.closing) {
            if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD)
                channels.erase(it);
            return;
        }
        if (method.id == AMQP_BASIC_DELIVER_METHOD) {
            const auto* d = static_cast<const amqp_basic_deliver_t*>(method.decoded);
            entry.receiving = true;
            entry.delivery_tag = d->delivery_tag;
            entry.body_size = 0;
            entry.body.clear();
            return;
        }
        if (method.id == AMQP_BASIC_CANCEL_METHOD) {
            if (auto sink = std::move(entry.sink))
                sink->on_end();
            return;
        }
        if (entry.replies.empty() || entry.replies.front().expected != method.id)
            return;
        Reply reply;
        if (method.id == AMQP_QUEUE_DECLARE_OK_METHOD) {
            const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(method.decoded);
            reply = {ok->message_count, ok->consumer_count};
        }
        auto slot = std::move(entry.replies.front().slot);
        entry.replies.pop_front();
        slot->try_send(boost::system::error_code{}, AmqpResult<Reply>(reply));
    }

    void channel_closed(std::uint16_t id, const std::string& text, std::uint16_t reply_code) {
        auto it = channels.find(id);
        if (it == channels.end())
            return;
        auto& entry = it->second;
        if (entry.closing) {
            channels.erase(it); // the broker's close crossed ours; nobody waits for this one
            return;
        }
        entry.open = false;
        entry.closed_reason = text;
        auto replies = std::move(entry.replies);
        auto sink = std::move(entry.sink);
        const AmqpError error(text, reply_code);
        for (auto& r : replies)
            r.slot->try_send(boost::system::error_code{}, failure<Reply>(error));
        if (sink)
            sink->on_error(text);
    }

    void finish_delivery(ChannelEntry& entry) {
        entry.receiving = false;
        if (entry.sink && entry.open)
            entry.sink->on_delivery(entry.delivery_tag, std::move(entry.body));
        entry.body = {};
    }

    // --- writing ---

    // Whether a method can be written now without waiting: a small frame always fits once
    // poll() reports the socket writable (or failed, which the write then reports).
    [[nodiscard]] bool has_room() const {
        pollfd out{amqp_get_sockfd(conn.get()), POLLOUT, 0};
        return ::poll(&out, 1, 0) == 1;
    }

    // After a write the client may hold frames: it reads them off the socket when the socket
    // takes only part of one (to answer heartbeats meanwhile), and those would wait for the next
    // readiness.
    // Writes one method and tells its waiting publisher, if any, how it went.
    template <class Write>
    void write_now(Write& write, const std::shared_ptr<Slot<std::monostate>>& sent) {
        const int rc = write(conn.get());
        if (rc != AMQP_STATUS_OK)
            lost(amqp_error_string2(rc));
        else if (amqp_frames_enqueued(conn.get()) || amqp_data_in_buffer(conn.get()))
            post_drain();
        if (sent)
            sent->try_send(boost::system::error_code{},
                           rc == AMQP_STATUS_OK ? AmqpResult<std::monostate>(std::monostate{})
                                                : failure<std::monostate>(reason()));
    }

    // Writes a method now when that cannot block, else queues it behind the others. The
    // outcome of a queued one reaches its channel's users as a lost connection if it fails.
    template <class Write>
    void send(Write&& write, std::shared_ptr<Slot<std::monostate>> sent = nullptr) {
        if (!alive) {
            if (sent)
                sent->try_send(boost::system::error_code{}, failure<std::monostate>(reason()));
            return;
        }
        if (outbox.empty() && has_room()) {
            write_now(write, sent);
            return;
        }
        outbox.push_back({std::forward<Write>(write), std::move(sent)});
        arm_write();
    }

    void arm_write() {
        if (!alive || write_armed)
            return;
        write_armed = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->write_armed = false;
                              if (!ec)
                                  self->flush();
                          });
    }

    void flush() {
        while (alive && !outbox.empty()) {
            if (!has_room()) {
                arm_write();
                return;
            }
            Outgoing next = std::move(outbox.front());
            outbox.pop_front();
            write_now(next.write, next.sent);
        }
    }

    // --- synchronous methods ---

    // Why channel `id` cannot be used, or nothing when it can.
    [[nodiscard]] std::optional<std::string> unusable(std::uint16_t id) const {
        if (!usable())
            return reason();
        auto it = channels.find(id);
        if (it == channels.end() || it->second.closing)
            return std::string("channel is closed");
        if (!it->second.open)
            return it->second.closed_reason.empty()
                       ? std::string("channel is closed")
                       : fmt::format("channel is closed: {}", it->second.closed_reason);
        return std::nullopt;
    }

    // Sends a method on channel `id` and waits for the reply `expected` (or the close that
    // refuses it).
    template <class Write>
    asio::awaitable<AmqpResult<Reply>>
    call(std::uint16_t id, amqp_method_number_t expected, Write write) {
        if (auto why = unusable(id))
            co_return failure<Reply>(*why);
        auto slot = make_slot<Reply>(socket.get_executor());
        channels[id].replies.push_back({expected, slot});
        send(std::move(write));
        co_return co_await wait_for(std::move(slot));
    }

    // A fresh channel number, its entry made. Numbers go round instead of reusing the lowest
    // free one, so that frames of a just-closed channel never reach its successor.
    std::optional<std::uint16_t> new_channel() {
        for (std::uint32_t tries = 0; tries < channel_max; ++tries) {
            const std::uint16_t id = next_channel;
            next_channel = next_channel >= channel_max ? 1 : next_channel + 1;
            if (channels.count(id))
                continue;
            channels[id];
            return id;
        }
        return std::nullopt;
    }

    // The handle of channel `id` is gone: closes it on the broker.
    void release_channel(std::uint16_t id) {
        auto it = channels.find(id);
        if (it == channels.end())
            return;
        if (!it->second.open || !usable()) {
            channels.erase(it);
            return;
        }
        it->second.closing = true;
        it->second.sink.reset();
        it->second.replies.clear(); // their callers are gone with the handle
        send([id](amqp_connection_state_t c) {
            amqp_channel_close_t close{};
            close.reply_code = AMQP_REPLY_SUCCESS;
            close.reply_text = amqp_empty_bytes;
            return amqp_send_method(c, id, AMQP_CHANNEL_CLOSE_METHOD, &close);
        });
    }

    // Sends connection.close behind everything queued; the slot gets the broker's close-ok.
    std::shared_ptr<Slot<Reply>> begin_close() {
        auto slot = make_slot<Reply>(socket.get_executor());
        if (!usable()) {
            slot->try_send(boost::system::error_code{}, failure<Reply>(reason()));
            return slot;
        }
        closing = true;
        connection_replies.push_back({AMQP_CONNECTION_CLOSE_OK_METHOD, slot});
        send([](amqp_connection_state_t c) {
            amqp_connection_close_t close{};
            close.reply_code = AMQP_REPLY_SUCCESS;
            close.reply_text = amqp_empty_bytes;
            return amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_METHOD, &close);
        });
        return slot;
    }
};

// --- AmqpConnection ---

asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>> AmqpConnection::open(std::string url) {
    using Value = AmqpResult<std::shared_ptr<AmqpConnection>>;
    const auto ex = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>();
    attempt->executor = ex;
    attempt->slot = make_slot<OwnedState>(ex);
    const AbandonOnExit guard{attempt};
    // The hand-over cannot run before this coroutine suspends, so the thread is in place by then.
    attempt->thread = std::thread([url, attempt] { connect_thread(url, attempt); });
    auto opened = co_await wait_for(attempt->slot);
    if (!opened)
        co_return Value(boost::system::in_place_error, std::move(opened.error()));
    auto core = std::make_shared<ConnectionCore>(ex, std::move(*opened));
    if (auto error = core->start(); !error.empty())
        co_return Value(boost::system::in_place_error, std::move(error));
    co_return std::make_shared<AmqpConnection>(std::move(core));
}

AmqpConnection::AmqpConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

AmqpConnection::~AmqpConnection() {
    if (!core_->usable())
        return;
    // The broker is told; the core lives on in its reader until the broker agrees or the wait
    // runs out.
    core_->begin_close();
    core_->close_wait.expires_after(CLOSE_WAIT);
    core_->close_wait.async_wait(
        [weak = std::weak_ptr<ConnectionCore>(core_)](boost::system::error_code ec) {
            if (auto core = weak.lock(); core && !ec)
                core->lost("connection closed");
        });
}

bool AmqpConnection::is_connected() const { return core_->usable(); }

void AmqpConnection::shut_down() {
    if (core_->alive)
        ::shutdown(amqp_get_sockfd(core_->conn.get()), SHUT_RDWR);
    core_->lost("connection shut down");
}

asio::awaitable<AmqpResult<void>> AmqpConnection::close() {
    auto slot = core_->begin_close();
    auto closed = co_await wait_for(std::move(slot));
    if (!closed && closed.error().text != "connection closed")
        co_return failure<void>(std::move(closed).error());
    co_return AmqpResult<void>();
}

asio::awaitable<AmqpResult<std::shared_ptr<AmqpChannel>>> AmqpConnection::open_channel() {
    using Value = AmqpResult<std::shared_ptr<AmqpChannel>>;
    if (!core_->usable())
        co_return Value(boost::system::in_place_error, core_->reason());
    const auto id = core_->new_channel();
    if (!id)
        co_return Value(boost::system::in_place_error, std::string("no free channel number"));
    // The handle exists before the broker answers: a caller that gives up meanwhile drops it,
    // and dropping it closes the channel.
    auto channel = std::make_shared<AmqpChannel>(shared_from_this(), *id);
    auto write = [id = *id](amqp_connection_state_t c) {
        amqp_channel_open_t open{amqp_empty_bytes};
        return amqp_send_method(c, id, AMQP_CHANNEL_OPEN_METHOD, &open);
    };
    auto opened = co_await core_->call(*id, AMQP_CHANNEL_OPEN_OK_METHOD, std::move(write));
    if (!opened)
        co_return Value(boost::system::in_place_error, std::move(opened.error()));
    co_return channel;
}

// --- AmqpChannel ---

namespace {

// A field table in the client's form, valid while this object lives.
class WireTable {
  public:
    explicit WireTable(const FieldTable& table) {
        entries_.reserve(table.size());
        for (const auto& [key, value] : table) {
            amqp_table_entry_t e;
            e.key = bytes_of(key);
            if (const auto* s = std::get_if<std::string>(&value)) {
                e.value.kind = AMQP_FIELD_KIND_UTF8; // long string
                e.value.value.bytes = bytes_of(*s);
            } else {
                e.value.kind = AMQP_FIELD_KIND_I64;
                e.value.value.i64 = std::get<std::int64_t>(value);
            }
            entries_.push_back(e);
        }
    }
    amqp_table_t get() {
        return {static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
    }

  private:
    std::vector<amqp_table_entry_t> entries_;
};

AmqpResult<void> done(AmqpResult<Reply> reply) {
    if (!reply)
        return failure<void>(std::move(reply).error());
    return {};
}

} // namespace

AmqpChannel::AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::uint16_t id)
    : connection_(std::move(connection)), core_(connection_->core_), id_(id) {}

AmqpChannel::~AmqpChannel() { core_->release_channel(id_); }

bool AmqpChannel::is_connected() const { return !core_->unusable(id_); }

asio::awaitable<AmqpResult<void>>
AmqpChannel::exchange_declare(std::string exchange, std::string type, bool durable) {
    auto write = [id = id_, exchange = std::move(exchange), type = std::move(type),
                  durable](amqp_connection_state_t c) {
        amqp_exchange_declare_t m{};
        m.exchange = bytes_of(exchange);
        m.type = bytes_of(type);
        m.durable = durable ? 1 : 0;
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_EXCHANGE_DECLARE_METHOD, &m);
    };
    co_return done(co_await core_->call(id_, AMQP_EXCHANGE_DECLARE_OK_METHOD, std::move(write)));
}

asio::awaitable<AmqpResult<QueueDeclareOk>>
AmqpChannel::queue_declare(std::string queue, QueueFlags flags, FieldTable arguments) {
    auto write = [id = id_, queue = std::move(queue), flags,
                  arguments = std::move(arguments)](amqp_connection_state_t c) {
        WireTable table(arguments);
        amqp_queue_declare_t m{};
        m.queue = bytes_of(queue);
        m.passive = flags.passive ? 1 : 0;
        m.durable = flags.durable ? 1 : 0;
        m.exclusive = flags.exclusive ? 1 : 0;
        m.arguments = table.get();
        return amqp_send_method(c, id, AMQP_QUEUE_DECLARE_METHOD, &m);
    };
    auto reply = co_await core_->call(id_, AMQP_QUEUE_DECLARE_OK_METHOD, std::move(write));
    if (!reply)
        co_return failure<QueueDeclareOk>(std::move(reply).error());
    co_return QueueDeclareOk{reply->message_count, reply->consumer_count};
}

asio::awaitable<AmqpResult<void>> AmqpChannel::exchange_delete(std::string exchange) {
    auto write = [id = id_, exchange = std::move(exchange)](amqp_connection_state_t c) {
        amqp_exchange_delete_t m{};
        m.exchange = bytes_of(exchange);
        return amqp_send_method(c, id, AMQP_EXCHANGE_DELETE_METHOD, &m);
    };
    co_return done(co_await core_->call(id_, AMQP_EXCHANGE_DELETE_OK_METHOD, std::move(write)));
}

asio::awaitable<AmqpResult<void>> AmqpChannel::queue_delete(std::string queue) {
    auto write = [id = id_, queue = std::move(queue)](amqp_connection_state_t c) {
        amqp_queue_delete_t m{};
        m.queue = bytes_of(queue);
        return amqp_send_method(c, id, AMQP_QUEUE_DELETE_METHOD, &m);
    };
    co_return done(co_await core_->call(id_, AMQP_QUEUE_DELETE_OK_METHOD, std::move(write)));
}

asio::awaitable<AmqpResult<void>>
AmqpChannel::queue_bind(std::string queue, std::string exchange, std::string routing_key) {
    auto write = [id = id_, queue = std::move(queue), exchange = std::move(exchange),
                  routing_key = std::move(routing_key)](amqp_connection_state_t c) {
        amqp_queue_bind_t m{};
        m.queue = bytes_of(queue);
        m.exchange = bytes_of(exchange);
        m.routing_key = bytes_of(routing_key);
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_QUEUE_BIND_METHOD, &m);
    };
    co_return done(co_await core_->call(id_, AMQP_QUEUE_BIND_OK_METHOD, std::move(write)));
}

asio::awaitable<AmqpResult<void>> AmqpChannel::basic_qos(std::uint16_t prefetch_count) {
    auto write = [id = id_, prefetch_count](amqp_connection_state_t c) {
        amqp_basic_qos_t m{};
        m.prefetch_count = prefetch_count;
        return amqp_send_method(c, id, AMQP_BASIC_QOS_METHOD, &m);
    };
    co_return done(co_await core_->call(id_, AMQP_BASIC_QOS_OK_METHOD, std::move(write)));
}

asio::awaitable<AmqpResult<void>> AmqpChannel::basic_consume(std::string queue,
                                                             std::string consumer_tag,
                                                             bool exclusive,
                                                             std::shared_ptr<DeliverySink> sink) {
    if (auto why = core_->unusable(id_))
        co_return failure<void>(*why);
    // The sink is in place before the method leaves, so that no delivery is dropped.
    core_->channels[id_].sink = sink;
    auto write = [id = id_, queue = std::move(queue), consumer_tag = std::move(consumer_tag),
                  exclusive](amqp_connection_state_t c) {
        amqp_basic_consume_t m{};
        m.queue = bytes_of(queue);
        m.consumer_tag = bytes_of(consumer_tag);
        m.exclusive = exclusive ? 1 : 0;
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_BASIC_CONSUME_METHOD, &m);
    };
    auto started = co_await core_->call(id_, AMQP_BASIC_CONSUME_OK_METHOD, std::move(write));
    if (!started) {
        if (auto it = core_->channels.find(id_);
            it != core_->channels.end() && it->second.sink == sink)
            it->second.sink.reset();
        co_return failure<void>(std::move(started).error());
    }
    co_return AmqpResult<void>();
}

AmqpResult<void> AmqpChannel::basic_ack(std::uint64_t delivery_tag) {
    if (auto why = core_->unusable(id_))
        return failure<void>(*why);
    core_->send([id = id_, delivery_tag](amqp_connection_state_t c) {
        return amqp_basic_ack(c, id, delivery_tag, 0);
    });
    return {};
}

AmqpResult<void> AmqpChannel::basic_nack(std::uint64_t delivery_tag, bool requeue) {
    if (auto why = core_->unusable(id_))
        return failure<void>(*why);
    core_->send([id = id_, delivery_tag, requeue](amqp_connection_state_t c) {
        return amqp_basic_nack(c, id, delivery_tag, 0, requeue ? 1 : 0);
    });
    return {};
}

asio::awaitable<AmqpResult<void>> AmqpChannel::basic_publish(std::string exchange,
                                                             std::string routing_key,
                                                             std::vector<std::byte> body) {
    if (auto why = core_->unusable(id_))
        co_return failure<void>(*why);
    auto sent = make_slot<std::monostate>(core_->socket.get_executor());
    core_->send(
        [id = id_, exchange = std::move(exchange), routing_key = std::move(routing_key),
         body = std::move(body)](amqp_connection_state_t c) {
            amqp_bytes_t payload{body.size(), const_cast<std::byte*>(body.data())};
            return amqp_basic_publish(c, id, bytes_of(exchange), bytes_of(routing_key), 0, 0,
                                      nullptr, payload);
        },
        sent);
    auto r = co_await wait_for(std::move(sent));
    if (!r)
        co_return failure<void>(std::move(r).error());
    co_return AmqpResult<void>();
}

} // namespace larkspire::common::detail
