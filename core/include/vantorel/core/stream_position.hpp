// Where a stream monitor is in the desk's stream, as a state machine without I/O: where the next
// read starts (after the last delivery taken, so that a lost connection, a move to another node
// or a broker restart loses and repeats nothing), and whether a delivery is one to show.
#pragma once

#include <larkspire/common/rabbitmq.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantorel::core {

class StreamPosition {
  public:
    using Clock = std::chrono::system_clock;

    // `since`: where the first read starts (a back-fill); none: at the next alert published.
    explicit StreamPosition(std::optional<Clock::time_point> since);

    // Where the next read starts, `now` being the time of the read: at the last delivery placed
    // (which the stream that holds it always hands over again at once, as a repeat, so that a
    // read that gets nothing tells a stream declared again since, see awaiting_first); before any,
    // at `since` (the broker attaches at the chunk holding it), and without one at the next
    // message, the first time, and at the time of that first read after it, so that an outage
    // before the first alert loses nothing either (the chunk may then hand over a few older alerts,
    // which are shown: they come late).
    [[nodiscard]] larkspire::common::StreamOffset resume_from(Clock::time_point now);

    enum class Verdict {
        Take,       // a new delivery: show it (or skip it as unreadable), then acknowledge it
        Repeat,     // before the position: shown already (the broker starts at a chunk's start)
        Unnumbered, // no offset: what is read is not a stream
    };

    // A delivery at `offset`; the position moves past it when it is taken.
    Verdict place(std::optional<std::int64_t> offset);

    // Whether an alert published at `published`, just taken, is older than the `since` asked
    // for: only the first deliveries after a read that started there can be, since the broker
    // starts at the chunk that holds that time. Later ones are never dropped, so that
    // publishers whose clocks differ a little lose nothing.
    [[nodiscard]] bool before_start(Clock::time_point published);

    // The stream was deleted and declared again: its offsets start afresh, and the next read
    // starts at its first message.
    void restart();

    // How many messages the stream dropped (its retention) before this monitor could read them:
    // a read that resumed at an offset whose first delivery lies beyond it. Told once, after
    // that delivery is placed; nothing when none were dropped.
    [[nodiscard]] std::optional<std::uint64_t> take_expired();

    // Whether the read resumed at the last delivery placed has had no delivery yet. The stream
    // that holds that delivery hands it over (or, when its retention dropped it, the first it
    // kept) at once; nothing coming means that the stream was declared again since with fewer
    // messages, or holds none: either way it is read from its first message (restart).
    [[nodiscard]] bool awaiting_first() const { return awaiting_first_; }

    // The offset the next read starts after, when a delivery was taken.
    [[nodiscard]] std::optional<std::int64_t> next_offset() const { return next_; }

  private:
    std::optional<Clock::time_point> since_;
    std::optional<std::int64_t> next_;
    bool restarted_ = false;
    bool asked_;                  // `since` is the trader's, not the time of the first read
    bool checking_start_ = false; // the read started at `since`: its first alerts may be older
    std::optional<std::int64_t> resumed_at_; // the read resumed here: its first delivery not in
    std::optional<std::uint64_t> expired_;   // dropped before the read, not told yet
    bool awaiting_first_ = false;
};

} // namespace vantorel::core
