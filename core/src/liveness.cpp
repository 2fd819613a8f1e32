#include <vantorel/core/liveness.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vantorel::core {

FeedWatch::FeedWatch(Clock::duration ping_every,
                     Clock::duration close_within,
                     Clock::time_point now)
    : ping_every_(ping_every), close_within_(close_within), last_heard_(now),
      next_ping_(now + ping_every) {}

void FeedWatch::heard(Clock::time_point now) { last_heard_ = std::max(last_heard_, now); }

void FeedWatch::close_received(Clock::time_point now) {
    heard(now);
    if (closing_)
        return;
    closing_ = true;
    close_deadline_ = now + close_within_;
}

void FeedWatch::pinged(Clock::time_point now) { next_ping_ = now + ping_every_; }

FeedWatch::Due FeedWatch::due(Clock::time_point now) const {
    if (closing_)
        return now >= close_deadline_ ? Due::CloseTimeout : Due::Nothing;
    if (now - last_heard_ >= silence_limit())
        return Due::Silent;
    if (now >= next_ping_)
        return Due::Ping;
    return Due::Nothing;
}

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

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

std::string alerts_count(std::uint64_t n) {
    return grouped(n) + (n == 1 ? " alert" : " alerts");
}

} // namespace vantorel::core
