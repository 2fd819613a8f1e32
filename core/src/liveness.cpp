/*
 * Keeps the timing and wording for a live alert feed: when a connection needs a ping or counts as
 * dead, what an outage may have cost, and whether the publishers' clocks differ from this one. No
 * clock is read here; callers pass in the times, so results depend on the arguments and stored
 * state alone. FeedWatch gives its verdict through due(), and next_due() tells when that verdict
 * can next change. OutageLedger goes from lost() through reconnected() to told(), which closes the
 * outage. ClockSkewWatch judges a sliding window of delays.
 */
#include <vantorel/core/liveness.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace vantorel::core {

FeedWatch::FeedWatch(Clock::duration ping_every,
                     Clock::duration close_within,
                     Clock::time_point now)
    : ping_every_(ping_every), close_within_(close_within), last_heard_(now),
      next_ping_(now + ping_every) {}

// The maximum keeps an older time, arriving out of order, from moving the silence limit backwards.
void FeedWatch::heard(Clock::time_point now) { last_heard_ = std::max(last_heard_, now); }

// The first close fixes the deadline. A repeated one counts as something heard but cannot postpone
// the end.
void FeedWatch::close_received(Clock::time_point now) {
    heard(now);
    if (closing_)
        return;
    closing_ = true;
    close_deadline_ = now + close_within_;
}

// Counts from the actual sending, so a late ping is not followed by a burst to catch up. Until
// this is called, due() keeps answering Ping.
void FeedWatch::pinged(Clock::time_point now) { next_ping_ = now + ping_every_; }

FeedWatch::Due FeedWatch::due(Clock::time_point now) const {
    if (closing_)
        return now >= close_deadline_ ? Due::CloseTimeout : Due::Nothing;
    // Silence is tested before the ping: when both are due, the connection is given up rather than
    // pinged again.
    if (now - last_heard_ >= silence_limit())
        return Due::Silent;
    if (now >= next_ping_)
        return Due::Ping;
    return Due::Nothing;
}

// Mirrors the conditions in due(): once this time is reached with no event in between, due()
// answers something other than Nothing.
FeedWatch::Clock::time_point FeedWatch::next_due() const {
    if (closing_)
        return close_deadline_;
    return std::min(next_ping_, last_heard_ + silence_limit());
}

std::string logged_payload(std::string_view payload) {
    if (payload.size() <= LOGGED_PAYLOAD_BYTES)
        return std::string(payload);
    std::size_t cut = LOGGED_PAYLOAD_BYTES;
    // Back to the start of the character that the cut would split: continuation bytes are
    // 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}... ({} bytes)", payload.substr(0, cut), payload.size());
}

// Only the first loss sets the start, so failed attempts during one outage do not shorten its
// window.
void OutageLedger::lost(Clock::time_point last_heard) {
    if (!since_)
        since_ = last_heard;
}

// Leaves since_ set. If the connection drops again before told(), the next window still begins at
// the first loss.
std::optional<OutageLedger::Window> OutageLedger::reconnected(Clock::time_point now) {
    if (!since_)
        return std::nullopt;
    return Window{*since_, now};
}

// An exact count needs a number, a complete count and a young enough window. With a 60 s
// time-to-live, an outage starting at 12:00:00 is exact when counted at 12:00:55 (55 + 5 <= 60),
// but not at 12:00:56.
OutageLedger::Told OutageLedger::told(const Window& window,
                                      std::optional<std::uint64_t> expired,
                                      std::uint64_t held,
                                      bool complete,
                                      Clock::time_point counted_at) {
    since_.reset();
    const std::string from = local_clock(window.from), to = local_clock(window.to);
    // The dead-letter queue has dropped nothing of the outage while the oldest alert that can
    // have expired in it (at the outage's start) is younger than its time-to-live, with a few
    // seconds to spare for the clocks' resolution.
    const bool exact =
        expired && complete && counted_at - window.from + std::chrono::seconds(5) <= dlq_ttl_;
    if (exact) {
        const std::string what = *expired == 0
                                     ? std::string("no alert expired while disconnected")
                                     : alerts_count(*expired) + " expired while disconnected";
        return {what,
                fmt::format("{} from {} to {} (counted in the dead-letter queue)", what, from, to),
                *expired > 0};
    }
    const auto ttl_s = std::chrono::duration_cast<std::chrono::seconds>(dlq_ttl_).count();
    std::string log = fmt::format("Alerts may be missing from {} to {}: ", from, to);
    if (expired)
        log += fmt::format("{} expired that the dead-letter queue still holds ({} in all), and it "
                           "keeps them for {} s only",
                           alerts_count(*expired), grouped(held), ttl_s);
    else
        log += "the dead-letter queue could not be counted";
    log += "; rabbitmq.mode = \"stream\" keeps every alert across an outage";
    return {fmt::format("alerts may be missing {}-{} (see stream mode)", from, to), std::move(log),
            true};
}

namespace {

// "2h", "45 min", "90 s": a clock difference as the footer says it, rounded to its unit.
std::string rough(std::chrono::system_clock::duration d) {
    using namespace std::chrono;
    const auto s = duration_cast<seconds>(d).count();
    // A unit is used from two of it upwards, rounded half up: 5400 s gives "90 min", 9000 s gives
    // (9000 + 1800) / 3600 = "3h".
    if (s >= 2 * 3600)
        return fmt::format("{}h", (s + 1800) / 3600);
    if (s >= 2 * 60)
        return fmt::format("{} min", (s + 30) / 60);
    return fmt::format("{} s", s);
}

} // namespace

// Returns nothing while the verdict stands, an empty string when a reported skew has ended, and a
// text when a skew is new or has moved.
std::optional<std::string> ClockSkewWatch::observe(Duration delay,
                                                   std::chrono::steady_clock::time_point arrived) {
    if (window_.size() == SKEW_SAMPLES)
        window_.erase(window_.begin());
    window_.push_back({arrived, delay});
    if (window_.size() < SKEW_SAMPLES || arrived - window_.front().arrived < SKEW_SPAN)
        return std::nullopt;
    auto low = window_.front().delay, high = low;
    for (const auto& s : window_) {
        low = std::min(low, s.delay);
        high = std::max(high, s.delay);
    }
    if (high - low > SKEW_SPREAD)
        return std::nullopt; // not steady: publishers that differ, or alerts truly late
    // The least delayed is the nearest to the clocks' difference alone.
    const Duration found = delay >= Duration::zero() ? low : high;
    const bool off = found > late_after_ || -found > late_after_;
    if (!off) {
        if (skew_ == Duration::zero())
            return std::nullopt;
        skew_ = Duration::zero();
        return std::string();
    }
    // Compares with the skew last reported, not the last one measured, so small jitter stays quiet
    // while a slow drift is reported once it adds up to more than SKEW_SPREAD.
    if (skew_ != Duration::zero() && found - skew_ <= SKEW_SPREAD && skew_ - found <= SKEW_SPREAD)
        return std::nullopt;
    skew_ = found;
    return fmt::format("clock {} {} the publishers: late marks off",
                       rough(found > Duration::zero() ? found : -found),
                       found > Duration::zero() ? "ahead of" : "behind");
}

std::string local_clock(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so the positions still to be visited stay valid: 1234567 becomes
    // 1234,567 and then 1,234,567.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

std::string alerts_count(std::uint64_t n) { return grouped(n) + (n == 1 ? " alert" : " alerts"); }

} // namespace vantorel::core
