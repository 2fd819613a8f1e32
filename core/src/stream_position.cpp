#include <vantorel/core/stream_position.hpp>

#include <utility>

namespace vantorel::core {

using larkspire::common::StreamOffset;

StreamPosition::StreamPosition(std::optional<Clock::time_point> since)
    : since_(since), asked_(since.has_value()) {}

StreamOffset StreamPosition::resume_from(Clock::time_point now) {
    checking_start_ = false;
    resumed_at_.reset();
    awaiting_first_ = false;
    if (next_) {
        resumed_at_ = next_;
        awaiting_first_ = true;
        return {StreamOffset::Kind::Offset, *next_ - 1};
    }
    if (restarted_)
        return {StreamOffset::Kind::First, 0};
    if (since_) {
        // Only a start the trader asked for drops what is older; after a first read that took
        // nothing, a few alerts older than it are shown rather than lost.
        checking_start_ = asked_;
        // The broker reads the time as unsigned seconds: one before 1970 would be far ahead.
        if (Clock::to_time_t(*since_) < 0)
            return {StreamOffset::Kind::First, 0};
        return {StreamOffset::Kind::Timestamp, Clock::to_time_t(*since_)};
    }
    since_ = now;
    return {StreamOffset::Kind::Next, 0};
}

StreamPosition::Verdict StreamPosition::place(std::optional<std::int64_t> offset) {
    if (!offset)
        return Verdict::Unnumbered;
    awaiting_first_ = false;
    if (next_ && *offset < *next_)
        return Verdict::Repeat;
    // The broker starts at the chunk that holds the offset asked for, at or before it: a first
    // delivery beyond it means that what lay between is gone.
    if (resumed_at_ && *offset > *resumed_at_)
        expired_ = static_cast<std::uint64_t>(*offset - *resumed_at_);
    resumed_at_.reset();
    next_ = *offset + 1;
    return Verdict::Take;
}

std::optional<std::uint64_t> StreamPosition::take_expired() { return std::exchange(expired_, {}); }

bool StreamPosition::before_start(Clock::time_point published) {
    if (!checking_start_)
        return false;
    if (published < *since_)
        return true;
    checking_start_ = false;
    return false;
}

void StreamPosition::restart() {
    next_.reset();
    resumed_at_.reset();
    awaiting_first_ = false;
    restarted_ = true;
    checking_start_ = false;
}

} // namespace vantorel::core
