#include "amqp_connection.hpp"

#include "amqp_slot.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace larkspire::common::detail {

namespace asio = boost::asio;

namespace {

// The client sends a due heartbeat only when it is called; an idle connection calls it at
// least this often, and at half the heartbeat interval when that is shorter.
constexpr auto HEARTBEAT_TICK = std::chrono::seconds(5);
// Frames handled in one turn before other tasks get the thread.
constexpr int FRAMES_PER_TURN = 256;
// How long a released connection waits for the broker to agree to its close.
constexpr auto CLOSE_WAIT = std::chrono::seconds(5);

amqp_bytes_t bytes_of(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

std::string_view text_of(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

// A method waiting for room in the socket, and, for a publish, its waiting caller.
struct Outgoing {
    std::function<int(amqp_connection_state_t)> write;
    std::shared_ptr<Slot<std::monostate>> sent;
};

// When an "x-death" header (an array of tables, one per queue the message died in) says the
// message expired: the "time" of its entry of reason "expired".
std::optional<std::int64_t> expired_at(const amqp_field_value_t& deaths) {
    if (deaths.kind != AMQP_FIELD_KIND_ARRAY)
        return std::nullopt;
    for (int i = 0; i < deaths.value.array.num_entries; ++i) {
        const amqp_field_value_t& death = deaths.value.array.entries[i];
        if (death.kind != AMQP_FIELD_KIND_TABLE)
            continue;
        bool expired = false;
        std::optional<std::int64_t> time;
        const amqp_table_t& t = death.value.table;
        for (int j = 0; j < t.num_entries; ++j) {
            const amqp_table_entry_t& f = t.entries[j];
            if (text_of(f.key) == "reason" &&
                (f.value.kind == AMQP_FIELD_KIND_UTF8 || f.value.kind == AMQP_FIELD_KIND_BYTES))
                expired = text_of(f.value.value.bytes) == "expired";
            else if (text_of(f.key) == "time" && f.value.kind == AMQP_FIELD_KIND_TIMESTAMP)
                time = static_cast<std::int64_t>(f.value.value.u64);
        }
        if (expired && time)
            return time;
    }
    return std::nullopt;
}

// The delivery properties the table keeps: the stream offset header, the timestamp and when
// the message expired from a queue.
frame::Header header_of(const amqp_frame_t& f) {
    frame::Header header;
    header.body_size = f.payload.properties.body_size;
    const auto* p = static_cast<const amqp_basic_properties_t*>(f.payload.properties.decoded);
    if (p == nullptr)
        return header;
    if (p->_flags & AMQP_BASIC_TIMESTAMP_FLAG)
        header.timestamp = static_cast<std::int64_t>(p->timestamp);
    if (p->_flags & AMQP_BASIC_HEADERS_FLAG) {
        for (int i = 0; i < p->headers.num_entries; ++i) {
            const amqp_table_entry_t& e = p->headers.entries[i];
            if (text_of(e.key) == "x-death") {
                header.expired_at = expired_at(e.value);
                continue;
            }
            if (text_of(e.key) != "x-stream-offset")
                continue;
            if (e.value.kind == AMQP_FIELD_KIND_I64)
                header.stream_offset = e.value.value.i64;
            else if (e.value.kind == AMQP_FIELD_KIND_U64)
                header.stream_offset = static_cast<std::int64_t>(e.value.value.u64);
            else if (e.value.kind == AMQP_FIELD_KIND_I32)
                header.stream_offset = e.value.value.i32;
        }
    }
    return header;
}

// The client's frame as the channel table reads it.
Frame decode(const amqp_frame_t& f) {
    switch (f.frame_type) {
    case AMQP_FRAME_HEADER:
        return header_of(f);
    case AMQP_FRAME_BODY:
        return frame::Body{{static_cast<const std::byte*>(f.payload.body_fragment.bytes),
                            f.payload.body_fragment.len}};
    case AMQP_FRAME_METHOD:
        break;
    default:
        return frame::Heartbeat{};
    }
    const amqp_method_t& method = f.payload.method;
    switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
        return frame::ConnectionClose{m->reply_code,
                                      close_text(m->reply_code, text_of(m->reply_text))};
    }
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
        return frame::ConnectionCloseOk{};
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
        return frame::ChannelClose{m->reply_code,
                                   close_text(m->reply_code, text_of(m->reply_text))};
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
        return frame::ChannelCloseOk{};
    case AMQP_BASIC_DELIVER_METHOD:
        return frame::Deliver{
            static_cast<const amqp_basic_deliver_t*>(method.decoded)->delivery_tag};
    case AMQP_BASIC_CANCEL_METHOD:
        return frame::Cancel{};
    case AMQP_BASIC_ACK_METHOD: {
        const auto* m = static_cast<const amqp_basic_ack_t*>(method.decoded);
        return frame::PublishConfirm{m->delivery_tag, m->multiple != 0, true};
    }
    case AMQP_BASIC_NACK_METHOD: {
        const auto* m = static_cast<const amqp_basic_nack_t*>(method.decoded);
        return frame::PublishConfirm{m->delivery_tag, m->multiple != 0, false};
    }
    case AMQP_QUEUE_DECLARE_OK_METHOD: {
        const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(method.decoded);
        return frame::Method{method.id, {ok->message_count, ok->consumer_count}};
    }
    case AMQP_QUEUE_PURGE_OK_METHOD: {
        const auto* ok = static_cast<const amqp_queue_purge_ok_t*>(method.decoded);
        return frame::Method{method.id, {ok->message_count, 0}};
    }
    default:
        return frame::Method{method.id, {}};
    }
}

} // namespace

// --- the connection, on the runtime's thread ---

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(const asio::any_io_executor& ex, OwnedState state)
        : conn(std::move(state)), socket(ex), heartbeat(ex), close_wait(ex),
          table(static_cast<std::uint16_t>(amqp_get_channel_max(conn.get()))),
          heartbeat_interval(std::chrono::seconds(amqp_get_heartbeat(conn.get()))) {}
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
    ChannelTable table;
    // The callers waiting for replies, by the ticket the table knows them by.
    std::map<Ticket, std::shared_ptr<Slot<Reply>>> waiting;
    Ticket next_ticket = 1;
    std::deque<Outgoing> outbox; // methods waiting for room, in order
    std::vector<Action> actions; // what the frame being handled calls for
    // The heartbeat interval agreed with the broker (0: none), and when anything last came
    // from it: a broker silent for twice the interval is lost.
    std::chrono::steady_clock::duration heartbeat_interval;
    std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point last_heard_wall = std::chrono::system_clock::now();

    void heard() {
        last_heard = std::chrono::steady_clock::now();
        last_heard_wall = std::chrono::system_clock::now();
    }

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

    // --- what the channel table decides ---

    // Performs the table's actions in order. An action may lose the connection, which appends
    // nothing here: losing performs its own.
    void perform(std::vector<Action>& list) {
        for (auto& a : list) {
            std::visit([this](auto& act) { do_action(act); }, a);
        }
        list.clear();
    }

    void complete(Ticket ticket, AmqpResult<Reply> result) {
        auto it = waiting.find(ticket);
        if (it == waiting.end())
            return;
        auto slot = std::move(it->second);
        waiting.erase(it);
        slot->try_send(boost::system::error_code{}, std::move(result));
    }

    void do_action(action::CompleteReply& a) { complete(a.ticket, AmqpResult<Reply>(a.reply)); }
    void do_action(action::FailReply& a) { complete(a.ticket, failure<Reply>(std::move(a.error))); }
    void do_action(action::Deliver& a) { a.sink->on_delivery(std::move(a.delivery)); }
    void do_action(action::EndConsumer& a) { a.sink->on_end(); }
    void do_action(action::FailConsumer& a) { a.sink->on_error(std::move(a.text)); }
    void do_action(action::AnswerChannelClose& a) {
        send([id = a.channel](amqp_connection_state_t c) {
            amqp_channel_close_ok_t ok{0};
            return amqp_send_method(c, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        });
    }
    void do_action(action::AnswerConnectionClose&) {
        // Best effort and at once: the connection is lost right after.
        if (!alive)
            return;
        amqp_connection_close_ok_t ok{0};
        amqp_send_method(conn.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    void do_action(action::LoseConnection& a) { lost(a.error.text, a.error.reply_code); }

    // The connection is gone: everything on it fails with `text` from now on.
    void lost(const std::string& text, std::uint16_t reply_code = 0) {
        if (!alive)
            return;
        alive = false;
        if (dead_reason.empty())
            dead_reason = text;
        const AmqpError error(text, reply_code);
        std::vector<Action> failed;
        table.lose(error, failed);
        auto waiting_out = std::move(outbox);
        perform(failed);
        // Every caller the table knew is failed by now; none may be left waiting whatever
        // happened.
        for (auto& [ticket, slot] : std::exchange(waiting, {}))
            slot->try_send(boost::system::error_code{}, failure<Reply>(error));
        for (auto& o : waiting_out)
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
        // Readiness is what tells that the broker was heard: the client takes heartbeat frames
        // in silence, so a quiet connection shows no frame.
        socket.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->read_armed = false;
                              if (!ec && self->alive && self->heard_in_time())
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
    // included, are invisible to it). A long burst yields to other tasks now and then. The
    // broker counts as heard once per turn that brings a frame: a flood is drained in turns
    // without waiting for readiness, and the clocks are read once for a turn's frames, not for
    // each of the three that carry a delivery.
    void drain() {
        bool heard_this_turn = false;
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
            if (!heard_this_turn) {
                heard_this_turn = true;
                heard();
            }
            handle_frame(frame);
        }
        post_drain();
    }

    // Takes note that the broker sent something (the socket is readable); false, with the
    // connection lost, when that comes after longer than two heartbeats of silence. That is a
    // lost connection whichever of the reader and the heartbeat's timer runs first: after a stop
    // of this process (a suspend) what the socket kept is read late, and the broker has dropped
    // the connection by then. The time last heard stays the one before the silence.
    bool heard_in_time() {
        if (lost_to_silence())
            return false;
        heard();
        return true;
    }

    // Loses the connection, saying how long the broker was silent, once that has been two
    // heartbeat intervals or more; true when it did.
    bool lost_to_silence() {
        const auto silent = std::chrono::steady_clock::now() - last_heard;
        if (heartbeat_interval == std::chrono::steady_clock::duration::zero() ||
            silent < 2 * heartbeat_interval)
            return false;
        lost(fmt::format("no traffic from the broker for {} s (two heartbeats missed)",
                         std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
        return true;
    }

    // Lets the client send a due heartbeat, and ends the connection once the broker has been
    // silent for two heartbeat intervals: at that moment, not at the next tick after it.
    void arm_heartbeat() {
        using std::chrono::steady_clock;
        auto next = steady_clock::now() + HEARTBEAT_TICK;
        if (heartbeat_interval > steady_clock::duration::zero())
            next = std::min({next, steady_clock::now() + heartbeat_interval / 2,
                             last_heard + 2 * heartbeat_interval});
        heartbeat.expires_at(next);
        heartbeat.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->alive)
                return;
            // The silence is judged first, so that the loss says what it was (the client would
            // only say "heartbeat timeout").
            if (self->lost_to_silence())
                return;
            // What the client reads now (a heartbeat it takes in silence) was heard.
            pollfd in{amqp_get_sockfd(self->conn.get()), POLLIN, 0};
            if (::poll(&in, 1, 0) == 1)
                self->heard();
            amqp_frame_t frame;
            // Not zero: with no time to wait the client skips its heartbeat check.
            timeval tick{0, 1};
            const int rc = amqp_simple_wait_frame_noblock(self->conn.get(), &frame, &tick);
            if (rc == AMQP_STATUS_OK) {
                self->heard();
                self->handle_frame(frame);
                self->post_drain();
            } else if (rc != AMQP_STATUS_TIMEOUT) {
                self->lost(amqp_error_string2(rc));
                return;
            }
            self->arm_heartbeat();
        });
    }

    // The frame is the client's until its next call: the table copies what it keeps.
    void handle_frame(const amqp_frame_t& frame) {
        table.on_frame(frame.channel, decode(frame), actions);
        perform(actions);
    }

    // --- writing ---

    // Whether a method can be written now without waiting: a small frame always fits once
    // poll() reports the socket writable (or failed, which the write then reports).
    [[nodiscard]] bool has_room() const {
        pollfd out{amqp_get_sockfd(conn.get()), POLLOUT, 0};
        return ::poll(&out, 1, 0) == 1;
    }

    // Writes one method and tells its waiting publisher, if any, how it went. After a write the
    // client may hold frames: it reads them off the socket when the socket takes only part of
    // one (to answer heartbeats meanwhile), and those would wait for the next readiness.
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
        return table.unusable(id);
    }

    // A slot for the reply `expected` on channel `id` (0: the connection), known to the table.
    std::shared_ptr<Slot<Reply>> expect(std::uint16_t id, amqp_method_number_t expected) {
        auto slot = make_slot<Reply>(socket.get_executor());
        const Ticket ticket = next_ticket++;
        waiting.emplace(ticket, slot);
        table.expect(id, expected, ticket);
        return slot;
    }

    // A slot for the broker's confirm of the message published next on channel `id`.
    std::shared_ptr<Slot<Reply>> expect_publish_confirm(std::uint16_t id) {
        auto slot = make_slot<Reply>(socket.get_executor());
        const Ticket ticket = next_ticket++;
        waiting.emplace(ticket, slot);
        table.expect_confirm(id, ticket);
        return slot;
    }

    // Sends a method on channel `id` and waits for the reply `expected` (or the close that
    // refuses it).
    template <class Write>
    asio::awaitable<AmqpResult<Reply>>
    call(std::uint16_t id, amqp_method_number_t expected, Write write) {
        if (auto why = unusable(id))
            co_return failure<Reply>(*why);
        auto slot = expect(id, expected);
        send(std::move(write));
        co_return co_await wait_for(std::move(slot));
    }

    // The handle of channel `id` is gone: closes it on the broker.
    void release_channel(std::uint16_t id) {
        std::vector<Action> dropped;
        const bool close = table.release(id, usable(), dropped);
        perform(dropped);
        if (!close)
            return;
        send([id](amqp_connection_state_t c) {
            amqp_channel_close_t m{};
            m.reply_code = AMQP_REPLY_SUCCESS;
            m.reply_text = amqp_empty_bytes;
            return amqp_send_method(c, id, AMQP_CHANNEL_CLOSE_METHOD, &m);
        });
    }

    // Sends connection.close behind everything queued; the slot gets the broker's close-ok.
    std::shared_ptr<Slot<Reply>> begin_close() {
        if (!usable()) {
            auto slot = make_slot<Reply>(socket.get_executor());
            slot->try_send(boost::system::error_code{}, failure<Reply>(reason()));
            return slot;
        }
        closing = true;
        auto slot = expect(0, AMQP_CONNECTION_CLOSE_OK_METHOD);
        send([](amqp_connection_state_t c) {
            amqp_connection_close_t m{};
            m.reply_code = AMQP_REPLY_SUCCESS;
            m.reply_text = amqp_empty_bytes;
            return amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_METHOD, &m);
        });
        return slot;
    }
};

// --- AmqpConnection ---

asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>>
AmqpConnection::open(AmqpAddress address, ConnectLimits limits) {
    using Value = AmqpResult<std::shared_ptr<AmqpConnection>>;
    const auto ex = co_await asio::this_coro::executor;
    auto opened = co_await connect_and_log_in(std::move(address), limits);
    if (!opened)
        co_return Value(boost::system::in_place_error, std::move(opened).error());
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

std::chrono::system_clock::time_point AmqpConnection::last_heard() const {
    return core_->last_heard_wall;
}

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
    const auto id = core_->table.open();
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
        co_return Value(boost::system::in_place_error, std::move(opened).error());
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
            } else if (const auto* t = std::get_if<FieldTimestamp>(&value)) {
                e.value.kind = AMQP_FIELD_KIND_TIMESTAMP;
                e.value.value.u64 = static_cast<std::uint64_t>(t->seconds);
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
AmqpChannel::exchange_declare(std::string exchange, std::string type, Durable durable) {
    auto write = [id = id_, exchange = std::move(exchange), type = std::move(type),
                  durable](amqp_connection_state_t c) {
        amqp_exchange_declare_t m{};
        m.exchange = bytes_of(exchange);
        m.type = bytes_of(type);
        m.durable = durable == Durable::yes ? 1 : 0;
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

asio::awaitable<AmqpResult<std::uint32_t>> AmqpChannel::queue_purge(std::string queue) {
    auto write = [id = id_, queue = std::move(queue)](amqp_connection_state_t c) {
        amqp_queue_purge_t m{};
        m.queue = bytes_of(queue);
        return amqp_send_method(c, id, AMQP_QUEUE_PURGE_METHOD, &m);
    };
    auto reply = co_await core_->call(id_, AMQP_QUEUE_PURGE_OK_METHOD, std::move(write));
    if (!reply)
        co_return failure<std::uint32_t>(std::move(reply).error());
    co_return reply->message_count;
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
                                                             FieldTable arguments,
                                                             std::shared_ptr<DeliverySink> sink) {
    if (auto why = core_->unusable(id_))
        co_return failure<void>(*why);
    // The sink is in place before the method leaves, so that no delivery is dropped.
    core_->table.set_sink(id_, sink);
    auto write = [id = id_, queue = std::move(queue), consumer_tag = std::move(consumer_tag),
                  exclusive, arguments = std::move(arguments)](amqp_connection_state_t c) {
        WireTable table(arguments);
        amqp_basic_consume_t m{};
        m.queue = bytes_of(queue);
        m.consumer_tag = bytes_of(consumer_tag);
        m.exclusive = exclusive ? 1 : 0;
        m.arguments = table.get();
        return amqp_send_method(c, id, AMQP_BASIC_CONSUME_METHOD, &m);
    };
    auto started = co_await core_->call(id_, AMQP_BASIC_CONSUME_OK_METHOD, std::move(write));
    if (!started) {
        core_->table.clear_sink(id_, sink.get());
        co_return failure<void>(std::move(started).error());
    }
    co_return AmqpResult<void>();
}

AmqpResult<void> AmqpChannel::basic_ack(std::uint64_t delivery_tag, Multiple multiple) {
    if (auto why = core_->unusable(id_))
        return failure<void>(*why);
    core_->send([id = id_, delivery_tag, multiple](amqp_connection_state_t c) {
        return amqp_basic_ack(c, id, delivery_tag, multiple == Multiple::yes ? 1 : 0);
    });
    return {};
}

AmqpResult<void> AmqpChannel::basic_nack(std::uint64_t delivery_tag, Requeue requeue) {
    if (auto why = core_->unusable(id_))
        return failure<void>(*why);
    core_->send([id = id_, delivery_tag, requeue](amqp_connection_state_t c) {
        return amqp_basic_nack(c, id, delivery_tag, 0, requeue == Requeue::yes ? 1 : 0);
    });
    return {};
}

asio::awaitable<AmqpResult<void>> AmqpChannel::confirm_select() {
    auto write = [id = id_](amqp_connection_state_t c) {
        amqp_confirm_select_t m{};
        return amqp_send_method(c, id, AMQP_CONFIRM_SELECT_METHOD, &m);
    };
    auto r = co_await core_->call(id_, AMQP_CONFIRM_SELECT_OK_METHOD, std::move(write));
    if (r)
        confirming_ = true;
    co_return done(std::move(r));
}

asio::awaitable<AmqpResult<void>> AmqpChannel::basic_publish(std::string exchange,
                                                             std::string routing_key,
                                                             std::vector<std::byte> body) {
    if (auto why = core_->unusable(id_))
        co_return failure<void>(*why);
    // In confirm mode the publisher waits for the broker's confirm, registered before the
    // message leaves so that it cannot come first.
    std::shared_ptr<Slot<Reply>> confirmed;
    if (confirming_)
        confirmed = core_->expect_publish_confirm(id_);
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
    if (confirmed)
        co_return done(co_await wait_for(std::move(confirmed)));
    co_return AmqpResult<void>();
}

} // namespace larkspire::common::detail
