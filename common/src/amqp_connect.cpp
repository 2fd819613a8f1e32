#include "amqp_connect.hpp"

#include "amqp_slot.hpp"

#include <larkspire/common/redact.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace larkspire::common::detail {

namespace asio = boost::asio;

AmqpResult<AmqpAddress> parse_amqp_url(const std::string& url) {
    std::string buffer = url; // parsed in place; the parts point into it
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int rc = amqp_parse_url(buffer.data(), &info); rc != AMQP_STATUS_OK)
        return failure<AmqpAddress>(fmt::format("invalid AMQP URL '{}': {}", mask_url_password(url),
                                                amqp_error_string2(rc)));
    AmqpAddress address;
    address.url = url;
    address.host = info.host;
    address.port = info.port;
    // "amqp://host/" parses to an empty virtual host; every deployment of ours means the
    // default one by it.
    if (info.vhost != nullptr && *info.vhost != '\0')
        address.vhost = info.vhost;
    address.user = info.user;
    address.password = info.password;
    address.tls = info.ssl != 0;
    return address;
}

namespace {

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
    // result to itself. The slot and the executor are let go here, on the runtime's thread: the
    // thread may outlive the runtime, and a slot destroyed after it would reach into its freed
    // services.
    void abandon() {
        std::shared_ptr<Slot<OwnedState>> released;
        std::lock_guard lock(mutex);
        abandoned = true;
        if (socket_fd >= 0)
            ::shutdown(socket_fd, SHUT_RDWR);
        released = std::move(slot);
        executor = {};
    }
};

AmqpError login_error(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        AmqpError e(fmt::format("login failed: {}", amqp_error_string2(reply.library_error)));
        e.unanswered = reply.library_error == AMQP_STATUS_TIMEOUT;
        return e;
    }
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return AmqpError(close_text(m->reply_code, {static_cast<const char*>(m->reply_text.bytes),
                                                    m->reply_text.len}),
                         m->reply_code);
    }
    return AmqpError("login failed");
}

// Opens, secures and logs in; the error says why not (empty text: connected). Blocks: runs on
// the attempt's thread.
AmqpError connect(const AmqpAddress& a,
                  const ConnectLimits& limits,
                  amqp_connection_state_t conn,
                  Attempt& attempt) {
    amqp_socket_t* socket = nullptr;
    if (a.tls) {
        socket = amqp_ssl_socket_new(conn);
        if (socket == nullptr)
            return AmqpError("could not create a TLS socket");
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1)
            return AmqpError("could not load the system's CA certificates");
    } else {
        socket = amqp_tcp_socket_new(conn);
        if (socket == nullptr)
            return AmqpError("could not create a TCP socket");
    }
    const auto ms = limits.tcp_connect.count();
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    if (int rc = amqp_socket_open_noblock(socket, a.host.c_str(), a.port, &timeout);
        rc != AMQP_STATUS_OK) {
        AmqpError e(fmt::format("could not open socket to {}:{}: {}", a.host, a.port,
                                amqp_error_string2(rc)));
        e.unanswered = rc == AMQP_STATUS_TIMEOUT;
        if (rc == AMQP_STATUS_SOCKET_ERROR) {
            if (const auto cause = connect_failure_cause(a.host.c_str(), a.port); !cause.empty())
                e.text += fmt::format(" ({})", cause);
        }
        return e;
    }
    {
        std::lock_guard lock(attempt.mutex);
        attempt.socket_fd = amqp_socket_get_sockfd(socket);
        if (attempt.abandoned)
            ::shutdown(attempt.socket_fd, SHUT_RDWR);
    }
    // Data the broker does not acknowledge (a heartbeat, an acknowledgement) ends the
    // connection after two heartbeats, as the broker's own silence does.
    const unsigned user_timeout = static_cast<unsigned>(limits.heartbeat_seconds) * 2000u;
    ::setsockopt(amqp_socket_get_sockfd(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout,
                 sizeof user_timeout);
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
        conn, a.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, limits.heartbeat_seconds, &properties,
        AMQP_SASL_METHOD_PLAIN, a.user.c_str(), a.password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return login_error(reply);
    return {};
}

void connect_thread(const AmqpAddress& address,
                    const ConnectLimits& limits,
                    const std::shared_ptr<Attempt>& attempt) {
    OwnedState state(amqp_new_connection());
    AmqpError error =
        state ? connect(address, limits, state.get(), *attempt) : AmqpError("out of memory");
    {
        std::lock_guard lock(attempt->mutex);
        attempt->socket_fd = -1;
        if (!attempt->abandoned) {
            AmqpResult<OwnedState> result = error.text.empty()
                                                ? AmqpResult<OwnedState>(std::move(state))
                                                : failure<OwnedState>(std::move(error));
            asio::post(attempt->executor, [attempt, result = std::move(result)]() mutable {
                if (attempt->thread.joinable())
                    attempt->thread.join(); // it has only its clean-up left
                if (attempt->slot)          // not abandoned meanwhile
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

asio::awaitable<AmqpResult<OwnedState>> connect_and_log_in(AmqpAddress address,
                                                           ConnectLimits limits) {
    const auto ex = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>();
    attempt->executor = ex;
    attempt->slot = make_slot<OwnedState>(ex);
    const AbandonOnExit guard{attempt};
    // The hand-over cannot run before this coroutine suspends, so the thread is in place by then.
    attempt->thread = std::thread([address = std::move(address), limits, attempt] {
        connect_thread(address, limits, attempt);
    });
    co_return co_await wait_for(attempt->slot);
}

} // namespace larkspire::common::detail
