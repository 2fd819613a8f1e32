// Whether a source's connection is still alive, and what the log may keep of what came on it:
// decisions without I/O, each told the time, so that every path is tested without a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a queue monitor tells after an outage. Alerts that wait in its queue longer than the
// queue's time-to-live go to its dead-letter queue, which keeps each for its own time-to-live:
// counted there, the alerts that expired during the outage are exact while the outage was
// shorter than that, and a lower bound after a longer one, when only the window in which some
// may be missing can be told.
class OutageLedger {
  public:
    using Clock = std::chrono::system_clock;

    explicit OutageLedger(std::chrono::milliseconds dlq_ttl) : dlq_ttl_(dlq_ttl) {}

    struct Window {
        Clock::time_point from, to;
        friend bool operator==(const Window&, const Window&) = default;
    };

    // A live session was lost; it last heard from the broker at `last_heard`. An outage not
    // told yet keeps its start: two in a row are told as one.
    void lost(Clock::time_point last_heard);
    // A session is live again at `now`: the outage to count, while one is untold.
    [[nodiscard]] std::optional<Window> reconnected(Clock::time_point now);

    // What to say of `window` once counted at `counted_at` (`expired` of the dead-letter queue's
    // messages expired in it, `held` in all; `complete` false when not every one could be
    // read), or when it could not be counted at all (`expired` none). The outage is then told.
    struct Told {
        std::string footer; // short, for the footer and the notice
        std::string log;    // the whole of it, for the log
        bool loss = false;  // alerts were lost, or may have been
    };
    [[nodiscard]] Told told(const Window& window,
                            std::optional<std::uint64_t> expired,
                            std::uint64_t held,
                            bool complete,
                            Clock::time_point counted_at);

  private:
    std::chrono::milliseconds dlq_ttl_;
    std::optional<Clock::time_point> since_; // the untold outage began then
};

// Whether this clock and the publishers' differ, judged from how late each delivery is taken
// after its publishing time. A steady difference shows as every delivery of a live feed late by
// about the same amount: SKEW_SAMPLES deliveries in a row, over SKEW_SPAN at least (a backlog
// after an outage comes in a burst, and its alerts are truly late), that differ by at most
// SKEW_SPREAD, all at least LATE_AFTER_SKEW off. Lateness is then judged with the difference
// taken off.
class ClockSkewWatch {
  public:
    using Duration = std::chrono::system_clock::duration;
    static constexpr std::size_t SKEW_SAMPLES = 10;
    static constexpr std::chrono::seconds SKEW_SPAN{30};
    static constexpr std::chrono::seconds SKEW_SPREAD{2};

    explicit ClockSkewWatch(std::chrono::milliseconds late_after) : late_after_(late_after) {}

    // A delivery taken `delay` after its publishing time (by this clock; negative when this
    // clock is behind), at `arrived`. When the judgement changes, what the footer says from
    // now on: "clock 2h ahead of the publishers: late marks off", or empty once they agree.
    [[nodiscard]] std::optional<std::string> observe(Duration delay,
                                                     std::chrono::steady_clock::time_point arrived);
    // Whether a delivery taken `delay` after its publishing time is late, the difference taken
    // off.
    [[nodiscard]] bool late(Duration delay) const { return delay - skew_ > late_after_; }
    [[nodiscard]] Duration skew() const { return skew_; }

  private:
    std::chrono::milliseconds late_after_;
    struct Sample {
        std::chrono::steady_clock::time_point arrived;
        Duration delay;
    };
    std::vector<Sample> window_; // the last SKEW_SAMPLES, oldest first
    Duration skew_{};
};

// A local time of day as the footer shows it: "14:32:07".
[[nodiscard]] std::string local_clock(std::chrono::system_clock::time_point t);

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
