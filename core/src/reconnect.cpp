#include <larkspire/common/rabbitmq.hpp>
#include <vantorel/core/reconnect.hpp>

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
    return Result::Failed;
}

Result ReconnectFsm::consumer_failed(bool other_nodes_to_try) {
    return other_nodes_to_try ? Result::NodeLost : Result::Failed;
}

ReconnectFsm::Step ReconnectFsm::connect_unless(bool shutdown_requested, std::vector<LogLine> log) {
    if (shutdown_requested) {
        log.push_back({spdlog::level::info, texts_.stopping});
        return {Action::End, std::move(log)};
    }
    return {Action::Connect, std::move(log)};
}

ReconnectFsm::Step
ReconnectFsm::next(Result result, bool shutdown_requested, std::string_view error) {
    switch (result) {
    case Result::Start:
        return connect_unless(shutdown_requested);
    case Result::Shutdown:
    case Result::Fatal:
        return {Action::End, {}};
    case Result::Failed:
    case Result::NodeLost:
        queue_lost_ = false;
        node_lost_ = result == Result::NodeLost;
        if (texts_.failure_prefix.empty())
            return {Action::Report, {}};
        return {Action::Report, {{spdlog::level::err, texts_.failure_prefix + std::string(error)}}};
    case Result::QueueVanished:
    case Result::QueueTaken:
        queue_lost_ = true;
        node_lost_ = false;
        return {Action::Report, {}};
    case Result::Reported:
        if (shutdown_requested)
            return {Action::End, {}};
        // A queue set up again can be consumed at once, and so can another node of a cluster
        // (the delay is for when every node has failed); anything else waits its delay.
        if (queue_lost_)
            return {Action::Restore, {}};
        if (node_lost_) {
            node_lost_ = false;
            return connect_unless(false, {{spdlog::level::info, texts_.reconnecting}});
        }
        return {Action::Wait, {}};
    case Result::Restored:
        queue_lost_ = false;
        return connect_unless(shutdown_requested);
    case Result::RestoreFailed:
        queue_lost_ = false;
        return {shutdown_requested ? Action::End : Action::Wait, {}};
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
