#include <larkspire/common/rabbitmq.hpp>
#include <vantorel/core/reconnect.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vantorel::core {

using Action = ReconnectFsm::Action;
using Result = ReconnectFsm::Result;

Result ReconnectFsm::consume_refused(std::uint16_t reply_code) {
    using larkspire::common::ReplyCode;
    // Another monitor started on this queue while this one was away (or at the same moment):
    // the broker keeps it to that one, and this one takes the next free name.
    if (larkspire::common::is(reply_code, ReplyCode::resource_locked))
        return Result::QueueTaken;
    // The queue was deleted or lives on a node that is down: without it every later attempt
    // would fail the same way.
    if (larkspire::common::is(reply_code, ReplyCode::not_found))
        return Result::QueueVanished;
    if (larkspire::common::is(reply_code, ReplyCode::access_refused) ||
        larkspire::common::is(reply_code, ReplyCode::not_allowed))
        return Result::Refused;
    return Result::Failed;
}

Result ReconnectFsm::stream_consume_refused(std::uint16_t reply_code,
                                            unsigned refused_before,
                                            std::size_t nodes) {
    using larkspire::common::ReplyCode;
    if (larkspire::common::is(reply_code, ReplyCode::precondition_failed)) {
        if (refused_before + 1 >= 3 * std::max<std::size_t>(nodes, 1))
            return Result::Fatal;
        return nodes > 1 ? Result::NodeLost : Result::Failed;
    }
    if (larkspire::common::is(reply_code, ReplyCode::not_found))
        return Result::QueueVanished;
    if (larkspire::common::is(reply_code, ReplyCode::access_refused) ||
        larkspire::common::is(reply_code, ReplyCode::not_allowed))
        return Result::Refused;
    return Result::Failed;
}

Result ReconnectFsm::consumer_failed(bool other_nodes_to_try) {
    return other_nodes_to_try ? Result::NodeLost : Result::Lost;
}

// Lines passed in stay first; the stopping line is appended after them.
ReconnectFsm::Step ReconnectFsm::connect_unless(bool shutdown_requested, std::vector<LogLine> log) {
    if (shutdown_requested) {
        log.push_back({spdlog::level::info, texts_.stopping});
        return {Action::End, std::move(log)};
    }
    return {Action::Connect, std::move(log)};
}

ReconnectFsm::Step ReconnectFsm::next(Result result,
                                      bool shutdown_requested,
                                      std::string_view error,
                                      std::chrono::steady_clock::duration live_for) {
    switch (result) {
    case Result::Start:
        return connect_unless(shutdown_requested);
    case Result::Shutdown:
    case Result::Fatal:
        return {Action::End, {}};
    case Result::Failed:
    case Result::NodeLost:
    case Result::Lost:
    case Result::Unanswered:
    case Result::Refused:
        queue_lost_ = false;
        // Another node of a cluster is tried at once (the delay is for when every node has
        // failed), and so is the first attempt after a session that was live a while; an
        // unanswered attempt has waited its time limit already.
        at_once_ = result == Result::NodeLost || result == Result::Unanswered ||
                   (result == Result::Lost && live_for >= delays_.retry);
        refused_ = result == Result::Refused;
        if (result == Result::Lost || result == Result::NodeLost)
            refused_wait_ = {}; // a live session ends a run of refusals
        if (texts_.failure_prefix.empty())
            return {Action::Report, {}};
        return {Action::Report, {{spdlog::level::err, texts_.failure_prefix + std::string(error)}}};
    case Result::QueueVanished:
    case Result::QueueTaken:
        queue_lost_ = true;
        at_once_ = false;
        refused_ = false;
        return {Action::Report, {}};
    case Result::Reported:
        if (shutdown_requested)
            return {Action::End, {}};
        // A queue set up again can be consumed at once.
        if (queue_lost_)
            return {Action::Restore, {}};
        if (at_once_) {
            at_once_ = false;
            return connect_unless(false, {{spdlog::level::info, texts_.reconnecting}});
        }
        if (refused_) {
            // A refusal that repeats is asked again less and less often: it is not mended by
            // asking, and each attempt is a line in the server's or the broker's log.
            refused_wait_ = refused_wait_ == std::chrono::steady_clock::duration{}
                                ? delays_.retry
                                : std::min(2 * refused_wait_, delays_.refused_max);
            if (refused_wait_ == delays_.retry)
                return wait(refused_wait_);
            return wait(
                refused_wait_,
                {{spdlog::level::info,
                  fmt::format(
                      "Refused again: the next attempt in {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(refused_wait_).count())}});
        }
        return wait(delays_.retry);
    case Result::Restored:
        queue_lost_ = false;
        return connect_unless(shutdown_requested);
    case Result::RestoreFailed:
        queue_lost_ = false;
        if (shutdown_requested)
            return {Action::End, {}};
        return wait(delays_.retry);
    case Result::Elapsed:
        return connect_unless(shutdown_requested, {{spdlog::level::info, texts_.reconnecting}});
    case Result::Woken:
        if (shutdown_requested)
            return {Action::End, {}};
        return connect_unless(false);
    }
    return {Action::End, {}};
}

} // namespace vantorel::core
