// Whether a source's connection is still alive, and what the log may keep of what came on it:
// decisions without I/O, each told the time, so that every path is tested without a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::core {

// Watches one WebSocket connection: a ping goes out every `ping_every`, the connection counts
// as lost once nothing at all (a message, a ping, a pong, a close frame) has come for twice
// that, and a closing handshake the server began ends the connection `close_within` after its
// close frame, whether or not the server closes its side.
class FeedWatch {
  public:
    using Clock = std::chrono::steady_clock;

    FeedWatch(Clock::duration ping_every, Clock::duration close_within, Clock::time_point now);

    // Something came from the server.
    void heard(Clock::time_point now);
    // The server's close frame came: from now on only the closing handshake's bound counts.
    void close_received(Clock::time_point now);
    // A ping was handed to the connection (`due` said Ping); the next is due `ping_every` later.
    void pinged(Clock::time_point now);

    enum class Due {
        Nothing,      // nothing is due yet
        Ping,         // send a ping
        Silent,       // nothing came for twice the ping interval: the connection is lost
        CloseTimeout, // the closing handshake outlived its bound: drop the connection
    };
    // What is due at `now`, the end of the connection before a ping.
    [[nodiscard]] Due due(Clock::time_point now) const;
    // When something is due next.
    [[nodiscard]] Clock::time_point next_due() const;
    // How long nothing may come before the connection counts as lost.
    [[nodiscard]] Clock::duration silence_limit() const { return 2 * ping_every_; }

  private:
    Clock::duration ping_every_;
    Clock::duration close_within_;
    Clock::time_point last_heard_;
    Clock::time_point next_ping_;
    bool closing_ = false;
    Clock::time_point close_deadline_{};
};

// What the log keeps of a payload that came from outside (a WebSocket message, a broker body):
// the whole text when it has at most LOGGED_PAYLOAD_BYTES, else that many bytes (cut before a
// UTF-8 character that would not fit whole) and its length: "{...... (16777216 bytes)".
inline constexpr std::size_t LOGGED_PAYLOAD_BYTES = 512;
[[nodiscard]] std::string logged_payload(std::string_view payload);

// A count as the footer and the log write it, in groups of three digits: "3,309".
[[nodiscard]] std::string grouped(std::uint64_t n);

// "1 alert" or "3,309 alerts".
[[nodiscard]] std::string alerts_count(std::uint64_t n);

} // namespace vantorel::core
