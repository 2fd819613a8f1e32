/*
 * Chooses a queue name by taking one broker answer at a time and returning the next step with its
 * log lines, without doing any I/O. The usual path is probe, purge where a backlog must go,
 * declare, bind, take. A busy name, or a not-found answer to a purge or declare, leads back to a
 * probe of the next name. Suffix, attempt count, queue name and the found-in-place flag carry over
 * between answers, so each answer must belong to the step returned last.
 */
#include "queue_choice.hpp"

#include <larkspire/common/rabbitmq.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace larkspire::common::detail {

using Step = QueueChoice::Step;
using spdlog::level::debug;
using spdlog::level::info;

QueueChoice::QueueChoice(std::string exchange,
                         std::string base,
                         std::uint32_t max_attempts,
                         std::vector<std::string> drop_backlog_of,
                         std::uint64_t message_ttl_ms)
    : exchange_(std::move(exchange)), base_(std::move(base)), max_attempts_(max_attempts),
      drop_backlog_of_(std::move(drop_backlog_of)), message_ttl_ms_(message_ttl_ms) {
    // Exchange "a" and base "b" give "a.b" here; next_name() later turns it into "a.b-1", then
    // "a.b-2".
    queue_ = fmt::format("{}.{}", exchange_, candidate());
}

std::string QueueChoice::candidate() const {
    return suffix_ ? fmt::format("{}-{}", base_, *suffix_) : base_;
}

QueueChoice::Decision QueueChoice::next_name(std::vector<LogLine> log) {
    // Counts the names given up. With a limit of 3, the base, "-1" and "-2" are probed and the
    // third rejection fails; limits 0 and 1 both stop after the base.
    if (++attempts_ >= max_attempts_)
        return {Step::Fail, std::move(log),
                LarkSpireError::rabbitmq(
                    fmt::format("Could not find available queue after {} attempts (base: {})",
                                max_attempts_, base_),
                    static_cast<std::uint16_t>(ReplyCode::resource_locked))};
    suffix_ = suffix_ ? *suffix_ + 1 : 1;
    queue_ = fmt::format("{}.{}", exchange_, candidate());
    // The next name has not been probed yet; a flag left from the previous one would suppress its
    // creation line in bound().
    existed_ = false;
    return {Step::Probe, std::move(log), {}};
}

QueueChoice::Decision QueueChoice::probed(const AmqpResult<QueueDeclareOk>& answer) {
    if (answer && answer->consumer_count > 0)
        return next_name({{debug, fmt::format("Queue '{}' has {} active consumers, trying next",
                                              queue_, answer->consumer_count)}});
    if (!answer) {
        // Not-found means there is nothing to take over, so the name goes on to a declare, which
        // may still answer not-found itself.
        if (!is(answer.error().reply_code, ReplyCode::not_found))
            return {Step::Fail,
                    {},
                    LarkSpireError::rabbitmq(
                        fmt::format("Failed to check queue '{}': {}", queue_, answer.error()),
                        answer.error().reply_code)};
        return {Step::Declare, {}, {}};
    }
    existed_ = true;
    std::vector<LogLine> log{
        {info, fmt::format("Found available queue '{}' (exists, {} consumers) - ensuring "
                           "queue/DLQ config is current",
                           queue_, answer->consumer_count)}};
    // The match is on the full name with the exchange prefix, not on the base.
    const bool drop = std::find(drop_backlog_of_.begin(), drop_backlog_of_.end(), queue_) !=
                      drop_backlog_of_.end();
    if (drop && answer->message_count > 0)
        return {Step::Purge, std::move(log), {}};
    return {Step::Declare, std::move(log), {}};
}

QueueChoice::Decision QueueChoice::purged(const AmqpResult<std::uint32_t>& answer) {
    if (!answer) {
        // The probe has just found this queue, so not-found here does not mean that the name is
        // free to declare.
        if (is(answer.error().reply_code, ReplyCode::not_found))
            return next_name({{info, fmt::format("Queue '{}' is on a node that is down or "
                                                 "unreachable, trying next ({})",
                                                 queue_, answer.error())}});
        return {Step::Fail,
                {},
                LarkSpireError::rabbitmq(
                    fmt::format("Failed to empty queue '{}': {}", queue_, answer.error()),
                    answer.error().reply_code)};
    }
    return {Step::Declare,
            {{info, fmt::format("Dropped {} messages held by queue '{}' since this monitor left "
                                "it: copies of alerts shown since, or older ones",
                                *answer, queue_)}},
            {}};
}

QueueChoice::Decision QueueChoice::declared(const Result<void>& outcome) {
    if (outcome)
        return {Step::Bind, {}, {}};
    if (!is(outcome.error().reply_code(), ReplyCode::not_found))
        return {Step::Fail, {}, outcome.error()};
    return next_name({{info, fmt::format("Queue '{}' is on a node that is down or unreachable, "
                                         "trying next ({})",
                                         queue_, outcome.error().message())}});
}

QueueChoice::Decision QueueChoice::bound(const Result<void>& outcome) {
    if (!outcome)
        return {Step::Fail, {}, outcome.error()};
    // For a queue found in place, probed() has already logged the takeover.
    if (existed_)
        return {Step::Take, {}, {}};
    return {Step::Take,
            {{info, fmt::format("Created new queue '{}' for consumer '{}' (message TTL: {}ms)",
                                queue_, candidate(), message_ttl_ms_)}},
            {}};
}

} // namespace larkspire::common::detail
