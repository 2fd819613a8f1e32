// Which queue of its own a monitor takes on an exchange, as a state machine without I/O: the
// names "{exchange}.{base}", then "-1", "-2", ... are probed in turn; the first that does not
// exist, or exists without a consumer, is declared (with its dead-letter queue), bound and taken.
// Each broker answer goes in, and the next step comes out with the lines to log; the pool only
// performs the steps. So every path is tested without a broker.
#pragma once

#include "amqp_connection.hpp"

#include <larkspire/common/error.hpp>

#include <spdlog/common.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::common::detail {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

class QueueChoice {
  public:
    enum class Step {
        Probe,   // ask whether queue() exists and how many consumers it has (a passive declare)
        Purge,   // drop the messages queue() holds
        Declare, // declare queue() and dlq() in their current form
        Bind,    // bind queue() to the exchange
        Take,    // queue() is this monitor's
        Fail,    // give up with `error`
    };

    struct Decision {
        Step step;
        std::vector<LogLine> log;
        std::optional<LarkSpireError> error; // with Fail
    };

    // `drop_backlog_of`: queues whose messages are dropped before they are taken again (queues
    // this monitor left at a move: what they hold are copies of what it has shown since, and
    // alerts older than the move). `message_ttl_ms` is only for the log.
    QueueChoice(std::string exchange,
                std::string base,
                std::uint32_t max_attempts,
                std::vector<std::string> drop_backlog_of,
                std::uint64_t message_ttl_ms);

    // The queue the steps are about, and its dead-letter queue.
    [[nodiscard]] const std::string& queue() const { return queue_; }
    [[nodiscard]] std::string dlq() const { return queue_ + ".dlq"; }

    // The first step: probe the first name.
    [[nodiscard]] Decision start() const { return {Step::Probe, {}, {}}; }

    // The probe's answer. A name with a consumer is taken by another monitor, so the next name
    // is probed (up to `max_attempts` names: then Fail with 405 RESOURCE_LOCKED); a missing
    // queue is declared; an idle one is declared again (purged first when its backlog is to
    // be dropped); any other refusal fails: "Failed to check queue '{}': {}".
    [[nodiscard]] Decision probed(const AmqpResult<QueueDeclareOk>& answer);

    // The purge's answer. A queue on a node that is down (404) passes to the next name; another
    // refusal fails: "Failed to empty queue '{}': {}".
    [[nodiscard]] Decision purged(const AmqpResult<std::uint32_t>& answer);

    // How declaring the pair went. A queue on a node that is down answers 404 even to a
    // declare: the next name; any other error fails as it stands.
    [[nodiscard]] Decision declared(const Result<void>& outcome);

    // How binding went: Take, or Fail with the error as it stands.
    [[nodiscard]] Decision bound(const Result<void>& outcome);

  private:
    // Moves to the next name, or fails once `max_attempts` names were tried.
    Decision next_name(std::vector<LogLine> log);
    [[nodiscard]] std::string candidate() const;

    std::string exchange_;
    std::string base_;
    std::uint32_t max_attempts_;
    std::vector<std::string> drop_backlog_of_;
    std::uint64_t message_ttl_ms_;
    std::optional<std::uint32_t> suffix_;
    std::uint32_t attempts_ = 0;
    std::string queue_;
    bool existed_ = false; // the probe found queue() in place
};

} // namespace larkspire::common::detail
