/*
 * Checks the parts of the WebSocket consumer that can be tested without a server that speaks the
 * protocol: the TCP options set on a socket, the hiding of a URL's query in a text, and what a
 * refused connection attempt logs and returns. The sockets are real ones on loopback, and the
 * refused attempt runs as a coroutine on the test's own io_context.
 */
#include <vantorel/core/ws_consumer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <log_capture.hpp>

namespace vantorel::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A failed getsockopt is recorded here, but the test goes on with -1, which a comparison with 0
// alone would let pass.
int int_option(tcp::socket& socket, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

TEST(WebSocketConsumerKeepalive, SetsNoDelayAndKeepaliveTimesOnAConnectedSocket) {
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. The blocking connect can return before accept is
    // called, as the listening socket's queue completes the TCP handshake.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    ASSERT_TRUE(WebSocketConsumer::set_tcp_keepalive(client));
    EXPECT_NE(int_option(client, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(int_option(client, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_KEEPINTVL), 10);
}

TEST(WebSocketConsumerKeepalive, ReportsUnavailableOnASocketThatIsNotOpen) {
    asio::io_context io;
    tcp::socket closed(io);
    EXPECT_FALSE(WebSocketConsumer::set_tcp_keepalive(closed));
}

TEST(MaskUrlQuery, HidesEveryCopyOfTheQueryAndNothingElse) {
    const std::string url = "wss://alerts.example:8443/ws?api_key=s3cret";
    EXPECT_EQ(mask_url_query("GET /ws?api_key=s3cret failed; again api_key=s3cret", url),
              "GET /ws?*** failed; again ***");
    EXPECT_EQ(mask_url_query("Connection refused", url), "Connection refused");
    // An empty query leaves nothing to search for, so the text must come back unchanged.
    EXPECT_EQ(mask_url_query("ws://h/?", "ws://h/?"), "ws://h/?");
    EXPECT_EQ(mask_url_query("text", "ws://h/path"), "text");
}

// A URL with user information: the connecting line shows it masked and without the query, and
// neither the password nor the key reaches the log or the error. Port 1 on loopback refuses.
TEST(WebSocketConsumerLog, ConnectingLineMasksThePasswordAndLeavesOutTheQuery) {
    test::LogCapture log;
    asio::io_context io;
    auto [alerts, receiver] = AlertChannel::create(io.get_executor());
    auto [stop, shutdown] = ShutdownFlag::create(io.get_executor());
    // The password holds a slash and a question mark, so cutting the URL at the first of either
    // would end inside it.
    WebSocketConsumer consumer("ws://user:pa/s?s3cret@127.0.0.1:1/alerts?api_key=K3Y");
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            outcome = co_await consumer.connect_and_consume(alerts, shutdown);
        },
        asio::detached);
    // Returns early once no work is left; an attempt still waiting after ten seconds leaves
    // outcome empty.
    io.run_for(std::chrono::seconds(10));
    const std::string logged = log.text();

    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(logged.substr(0, logged.find('\n')),
              "Connecting to WebSocket: ws://user:****@127.0.0.1:1/alerts");
    for (const char* secret : {"s3cret", "K3Y"}) {
        EXPECT_THAT(logged, testing::Not(testing::HasSubstr(secret)));
        EXPECT_THAT(outcome->error().report(), testing::Not(testing::HasSubstr(secret)));
    }
}

} // namespace
} // namespace vantorel::core
