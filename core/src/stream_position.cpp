#include <vantorel/core/stream_position.hpp>

namespace vantorel::core {

using larkspire::common::StreamOffset;

StreamPosition::StreamPosition(std::optional<Clock::time_point> since)
    : since_(since), asked_(since.has_value()) {}

StreamOffset StreamPosition::resume_from(Clock::time_point now) {
    checking_start_ = false;
    if (next_)
        return {StreamOffset::Kind::Offset, *next_};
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
    if (next_ && *offset < *next_)
        return Verdict::Repeat;
    next_ = *offset + 1;
    return Verdict::Take;
}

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
    restarted_ = true;
    checking_start_ = false;
}

} // namespace vantorel::core
