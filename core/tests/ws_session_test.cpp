// One WebSocket connection of the consumer against a server inside the test, on 127.0.0.1 and the
// same io_context: what the consumer sends on the alert channel, in order, what it writes back to
// the server, and how the connection ends; and the consumer's run of one connection after another.
#include "ws_session.hpp"

#include <vantorel/core/ws_consumer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <log_capture.hpp>
#include <test_paths.hpp>

namespace vantorel::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds every test: a session that never ends fails the test instead of stalling the run.
constexpr auto GUARD = 30s;

constexpr std::string_view APP_PING = R"({"type":"Ping"})";
constexpr std::string_view APP_PONG = R"({"type":"Pong"})";

const auto rethrow = [](std::exception_ptr e) {
    if (e)
        std::rethrow_exception(e);
};

// The line of samples/ws_messages.jsonl that holds `type` (as it stands in the line's "type")
// for `symbol`; the test stops when there is none.
std::string sample(std::string_view type, std::string_view symbol) {
    std::ifstream in(std::string(test::samples_dir()) + "/ws_messages.jsonl");
    for (std::string line; std::getline(in, line);)
        if (line.find(fmt::format(R"("type":"{}")", type)) != std::string::npos &&
            line.find(fmt::format(R"("symbol":"{}")", symbol)) != std::string::npos)
            return line;
    throw std::runtime_error(
        fmt::format("no {} message for {} in ws_messages.jsonl", type, symbol));
}

// `message` with the value of its "details" key replaced by `details`.
std::string with_details(std::string message, const std::string& details) {
    const std::string key = R"("details":")";
    const auto from = message.find(key) + key.size();
    const auto to = message.find('"', from);
    return message.replace(from, to - from, details);
}

// Opcodes of RFC 6455, section 5.2.
enum Opcode : unsigned char { CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, PING = 0x9 };
enum class Fin { yes, no };

// One frame as a server sends it (unmasked), with the shortest length form that holds the payload.
std::string frame(Opcode opcode, std::string_view payload, Fin fin = Fin::yes) {
    std::string out(1, static_cast<char>((fin == Fin::yes ? 0x80 : 0x00) | opcode));
    const std::uint64_t size = payload.size();
    int length_bytes = 0;
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(126);
        length_bytes = 2;
    } else {
        out += static_cast<char>(127);
        length_bytes = 8;
    }
    for (int i = length_bytes - 1; i >= 0; --i)
        out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out.append(payload);
}

// `message` as one message of frames that each carry at most `piece` bytes: the first frame of
// `opcode`, the rest continuations, the last one final.
std::vector<std::string> fragments(Opcode opcode, std::string_view message, std::size_t piece) {
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < message.size(); at += piece) {
        const bool last = at + piece >= message.size();
        frames.push_back(frame(at == 0 ? opcode : CONTINUATION, message.substr(at, piece),
                               last ? Fin::yes : Fin::no));
    }
    return frames;
}

std::string joined(const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames)
        out += f;
    return out;
}

std::string describe(const AlertEvent& event) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AlertEvent::Alert>)
                return "Alert " + v.row->symbol;
            else if constexpr (std::is_same_v<T, AlertEvent::News>)
                return "News " + v.context.symbol;
            else if constexpr (std::is_same_v<T, AlertEvent::Connected>)
                return "Connected";
            else if constexpr (std::is_same_v<T, AlertEvent::Disconnected>)
                return v.cause == AlertEvent::Disconnected::Cause::ServerFeed
                           ? "Disconnected (server feed)"
                           : "Disconnected";
            else
                return "Error " + v.text;
        },
        event.value);
}

std::vector<std::string> describe(const std::vector<AlertEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(describe(e));
    return out;
}

std::string describe(const std::optional<Outcome>& outcome) {
    if (!outcome)
        return "still running";
    return *outcome ? "success" : "error: " + outcome->error().message();
}

// The server's end of one connection, after the opening handshake.
struct Peer {
    explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::vector<std::string> pongs; // payloads of the client's pong frames, in order
    std::vector<std::string> texts; // the client's text messages, in order
};

class WebSocketSession : public testing::Test {
  protected:
    std::string url() const {
        return fmt::format("ws://127.0.0.1:{}/alerts?api_key=K3Y",
                           acceptor_.local_endpoint().port());
    }

    // Takes the next connection and answers its opening handshake.
    asio::awaitable<std::unique_ptr<Peer>> accept_peer() {
        auto peer = std::make_unique<Peer>(co_await acceptor_.async_accept(asio::use_awaitable));
        peer->ws.control_callback(
            [p = peer.get()](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong)
                    p->pongs.emplace_back(payload);
            });
        co_await peer->ws.async_accept(asio::use_awaitable);
        co_return peer;
    }

    // Writes `bytes` under the WebSocket layer, in one write: frames that the server's own
    // stream would not produce that way (many continuations at once, a ping inside a message).
    static asio::awaitable<void> send_raw(Peer& peer, std::string bytes) {
        co_await asio::async_write(beast::get_lowest_layer(peer.ws), asio::buffer(bytes),
                                   asio::use_awaitable);
    }

    // Reads the client's frames until it has sent `count` text messages in all; false when the
    // connection ended first.
    static asio::awaitable<bool> read_texts(Peer& peer, std::size_t count) {
        beast::flat_buffer buffer;
        while (peer.texts.size() < count) {
            buffer.clear();
            auto [ec, n] = co_await peer.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return false;
            peer.texts.push_back(beast::buffers_to_string(buffer.data()));
        }
        co_return true;
    }

    std::vector<AlertEvent> drain() {
        std::vector<AlertEvent> events;
        for (;;) {
            auto polled = channel_.second.try_receive();
            if (auto* event = std::get_if<AlertEvent>(&polled))
                events.push_back(std::move(*event));
            else
                return events;
        }
    }

    struct Exchange {
        std::vector<AlertEvent> events; // what the consumer sent on the alert channel, in order
        std::vector<std::string> pongs; // payloads of its pong frames, as the server got them
        std::vector<std::string> texts; // its text messages, as the server got them
        std::optional<Outcome> outcome; // how the session ended
    };

    // One connection: the server sends `frames` in one write, then an app-level ping, and once
    // the client has answered that (so every frame before it has been handled) closes with
    // 1000 "bye". A client that drops the connection first shows in the outcome.
    Exchange exchange(std::string frames) {
        Exchange result;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto peer = co_await accept_peer();
                co_await send_raw(*peer, frames + frame(TEXT, APP_PING));
                if (co_await read_texts(*peer, 1))
                    co_await peer->ws.async_close(
                        websocket::close_reason(websocket::close_code::normal, "bye"),
                        asio::use_awaitable);
                result.pongs = peer->pongs;
                result.texts = peer->texts;
            },
            rethrow);
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { result.outcome = co_await session(url()); },
            rethrow);
        io_.run_for(GUARD);
        result.events = drain();
        return result;
    }

    // One connection to `target`, as the consumer's run makes each: no journal, and no report
    // from the server yet that its feed is down.
    asio::awaitable<Outcome> session(std::string target, WebSocketConsumer::Timing timing = {}) {
        detail::SessionFacts facts;
        co_return co_await detail::run_session(std::move(target), timing, channel_.first,
                                               flag_.second, nullptr, facts);
    }

    // Runs the consumer's whole run with a reconnect delay far beyond the guard, and takes its
    // events as they come; `on_event` may request shutdown.
    void run_consumer(std::function<void(const AlertEvent&)> on_event,
                      WebSocketConsumer::Timing timing = {.reconnect_delay = 1h}) {
        asio::co_spawn(
            io_,
            [this, timing]() -> asio::awaitable<void> {
                WebSocketConsumer consumer(url());
                consumer.set_timing(timing);
                run_outcome_ =
                    co_await consumer.run(std::move(channel_.first), std::move(flag_.second));
            },
            rethrow);
        asio::co_spawn(
            io_,
            [this, on_event = std::move(on_event)]() -> asio::awaitable<void> {
                while (auto event = co_await channel_.second.receive()) {
                    on_event(*event);
                    run_events_.push_back(std::move(*event));
                }
                channel_closed_ = true;
            },
            rethrow);
        io_.run_for(GUARD);
    }

    std::string log() const { return log_.text(); }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::pair<AlertSender, AlertReceiver> channel_ = AlertChannel::create(io_.get_executor());
    std::pair<ShutdownSender, ShutdownReader> flag_ = ShutdownFlag::create(io_.get_executor());
    std::vector<AlertEvent> run_events_;
    std::optional<Outcome> run_outcome_;
    bool channel_closed_ = false;

  private:
    test::LogCapture log_{"%v", spdlog::level::debug};
};

// A message of some 170 frames, written in one burst so that the client holds all of them at
// once, with a ping between two of its continuations; then a news message in one frame.
TEST_F(WebSocketSession, AMessageOfManyContinuationFramesArrivesWhole) {
    auto frames = fragments(TEXT, sample("Alert", "QBTX"), 7);
    ASSERT_GT(frames.size(), 100u);
    frames.insert(frames.begin() + 80, frame(PING, "mid"));
    frames.push_back(frame(TEXT, sample("NewsContext", "NVRA")));

    channel_.second.want_documents();
    const auto result = exchange(joined(frames));

    EXPECT_THAT(describe(result.events),
                testing::ElementsAre("Connected", "Alert QBTX", "News NVRA"));
    // Asked for, the row goes with its own document, for the alert program: the payload of
    // {"type":"Alert","data":{...}} in the samples.
    const std::string sent = sample("Alert", "QBTX");
    const std::string data_key = R"("data":)";
    EXPECT_EQ(std::get<AlertEvent::Alert>(result.events[1].value).document,
              sent.substr(sent.find(data_key) + data_key.size(),
                          sent.size() - sent.find(data_key) - data_key.size() - 1));
    EXPECT_THAT(result.pongs, testing::ElementsAre("mid"));
    EXPECT_THAT(result.texts, testing::ElementsAre(APP_PONG));
    EXPECT_EQ(describe(result.outcome), "error: Connection closed by server");
}

// Messages several times the 64 KiB the client reads from its socket at a time: one in a single
// frame (64-bit length); one in frames of 4000 bytes, so many at once that the client's nested
// hand-over of bytes it already holds reaches its bound and goes on from a post; then a message
// in one frame, read from where they end.
TEST_F(WebSocketSession, AMessageLargerThanTheReadBufferArrivesWhole) {
    std::string details;
    for (int block = 0; details.size() < 300'000; ++block)
        details += fmt::format("{:09}.", block); // a lost or misplaced block changes the text
    const std::string one_frame = with_details(sample("Alert", "QBTX"), details);
    const std::string many_frames = with_details(sample("Alert", "HLXO"), details);

    const auto result =
        exchange(frame(TEXT, one_frame) + joined(fragments(TEXT, many_frames, 4000)) +
                 frame(TEXT, sample("NewsContext", "NVRA")));

    ASSERT_THAT(describe(result.events),
                testing::ElementsAre("Connected", "Alert QBTX", "Alert HLXO", "News NVRA"));
    for (std::size_t i : {1u, 2u}) {
        const auto& alert = std::get<AlertEvent::Alert>(result.events[i].value);
        EXPECT_EQ(alert.row->details, details) << "alert " << i;
        // Documents not asked for: none copied.
        EXPECT_EQ(alert.document, "") << "alert " << i;
    }
    EXPECT_EQ(describe(result.outcome), "error: Connection closed by server");
}

// Binary messages hold valid server messages here, so any that were read would show as events.
TEST_F(WebSocketSession, BinaryMessagesAreIgnored) {
    const auto result =
        exchange(frame(BINARY, sample("Alert", "HLXO")) +
                 joined(fragments(BINARY, R"({"type":"Status","data":{"connected":false}})", 10)) +
                 frame(TEXT, sample("Alert", "QBTX")));

    EXPECT_THAT(describe(result.events), testing::ElementsAre("Connected", "Alert QBTX"));
    EXPECT_THAT(result.texts, testing::ElementsAre(APP_PONG));
    EXPECT_EQ(describe(result.outcome), "error: Connection closed by server");
    EXPECT_THAT(log(), testing::HasSubstr("Received binary message (ignored)"));
}

// An alert in a binary frame is lost to the server's mistake: said once, at WARN, with the
// frame cut to what the log keeps; an invalid text frame is logged cut too, with its length.
TEST_F(WebSocketSession, ABinaryAlertIsWarnedOfOnceAndLoggedPayloadsAreCut) {
    const std::string big(2000, 'x');
    const auto result = exchange(frame(BINARY, sample("Alert", "HLXO")) +
                                 frame(BINARY, sample("Alert", "HLXO")) + frame(TEXT, big));

    EXPECT_THAT(describe(result.events), testing::ElementsAre("Connected"));
    const std::string text = log();
    const std::string warned = "Received an alert in a binary frame, which is ignored";
    EXPECT_EQ(text.find(warned), text.rfind(warned)) << text;
    EXPECT_THAT(text, testing::HasSubstr(warned));
    EXPECT_THAT(text, testing::HasSubstr(std::string(512, 'x') + "... (2000 bytes)"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr(std::string(513, 'x'))));
}

// The client pings every interval: a server that answers (its pongs, in its reads) keeps the
// connection, one that stops reading and sends nothing is lost after twice the interval.
TEST_F(WebSocketSession, AServerSilentForTwiceThePingIntervalIsLost) {
    WebSocketConsumer::Timing timing;
    timing.ping_interval = 200ms;
    std::size_t pings = 0;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto peer = co_await accept_peer();
            peer->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
                pings += kind == websocket::frame_type::ping;
            });
            // Reading (which answers the pings) for three intervals, then silent.
            beast::flat_buffer buffer;
            asio::steady_timer stop_reading(io_, 650ms);
            stop_reading.async_wait(
                [&](boost::system::error_code) { beast::get_lowest_layer(peer->ws).cancel(); });
            (void)co_await peer->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            asio::steady_timer hold(io_, 2s);
            co_await hold.async_wait(asio::use_awaitable);
        },
        rethrow);
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { outcome = co_await session(url(), timing); },
        rethrow);
    io_.run_for(GUARD);
    EXPECT_GE(pings, 3u);
    EXPECT_EQ(describe(outcome), "error: No traffic from the server for 0.4 s");
}

// The client offers no extension: an answer that names one (every frame would then be read
// wrongly) refuses the handshake, and so does a subprotocol.
TEST_F(WebSocketSession, AnAnswerNamingWhatWasNotOfferedRefusesTheHandshake) {
    for (const auto field : {beast::http::field::sec_websocket_extensions,
                             beast::http::field::sec_websocket_protocol}) {
        const std::string named = field == beast::http::field::sec_websocket_extensions
                                      ? "permessage-deflate"
                                      : "alerts.v2";
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                websocket::stream<beast::tcp_stream> ws(
                    co_await acceptor_.async_accept(asio::use_awaitable));
                ws.set_option(websocket::stream_base::decorator(
                    [&](websocket::response_type& response) { response.set(field, named); }));
                co_await ws.async_accept(asio::use_awaitable);
                beast::flat_buffer buffer;
                (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            },
            rethrow);
        std::optional<Outcome> outcome;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { outcome = co_await session(url()); }, rethrow);
        io_.restart();
        io_.run_for(GUARD);
        EXPECT_EQ(describe(outcome),
                  fmt::format("error: WebSocket handshake refused: the server answered with {} "
                              "\"{}\", which was not offered",
                              field == beast::http::field::sec_websocket_extensions
                                  ? "the extension"
                                  : "the subprotocol",
                              named));
        EXPECT_THAT(describe(drain()), testing::IsEmpty()); // never connected
    }
}

// A close frame with a code no endpoint may send (RFC 6455, 7.4) is named as the server's fault,
// not taken as a close.
TEST_F(WebSocketSession, AnInvalidCloseCodeIsNamed) {
    const auto close_frame = [](std::uint16_t code) {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        return frame(static_cast<Opcode>(0x8), payload + "bye");
    };
    for (const std::uint16_t code : {65535, 5000, 2999}) {
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto peer = co_await accept_peer();
                co_await send_raw(*peer, close_frame(code));
                beast::flat_buffer buffer;
                (void)co_await peer->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            },
            rethrow);
        std::optional<Outcome> outcome;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { outcome = co_await session(url()); }, rethrow);
        io_.restart();
        io_.run_for(GUARD);
        // Beast refuses some itself (a receive error), the rest the session does.
        EXPECT_THAT(describe(outcome),
                    testing::AnyOf(testing::HasSubstr(fmt::format(
                                       "error: WebSocket protocol error: the server closed with "
                                       "code {}, which no endpoint may send",
                                       code)),
                                   testing::StartsWith("error: WebSocket receive error")))
            << code;
        if (code == 65535) {
            EXPECT_THAT(log(), testing::HasSubstr("code 65535 (invalid), reason \"bye\""));
        }
    }
}

// Status messages report the server's own feed: down, then up again, while the connection
// to the server carries on.
TEST_F(WebSocketSession, StatusMessagesReportTheServersFeedAndKeepTheConnection) {
    const auto result = exchange(frame(TEXT, R"({"data":{"connected":false},"type":"Status"})") +
                                 frame(TEXT, sample("Alert", "QBTX")) +
                                 frame(TEXT, R"({"type":"Status","data":{"connected":true}})"));

    EXPECT_THAT(
        describe(result.events),
        testing::ElementsAre("Connected", "Disconnected (server feed)", "Alert QBTX", "Connected"));
    EXPECT_EQ(describe(result.outcome), "error: Connection closed by server");
}

// Each ping gets exactly one pong with its payload, in order: empty, three bytes and the largest
// a control frame may carry (125).
TEST_F(WebSocketSession, EachPingIsAnsweredWithOnePongOfItsPayload) {
    const std::string largest(125, 'p');
    const auto result = exchange(frame(PING, "") + frame(PING, "abc") + frame(PING, largest) +
                                 frame(TEXT, R"({"type":"Status","data":{"connected":true}})"));

    EXPECT_THAT(result.pongs, testing::ElementsAre("", "abc", largest));
    EXPECT_THAT(describe(result.events), testing::ElementsAre("Connected", "Connected"));
    EXPECT_THAT(result.texts, testing::ElementsAre(APP_PONG));
    EXPECT_EQ(describe(result.outcome), "error: Connection closed by server");
}

// The server closes with a code and a reason: the connection ends with the consumer's own error,
// logged with the close frame, and Disconnected follows the row; shutdown during the reconnect
// wait ends the run without a second attempt and closes the channel.
TEST_F(WebSocketSession, RunReportsTheServersCloseAndStopsOnShutdownDuringTheWait) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto peer = co_await accept_peer();
            co_await send_raw(*peer, frame(TEXT, sample("Alert", "QBTX")));
            co_await peer->ws.async_close(
                websocket::close_reason(websocket::close_code::normal, "bye"), asio::use_awaitable);
        },
        rethrow);
    run_consumer([&](const AlertEvent& event) {
        if (std::holds_alternative<AlertEvent::Disconnected>(event.value))
            flag_.first.request();
    });

    EXPECT_THAT(describe(run_events_),
                testing::ElementsAre("Connected", "Alert QBTX", "Disconnected"));
    EXPECT_TRUE(channel_closed_);
    EXPECT_EQ(describe(run_outcome_), "success");
    EXPECT_THAT(log(), testing::HasSubstr(
                           "Alert WS: received Close frame from server: code 1000, reason \"bye\"\n"
                           "WebSocket error: Connection closed by server\n"));
    EXPECT_THAT(log(), testing::Not(testing::HasSubstr("Reconnecting")));
}

// Shutdown while connected: a close frame without code or reason goes out, the run returns
// success and no Disconnected is sent.
TEST_F(WebSocketSession, ShutdownWhileConnectedSendsACloseFrameWithoutStatus) {
    std::optional<websocket::close_reason> received_close;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto peer = co_await accept_peer();
            co_await send_raw(*peer, frame(TEXT, sample("Alert", "QBTX")));
            beast::flat_buffer buffer;
            auto [ec, n] =
                co_await peer->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec == websocket::error::closed)
                received_close = peer->ws.reason();
            else
                ADD_FAILURE() << "the server read ended with " << ec.message() << " after " << n
                              << " bytes";
        },
        rethrow);
    run_consumer([&](const AlertEvent& event) {
        if (std::holds_alternative<AlertEvent::Alert>(event.value))
            flag_.first.request();
    });

    EXPECT_THAT(describe(run_events_), testing::ElementsAre("Connected", "Alert QBTX"));
    EXPECT_TRUE(channel_closed_);
    EXPECT_EQ(describe(run_outcome_), "success");
    ASSERT_TRUE(received_close);
    EXPECT_EQ(received_close->code, websocket::close_code::none);
    EXPECT_TRUE(received_close->reason.empty());
}

// The server takes the TCP connection and the upgrade request but never answers it: shutdown
// ends the attempt at once (the guard is the only time limit), drops the connection and sends
// nothing on the channel.
TEST_F(WebSocketSession, ShutdownDuringTheHandshakeEndsTheAttemptAtOnce) {
    std::optional<boost::system::error_code> after_shutdown;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::streambuf request;
            co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::use_awaitable);
            flag_.first.request();
            char byte;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                           asio::as_tuple(asio::use_awaitable));
            after_shutdown = ec;
        },
        rethrow);
    run_consumer([](const AlertEvent&) {});

    EXPECT_THAT(describe(run_events_), testing::IsEmpty());
    EXPECT_TRUE(channel_closed_);
    EXPECT_EQ(describe(run_outcome_), "success");
    EXPECT_EQ(after_shutdown, asio::error::eof) << "the client keeps the connection open";
    EXPECT_THAT(log(), testing::Not(testing::HasSubstr("WebSocket error")));
}

// A peer that takes the connection and never answers (a load balancer in front of a dead
// server): the opening handshake, and for wss the TLS handshake, gives up at its time limit
// with an error that says so, and the attempt fails as any other, to be retried. A listener
// whose queue is full drops the connection request, so the TCP connect does the same.
TEST_F(WebSocketSession, EachStepOfOpeningGivesUpAtItsTimeLimit) {
    WebSocketConsumer::Timing timing;
    timing.connect_timeout = timing.tls_handshake_timeout = timing.handshake_timeout = 300ms;
    const auto attempt = [&](const std::string& target) {
        std::optional<Outcome> outcome;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { outcome = co_await session(target, timing); },
            rethrow);
        for (const auto end = std::chrono::steady_clock::now() + 10s;
             !outcome && std::chrono::steady_clock::now() < end;) {
            io_.restart();
            io_.run_for(20ms);
        }
        return describe(outcome);
    };
    // Takes connections, reads what they send, answers nothing.
    std::vector<std::shared_ptr<tcp::socket>> held;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto socket = std::make_shared<tcp::socket>(
                    co_await acceptor_.async_accept(asio::use_awaitable));
                held.push_back(socket);
                asio::co_spawn(
                    io_,
                    [socket]() -> asio::awaitable<void> {
                        char buf[4096];
                        for (;;) {
                            auto [ec, n] = co_await socket->async_read_some(
                                asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                            if (ec)
                                co_return;
                        }
                    },
                    asio::detached);
            }
        },
        asio::detached);
    const auto port = acceptor_.local_endpoint().port();
    EXPECT_EQ(attempt(fmt::format("ws://127.0.0.1:{}/alerts?api_key=K3Y", port)),
              "error: WebSocket opening handshake timed out after 0.3 s");
    EXPECT_EQ(attempt(fmt::format("wss://127.0.0.1:{}/alerts?api_key=K3Y", port)),
              "error: TLS handshake timed out after 0.3 s");

    // A listener that never accepts, its queue full: further connection requests are dropped.
    tcp::acceptor full(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    std::vector<tcp::socket> queued;
    for (int i = 0; i < 4; ++i) {
        queued.emplace_back(io_);
        queued.back().async_connect(full.local_endpoint(), [](boost::system::error_code) {});
    }
    io_.restart();
    io_.run_for(200ms);
    EXPECT_EQ(attempt(fmt::format("ws://127.0.0.1:{}/alerts", full.local_endpoint().port())),
              "error: TCP connect timed out after 0.3 s");
    EXPECT_THAT(log(), testing::Not(testing::HasSubstr("K3Y")));
}

// The server reported its own feed down, then the connection was lost: the new connection does
// not make the feed live. It stays down until the server reports it up.
TEST_F(WebSocketSession, AReconnectKeepsTheServersReportThatItsFeedIsDown) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            {
                auto peer = co_await accept_peer();
                co_await send_raw(*peer,
                                  frame(TEXT, R"({"type":"Status","data":{"connected":false}})"));
                co_await peer->ws.async_close(
                    websocket::close_reason(websocket::close_code::going_away),
                    asio::use_awaitable);
            }
            auto peer = co_await accept_peer();
            co_await send_raw(*peer,
                              frame(TEXT, sample("Alert", "QBTX")) +
                                  frame(TEXT, R"({"type":"Status","data":{"connected":true}})"));
            co_await read_texts(*peer, 1); // until the client goes
        },
        rethrow);
    run_consumer(
        [&](const AlertEvent& event) {
            if (std::holds_alternative<AlertEvent::Connected>(event.value) &&
                run_events_.size() > 2)
                flag_.first.request();
        },
        {.reconnect_delay = 50ms});
    EXPECT_THAT(describe(run_events_),
                testing::ElementsAre("Connected", "Disconnected (server feed)", "Disconnected",
                                     "Disconnected (server feed)", "Alert QBTX", "Connected"));
}

// Fixes the send buffer of this process's socket bound to `local` at its smallest size; false when
// there is no such socket.
bool shrink_send_buffer(const tcp::endpoint& local) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != local.port())
            continue;
        const int smallest = 1;
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) == 0;
    }
    return false;
}

// Shutdown while the answer to an app-level ping is still being written: the server reads
// nothing, so the client's socket fills and a pong write waits. The close frame still goes out,
// after that pong, and the shutdown is logged, as in every other state.
TEST_F(WebSocketSession, ShutdownWhileATextPongIsWrittenSendsTheCloseFrameAfterIt) {
    // A small receive buffer on the server's side stalls the client's writes soon.
    acceptor_ = tcp::acceptor(io_);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();

    constexpr std::size_t PINGS = 20000;
    std::unique_ptr<Peer> peer;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            peer = co_await accept_peer();
            // The client's socket is in this process: a send buffer of its own size stops the
            // kernel from growing it, so that its writes stall after a few kilobytes.
            const auto client = beast::get_lowest_layer(peer->ws).socket().remote_endpoint();
            EXPECT_TRUE(shrink_send_buffer(client)) << "no socket of this process at " << client;
            std::string pings;
            for (std::size_t i = 0; i < PINGS; ++i)
                pings += frame(TEXT, APP_PING);
            // Ends when the client has read them all or has gone.
            co_await asio::async_write(beast::get_lowest_layer(peer->ws), asio::buffer(pings),
                                       asio::as_tuple(asio::use_awaitable));
        },
        rethrow);
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { outcome = co_await session(url()); }, rethrow);

    // Until the client stops answering: it waits for the socket to take a pong.
    const auto answered = [&] {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find("Received app-level ping"); at != std::string::npos;
             at = text.find("Received app-level ping", at + 1))
            ++count;
        return count;
    };
    std::size_t pongs = 0;
    for (int i = 0, unchanged = 0; i < 2000 && unchanged < 10; ++i) {
        io_.run_for(10ms);
        const std::size_t now = answered();
        unchanged = now > 0 && now == pongs ? unchanged + 1 : 0;
        pongs = now;
    }
    ASSERT_GT(pongs, 0u);
    ASSERT_LT(pongs, PINGS) << "the client's writes never had to wait";

    flag_.first.request();
    // The server now reads the client's frames off the socket itself, answering nothing: every
    // pong, then a close frame, or the end of the connection without one.
    std::optional<std::size_t> texts_before_close;
    bool read_done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto& socket = beast::get_lowest_layer(peer->ws).socket();
            std::size_t texts = 0;
            for (;;) {
                unsigned char head[2];
                auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head),
                                                         asio::as_tuple(asio::use_awaitable));
                const std::size_t length = head[1] & 0x7f; // the client's frames here are small
                if (ec || length >= 126)
                    break;
                std::string masked_payload(4 + length, '\0');
                auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(masked_payload),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec2)
                    break;
                const int opcode = head[0] & 0x0f;
                if (opcode == 0x8) {
                    texts_before_close = texts;
                    break;
                }
                if (opcode == TEXT)
                    ++texts;
            }
            read_done = true;
        },
        rethrow);
    for (int i = 0; i < 3000 && !(read_done && outcome); ++i)
        io_.run_for(10ms);

    ASSERT_TRUE(read_done);
    ASSERT_TRUE(texts_before_close) << "the connection ended without a close frame";
    EXPECT_EQ(*texts_before_close, pongs); // the pong being written went out whole, first
    EXPECT_EQ(describe(outcome), "success");
    EXPECT_THAT(log(), testing::HasSubstr("Shutdown signal received, closing WebSocket"));
}

// A URL with user information: the connecting line shows it masked and without the query, and
// neither the password nor the key reaches the log or the error. Port 1 on loopback refuses.
TEST_F(WebSocketSession, ConnectingLineMasksThePasswordAndLeavesOutTheQuery) {
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            outcome = co_await session("ws://user:pa/s?s3cret@127.0.0.1:1/alerts?api_key=K3Y");
        },
        rethrow);
    io_.run_for(10s);
    const std::string logged = log();

    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(logged.substr(0, logged.find('\n')),
              "Connecting to WebSocket: ws://user:****@127.0.0.1:1/alerts");
    for (const char* secret : {"s3cret", "K3Y"}) {
        EXPECT_THAT(logged, testing::Not(testing::HasSubstr(secret)));
        EXPECT_THAT(outcome->error().report(), testing::Not(testing::HasSubstr(secret)));
    }
}

int int_option(tcp::socket& socket, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

TEST(WebSocketSessionSocket, SetsNoDelayAndKeepaliveTimesOnAConnectedSocket) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    ASSERT_TRUE(detail::set_tcp_keepalive(client));
    EXPECT_NE(int_option(client, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(int_option(client, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    // Three unanswered probes end it, and so do 30 s of data the peer does not acknowledge.
    EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
}

TEST(WebSocketSessionSocket, ReportsKeepaliveUnavailableOnASocketThatIsNotOpen) {
    asio::io_context io;
    tcp::socket closed(io);
    EXPECT_FALSE(detail::set_tcp_keepalive(closed));
}

} // namespace
} // namespace vantorel::core
