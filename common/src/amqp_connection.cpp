#include "amqp_connection.hpp"

#include <larkspire/common/detail/foreign_completion.hpp>

#include <larkspire/common/redact.hpp>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace larkspire::common::detail {

void throw_exception_from_error(const AmqpError& e, const boost::source_location&) {
    throw std::runtime_error(e.text);
}

namespace {

// Heartbeat interval offered to the broker: a dead peer is noticed after about twice this.
constexpr int HEARTBEAT_SECONDS = 30;
// Bound on establishing the TCP connection, so that a black-holed address does not keep the
// connection thread forever.
constexpr long CONNECT_TIMEOUT_SECONDS = 30;
// How long the thread sleeps in poll() at most before it services heartbeats.
constexpr int IDLE_POLL_MS = 1000;
// How long a caller may wait for the connection's thread to go to sleep so that it can send an
// ack itself (see ConnectionCore::try_inline).
constexpr std::chrono::microseconds INLINE_WAIT{30};
// Frames handled per turn of the loop before queued requests (acks) get their turn again.
constexpr int FRAMES_PER_TURN = 64;

std::atomic<std::size_t> running_threads{0};

amqp_bytes_t bytes_of(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

std::string text_of(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

const char* reply_code_name(int code) {
    switch (code) {
    case 200: return "REPLY_SUCCESS";
    case 311: return "CONTENT_TOO_LARGE";
    case 312: return "NO_ROUTE";
    case 313: return "NO_CONSUMERS";
    case 320: return "CONNECTION_FORCED";
    case 402: return "INVALID_PATH";
    case 403: return "ACCESS_REFUSED";
    case 404: return "NOT_FOUND";
    case 405: return "RESOURCE_LOCKED";
    case 406: return "PRECONDITION_FAILED";
    case 501: return "FRAME_ERROR";
    case 502: return "SYNTAX_ERROR";
    case 503: return "COMMAND_INVALID";
    case 504: return "CHANNEL_ERROR";
    case 505: return "UNEXPECTED_FRAME";
    case 506: return "RESOURCE_ERROR";
    case 530: return "NOT_ALLOWED";
    case 540: return "NOT_IMPLEMENTED";
    case 541: return "INTERNAL_ERROR";
    default: return "UNKNOWN_REPLY_CODE";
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

struct Request {
    // Runs on the connection's thread; `usable` is false once the connection is gone, and the
    // request must then only report failure.
    std::function<void(ConnectionCore&, bool usable)> run;
};

struct ChannelEntry {
    std::shared_ptr<std::atomic<bool>> open;
    std::shared_ptr<DeliverySink> sink;
    // The delivery being assembled from its method, header and body frames.
    bool receiving = false;
    std::uint64_t delivery_tag = 0;
    std::size_t body_size = 0;
    std::vector<std::byte> body;
    // Why the channel closed, when the broker closed it.
    std::string closed_reason;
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
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        int error = 0;
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                socklen_t length = sizeof error;
                error = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error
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
                                       fmt::format("invalid AMQP URL '{}': {}", mask_url_password(url),
                                                   amqp_error_string2(rc)));
    // "amqp://host/" parses to an empty virtual host; every deployment of ours means the
    // default one by it.
    if (info.vhost == nullptr || *info.vhost == '\0')
        return AmqpResult<std::string>(boost::system::in_place_value, "/");
    return AmqpResult<std::string>(boost::system::in_place_value, info.vhost);
}

struct ConnectionCore {
    ConnectionCore() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;
    ~ConnectionCore() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // --- shared with other threads (guarded by mutex unless atomic) ---
    std::mutex mutex;
    std::deque<Request> requests;
    bool finished = false;     // the thread no longer takes requests
    std::string dead_reason;   // why the connection is gone
    int socket_fd = -1;        // for shut_down() from other threads
    bool shutting_down = false;
    std::atomic<bool> connected{false};
    // The thread is about to sleep (or sleeps) in poll(): only then does a request need the
    // eventfd, which saves two system calls per request under load.
    std::atomic<bool> sleeping{false};
    int wake_fd;

    // Guards the client library's state below. The connection's thread holds it all the time
    // except while it sleeps in poll(); a caller that finds it free meanwhile may send a small
    // method (an ack) itself instead of waking the thread and being woken again for the result.
    std::mutex state_mutex;

    // --- owned by whoever holds state_mutex (normally the connection's thread) ---
    amqp_connection_state_t conn = nullptr;
    bool alive = false;
    bool close_requested = false;
    std::map<std::uint16_t, ChannelEntry> channels;
    std::deque<Request> running; // the batch of requests being run
    std::uint16_t next_channel = 1;
    std::uint16_t channel_max = 0;

    // Queues a request for the thread. Returns false when the thread is gone.
    bool submit(Request r) {
        {
            std::lock_guard lock(mutex);
            if (finished)
                return false;
            requests.push_back(std::move(r));
        }
        if (sleeping.load())
            wake();
        return true;
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    std::string reason() {
        std::lock_guard lock(mutex);
        return dead_reason.empty() ? std::string("connection closed") : dead_reason;
    }

    // --- thread side ---

    std::string connect(const std::string& url) {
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
        conn = amqp_new_connection();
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
            std::string text = fmt::format("could not open socket to {}:{}: {}", info.host,
                                           info.port, amqp_error_string2(rc));
            if (rc == AMQP_STATUS_SOCKET_ERROR) {
                if (const auto cause = connect_failure_cause(info.host, info.port); !cause.empty())
                    text += fmt::format(" ({})", cause);
            }
            return text;
        }
        {
            std::lock_guard lock(mutex);
            socket_fd = amqp_socket_get_sockfd(socket);
            if (shutting_down)
                ::shutdown(socket_fd, SHUT_RDWR);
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
        const auto reply = amqp_login_with_properties(
            conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, HEARTBEAT_SECONDS, &properties,
            AMQP_SASL_METHOD_PLAIN, info.user, info.password);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            return login_error(reply);
        channel_max = static_cast<std::uint16_t>(amqp_get_channel_max(conn));
        if (channel_max == 0)
            channel_max = 65535;
        return {};
    }

    static std::string login_error(const amqp_rpc_reply_t& reply) {
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
            return fmt::format("login failed: {}", amqp_error_string2(reply.library_error));
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
            reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            return close_text(m->reply_code, m->reply_text);
        }
        return "login failed";
    }

    // The connection is gone: everything on it fails with `text` from now on.
    void lost(const std::string& text) {
        if (!alive)
            return;
        alive = false;
        connected = false;
        {
            std::lock_guard lock(mutex);
            if (dead_reason.empty())
                dead_reason = text;
        }
        for (auto& [id, entry] : channels) {
            entry.open->store(false);
            if (entry.sink)
                entry.sink->on_error(text);
        }
        channels.clear();
    }

    void channel_closed(std::uint16_t id, const std::string& text) {
        auto it = channels.find(id);
        if (it == channels.end())
            return;
        it->second.open->store(false);
        it->second.closed_reason = text;
        if (auto sink = std::move(it->second.sink))
            sink->on_error(text);
    }

    // The error of a failed synchronous call on channel `id`, with the broker's reply code when
    // it closed the channel or the connection. A broker close is answered (close-ok) as the
    // protocol requires; a library failure means the connection is lost.
    AmqpError rpc_error(std::uint16_t id) {
        const auto reply = amqp_get_rpc_reply(conn);
        switch (reply.reply_type) {
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
                std::string text = close_text(m->reply_code, m->reply_text);
                amqp_channel_close_ok_t ok{0};
                amqp_send_method(conn, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                channel_closed(id, text);
                return {std::move(text), m->reply_code};
            }
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
                std::string text = close_text(m->reply_code, m->reply_text);
                amqp_connection_close_ok_t ok{0};
                amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                lost(text);
                return {std::move(text), m->reply_code};
            }
            return fmt::format("unexpected broker method 0x{:08x}", reply.reply.id);
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
            std::string text = amqp_error_string2(reply.library_error);
            lost(text);
            return text;
        }
        default:
            return "no reply from the AMQP client";
        }
    }

    // Why channel `id` cannot be used, or nothing when it can.
    std::optional<std::string> unusable(std::uint16_t id) {
        auto it = channels.find(id);
        if (it == channels.end())
            return std::string("channel is closed");
        if (!it->second.open->load())
            return it->second.closed_reason.empty()
                       ? std::string("channel is closed")
                       : fmt::format("channel is closed: {}", it->second.closed_reason);
        return std::nullopt;
    }

    using Opened = std::pair<std::uint16_t, std::shared_ptr<const std::atomic<bool>>>;

    AmqpResult<Opened> open_channel() {
        // Channel numbers go round instead of reusing the lowest free one, so that frames of a
        // just-closed channel still queued in the client never reach its successor.
        for (std::uint32_t tries = 0; tries < channel_max; ++tries) {
            const std::uint16_t id = next_channel;
            next_channel = next_channel >= channel_max ? 1 : next_channel + 1;
            if (channels.count(id))
                continue;
            if (amqp_channel_open(conn, id) == nullptr)
                return AmqpResult<Opened>(boost::system::in_place_error, rpc_error(id));
            auto flag = std::make_shared<std::atomic<bool>>(true);
            channels[id].open = flag;
            return Opened{id, flag};
        }
        return AmqpResult<Opened>(boost::system::in_place_error,
                                  std::string("no free channel number"));
    }

    void close_channel(std::uint16_t id) {
        auto it = channels.find(id);
        if (it == channels.end())
            return;
        const bool open = it->second.open->load();
        it->second.sink.reset();
        it->second.open->store(false);
        if (open && amqp_channel_close(conn, id, AMQP_REPLY_SUCCESS).reply_type !=
                        AMQP_RESPONSE_NORMAL)
            rpc_error(id);
        channels.erase(id);
    }

    void handle_frame(const amqp_frame_t& frame) {
        const std::uint16_t id = frame.channel;
        switch (frame.frame_type) {
        case AMQP_FRAME_METHOD: {
            const auto& method = frame.payload.method;
            if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
                std::string text = close_text(m->reply_code, m->reply_text);
                amqp_connection_close_ok_t ok{0};
                amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                lost(text);
                return;
            }
            auto it = channels.find(id);
            if (it == channels.end())
                return;
            auto& entry = it->second;
            if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
                const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
                std::string text = close_text(m->reply_code, m->reply_text);
                amqp_channel_close_ok_t ok{0};
                amqp_send_method(conn, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                channel_closed(id, text);
            } else if (method.id == AMQP_BASIC_DELIVER_METHOD) {
                const auto* d = static_cast<const amqp_basic_deliver_t*>(method.decoded);
                entry.receiving = true;
                entry.delivery_tag = d->delivery_tag;
                entry.body_size = 0;
                entry.body.clear();
            } else if (method.id == AMQP_BASIC_CANCEL_METHOD) {
                if (auto sink = std::move(entry.sink))
                    sink->on_end();
            }
            return;
        }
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

    void finish_delivery(ChannelEntry& entry) {
        entry.receiving = false;
        if (entry.sink && entry.open->load())
            entry.sink->on_delivery(entry.delivery_tag, std::move(entry.body));
        entry.body = {};
    }

    // Handles the frames that are already read or readable now, at most FRAMES_PER_TURN.
    // `wait` is the time the first read may wait; a non-zero wait lets the client send a due
    // heartbeat and notice a missed one.
    void pump(timeval wait) {
        for (int i = 0; i < FRAMES_PER_TURN && alive; ++i) {
            amqp_frame_t frame;
            const int rc = amqp_simple_wait_frame_noblock(conn, &frame, &wait);
            if (rc == AMQP_STATUS_TIMEOUT)
                return;
            if (rc != AMQP_STATUS_OK) {
                lost(amqp_error_string2(rc));
                return;
            }
            handle_frame(frame);
            // Nothing more buffered: poll() says when the socket has more, so a read that
            // could only fail is not tried here.
            if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn))
                return;
            wait = {0, 0};
        }
    }

    void run_requests() {
        {
            std::lock_guard lock(mutex);
            if (requests.empty())
                return;
            // Swapped with the spent batch, whose storage the next requests reuse (an empty
            // deque still allocates).
            running.swap(requests);
        }
        for (auto it = running.begin(); it != running.end(); ++it) {
            it->run(*this, alive);
            if (close_requested) {
                // What came after the close is failed with the rest when the thread ends.
                std::lock_guard lock(mutex);
                requests.insert(requests.begin(), std::make_move_iterator(std::next(it)),
                                std::make_move_iterator(running.end()));
                break;
            }
        }
        running.clear();
    }

    // Takes the state back after poll(). A caller sending an ack holds it for a few
    // microseconds: spinning briefly is cheaper than sleeping on the mutex and being woken.
    static void lock_state(std::unique_lock<std::mutex>& state) {
        for (int i = 0; i < 200; ++i) {
            if (state.try_lock())
                return;
        }
        state.lock();
    }

    void loop(std::unique_lock<std::mutex>& state) {
        pollfd fds[2];
        fds[0].fd = amqp_get_sockfd(conn);
        fds[0].events = POLLIN;
        fds[1].fd = wake_fd;
        fds[1].events = POLLIN;
        // Whether the socket may have data: reading when poll() said it has none would only
        // cost a failed system call per wake-up by a request (an ack, say).
        bool readable = true;
        while (alive && !close_requested) {
            run_requests();
            if (!alive || close_requested)
                break;
            if (readable || amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn))
                pump({0, 0});
            if (!alive)
                break;
            readable = true;
            {
                std::lock_guard lock(mutex);
                if (!requests.empty())
                    continue;
            }
            // A frame may already sit in the client's buffers; poll() would not see it.
            if (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn))
                continue;
            amqp_maybe_release_buffers(conn);
            sleeping.store(true);
            {
                std::lock_guard lock(mutex);
                if (!requests.empty()) {
                    sleeping.store(false);
                    continue;
                }
            }
            state.unlock();
            const int n = ::poll(fds, 2, IDLE_POLL_MS);
            sleeping.store(false);
            lock_state(state);
            if (n < 0 && errno != EINTR) {
                lost(fmt::format("poll failed: {}", std::strerror(errno)));
                break;
            }
            readable = n < 0 || (fds[0].revents != 0);
            if (n > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
            }
            if (n == 0)
                pump({0, 1}); // services heartbeats while idle
        }
    }

    // Runs the whole life of the connection on its own thread.
    void thread_main(const std::string& url, std::function<void(std::string)> opened) {
        std::unique_lock state(state_mutex);
        std::string error = connect(url);
        if (error.empty()) {
            alive = true;
            connected = true;
            opened({});
            loop(state);
            if (alive && close_requested) {
                connected = false;
                amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
            }
            lost("connection closed");
        } else {
            {
                std::lock_guard lock(mutex);
                dead_reason = error;
            }
            opened(error);
        }
        // Fail what is still queued, then refuse new requests.
        std::deque<Request> rest;
        {
            std::lock_guard lock(mutex);
            finished = true;
            rest.swap(requests);
            socket_fd = -1;
        }
        for (auto& r : rest)
            r.run(*this, false);
        if (conn != nullptr)
            amqp_destroy_connection(conn);
        conn = nullptr;
    }

    // Takes the state if the thread gives it up within a few microseconds: it holds it only
    // while it handles the frames just read, and waiting that long costs less than the two
    // wake-ups of handing the request over.
    static bool lock_briefly(std::unique_lock<std::mutex>& state) {
        if (state.try_lock())
            return true;
        const auto until = std::chrono::steady_clock::now() + INLINE_WAIT;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (state.try_lock())
                    return true;
            }
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }

    // Runs `f(core)` at once on the calling thread, when that cannot block: the connection's
    // thread sleeps in poll() (so the state is free), nothing queued earlier waits to be sent
    // first, and the socket has room for a small frame. Returns nothing when it may not, and the
    // caller queues the request as usual. Used for acks: a delivery then costs the thread one
    // wake-up (its frames) instead of three (frames, the ack request, the ack's outcome).
    template <class F>
    std::optional<AmqpResult<void>> try_inline(const F& f) {
        std::unique_lock state(state_mutex, std::defer_lock);
        if (!lock_briefly(state) || !alive || close_requested || conn == nullptr)
            return std::nullopt;
        {
            std::lock_guard lock(mutex);
            if (!requests.empty() || finished)
                return std::nullopt;
        }
        pollfd out{amqp_get_sockfd(conn), POLLOUT, 0};
        if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0 ||
            (out.revents & (POLLERR | POLLHUP)) != 0)
            return std::nullopt;
        auto result = f(*this);
        // The thread sleeps in poll(), which sees only the socket. It must look again when the
        // send lost the connection, or when the send read frames off the socket: the client
        // does that when the socket takes only part of a frame (to answer heartbeats), and those
        // frames would otherwise wait for poll() to time out.
        if (!alive || amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn))
            wake();
        return result;
    }

    // Runs `f(core)` on the connection's thread and returns its result to the caller; when the
    // connection is gone, the result is the reason.
    template <class T, class F>
    static boost::asio::awaitable<AmqpResult<T>> call(std::shared_ptr<ConnectionCore> core, F f) {
        using Completion = ForeignCompletion<AmqpResult<T>>;
        // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries
        // twice.
        auto start = [core, f = std::move(f)](std::shared_ptr<Completion> c) {
            Request r{[c, f](ConnectionCore& k, bool usable) {
                if (usable)
                    c->complete(f(k));
                else
                    c->complete(AmqpResult<T>(boost::system::in_place_error, k.reason()));
            }};
            if (!core->submit(std::move(r)))
                c->complete(AmqpResult<T>(boost::system::in_place_error, core->reason()));
        };
        co_return co_await Completion::initiate(boost::asio::use_awaitable, std::move(start));
    }
};

// --- AmqpConnection ---

std::size_t running_connection_threads() { return running_threads.load(); }

boost::asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>>
AmqpConnection::open(std::string url) {
    using Value = AmqpResult<std::shared_ptr<AmqpConnection>>;
    using Completion = ForeignCompletion<Value>;
    auto core = std::make_shared<ConnectionCore>();
    if (core->wake_fd < 0)
        co_return Value(boost::system::in_place_error,
                        fmt::format("eventfd failed: {}", std::strerror(errno)));
    auto start = [core, url](std::shared_ptr<Completion> c) {
        // The handle travels with the thread until the connection is up; if the caller has
        // gone by then, dropping it closes the connection again.
        auto handle = std::make_shared<AmqpConnection>(core);
        ++running_threads;
        std::thread([core, url, c, handle]() mutable {
            core->thread_main(url, [&](std::string error) {
                if (error.empty())
                    c->complete(std::move(handle));
                else
                    c->complete(Value(boost::system::in_place_error, std::move(error)));
                handle.reset();
            });
            // An amqps connection leaves the TLS library's per-thread state (its random
            // generators, its error queue); free it now rather than at the thread's exit.
            OPENSSL_thread_stop();
            --running_threads;
        }).detach();
    };
    co_return co_await Completion::initiate(boost::asio::use_awaitable, std::move(start));
}

AmqpConnection::AmqpConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

AmqpConnection::~AmqpConnection() {
    core_->submit({[](ConnectionCore& k, bool) { k.close_requested = true; }});
}

bool AmqpConnection::is_connected() const { return core_->connected.load(); }

void AmqpConnection::shut_down() {
    std::lock_guard lock(core_->mutex);
    core_->shutting_down = true;
    if (core_->dead_reason.empty())
        core_->dead_reason = "connection shut down";
    if (core_->socket_fd >= 0)
        ::shutdown(core_->socket_fd, SHUT_RDWR);
}

boost::asio::awaitable<AmqpResult<void>> AmqpConnection::close() {
    auto op = [](ConnectionCore& k) -> AmqpResult<void> {
        k.close_requested = true;
        k.connected = false;
        const amqp_rpc_reply_t reply = amqp_connection_close(k.conn, AMQP_REPLY_SUCCESS);
        k.lost("connection closed"); // the thread's loop ends without closing again
        if (reply.reply_type == AMQP_RESPONSE_NORMAL)
            return {};
        return AmqpResult<void>(boost::system::in_place_error,
                                reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                    ? std::string(amqp_error_string2(reply.library_error))
                                    : std::string("the broker did not agree to close"));
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<std::shared_ptr<AmqpChannel>>> AmqpConnection::open_channel() {
    using Value = AmqpResult<std::shared_ptr<AmqpChannel>>;
    // The handle is made on the connection's thread, as soon as the channel is open: a caller
    // that has given up by then drops it there, and dropping it closes the channel.
    auto op = [self = shared_from_this()](ConnectionCore& k) -> Value {
        auto opened = k.open_channel();
        if (!opened)
            return Value(boost::system::in_place_error, std::move(opened.error()));
        return std::make_shared<AmqpChannel>(self, opened->first, std::move(opened->second));
    };
    co_return co_await ConnectionCore::call<std::shared_ptr<AmqpChannel>>(core_, std::move(op));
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

template <class T>
AmqpResult<T> failure(AmqpError error) {
    return AmqpResult<T>(boost::system::in_place_error, std::move(error));
}

} // namespace

AmqpChannel::AmqpChannel(std::shared_ptr<AmqpConnection> connection,
                         std::uint16_t id,
                         std::shared_ptr<const std::atomic<bool>> open)
    : connection_(std::move(connection)), core_(connection_->core_), id_(id),
      open_(std::move(open)) {}

AmqpChannel::~AmqpChannel() {
    core_->submit({[id = id_, conn = connection_](ConnectionCore& k, bool usable) {
        if (usable)
            k.close_channel(id);
    }});
}

bool AmqpChannel::is_connected() const { return connection_->is_connected() && open_->load(); }

boost::asio::awaitable<AmqpResult<void>>
AmqpChannel::exchange_declare(std::string exchange, std::string type, bool durable) {
    auto op = [id = id_, exchange = std::move(exchange), type = std::move(type),
                durable](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            if (amqp_exchange_declare(k.conn, id, bytes_of(exchange), bytes_of(type), 0,
                                      durable ? 1 : 0, 0, 0, amqp_empty_table) == nullptr)
                return failure<void>(k.rpc_error(id));
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<QueueDeclareOk>>
AmqpChannel::queue_declare(std::string queue, QueueFlags flags, FieldTable arguments) {
    auto op = [id = id_, queue = std::move(queue), flags,
                arguments = std::move(arguments)](ConnectionCore& k) -> AmqpResult<QueueDeclareOk> {
            if (auto why = k.unusable(id))
                return failure<QueueDeclareOk>(*why);
            WireTable table(arguments);
            const auto* ok = amqp_queue_declare(k.conn, id, bytes_of(queue), flags.passive ? 1 : 0,
                                                flags.durable ? 1 : 0, flags.exclusive ? 1 : 0, 0,
                                                table.get());
            if (ok == nullptr)
                return failure<QueueDeclareOk>(k.rpc_error(id));
            return QueueDeclareOk{ok->message_count, ok->consumer_count};
    };
    co_return co_await ConnectionCore::call<QueueDeclareOk>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::exchange_delete(std::string exchange) {
    auto op = [id = id_, exchange = std::move(exchange)](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            if (amqp_exchange_delete(k.conn, id, bytes_of(exchange), 0) == nullptr)
                return failure<void>(k.rpc_error(id));
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::queue_delete(std::string queue) {
    auto op = [id = id_, queue = std::move(queue)](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            if (amqp_queue_delete(k.conn, id, bytes_of(queue), 0, 0) == nullptr)
                return failure<void>(k.rpc_error(id));
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<void>>
AmqpChannel::queue_bind(std::string queue, std::string exchange, std::string routing_key) {
    auto op = [id = id_, queue = std::move(queue), exchange = std::move(exchange),
                routing_key = std::move(routing_key)](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            if (amqp_queue_bind(k.conn, id, bytes_of(queue), bytes_of(exchange),
                                bytes_of(routing_key), amqp_empty_table) == nullptr)
                return failure<void>(k.rpc_error(id));
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::basic_qos(std::uint16_t prefetch_count) {
    auto op = [id = id_, prefetch_count](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            if (amqp_basic_qos(k.conn, id, 0, prefetch_count, 0) == nullptr)
                return failure<void>(k.rpc_error(id));
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::basic_consume(
    std::string queue, std::string consumer_tag, bool exclusive, std::shared_ptr<DeliverySink> sink) {
    auto op = [id = id_, queue = std::move(queue), consumer_tag = std::move(consumer_tag), exclusive,
                sink = std::move(sink)](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            // The sink is in place before the request leaves, so that deliveries read while
            // waiting for consume-ok are not dropped.
            k.channels[id].sink = sink;
            if (amqp_basic_consume(k.conn, id, bytes_of(queue), bytes_of(consumer_tag), 0, 0,
                                   exclusive ? 1 : 0, amqp_empty_table) == nullptr) {
                auto text = k.rpc_error(id);
                if (auto it = k.channels.find(id); it != k.channels.end())
                    it->second.sink.reset();
                return failure<void>(std::move(text));
            }
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

namespace {

// basic.ack or basic.nack (multiple 0) on channel `id`, run by whoever holds the client state.
auto acknowledgement(std::uint16_t id, std::uint64_t delivery_tag, bool ack, bool requeue) {
    return [id, delivery_tag, ack, requeue](ConnectionCore& k) -> AmqpResult<void> {
        if (auto why = k.unusable(id))
            return failure<void>(*why);
        const int rc = ack ? amqp_basic_ack(k.conn, id, delivery_tag, 0)
                           : amqp_basic_nack(k.conn, id, delivery_tag, 0, requeue ? 1 : 0);
        if (rc != AMQP_STATUS_OK) {
            std::string text = amqp_error_string2(rc);
            k.lost(text);
            return failure<void>(std::move(text));
        }
        return {};
    };
}

// An ack or nack sent at once when the connection's thread is idle, else queued for it.
boost::asio::awaitable<AmqpResult<void>> acknowledge(std::shared_ptr<ConnectionCore> core,
                                                     std::uint16_t id, std::uint64_t delivery_tag,
                                                     bool ack, bool requeue) {
    auto op = acknowledgement(id, delivery_tag, ack, requeue);
    if (auto sent = core->try_inline(op))
        co_return std::move(*sent);
    co_return co_await ConnectionCore::call<void>(std::move(core), std::move(op));
}

} // namespace

std::optional<AmqpResult<void>> AmqpChannel::try_basic_ack(std::uint64_t delivery_tag) {
    return core_->try_inline(acknowledgement(id_, delivery_tag, true, false));
}

std::optional<AmqpResult<void>> AmqpChannel::try_basic_nack(std::uint64_t delivery_tag,
                                                            bool requeue) {
    return core_->try_inline(acknowledgement(id_, delivery_tag, false, requeue));
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::basic_ack(std::uint64_t delivery_tag) {
    return acknowledge(core_, id_, delivery_tag, true, false);
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::basic_nack(std::uint64_t delivery_tag,
                                                                 bool requeue) {
    return acknowledge(core_, id_, delivery_tag, false, requeue);
}

boost::asio::awaitable<AmqpResult<void>> AmqpChannel::basic_publish(std::string exchange,
                                                                    std::string routing_key,
                                                                    std::vector<std::byte> body) {
    auto op = [id = id_, exchange = std::move(exchange), routing_key = std::move(routing_key),
                body = std::move(body)](ConnectionCore& k) -> AmqpResult<void> {
            if (auto why = k.unusable(id))
                return failure<void>(*why);
            amqp_bytes_t payload{body.size(), const_cast<std::byte*>(body.data())};
            if (int rc = amqp_basic_publish(k.conn, id, bytes_of(exchange), bytes_of(routing_key),
                                            0, 0, nullptr, payload);
                rc != AMQP_STATUS_OK) {
                std::string text = amqp_error_string2(rc);
                k.lost(text);
                return failure<void>(std::move(text));
            }
            return {};
    };
    co_return co_await ConnectionCore::call<void>(core_, std::move(op));
}

} // namespace larkspire::common::detail
