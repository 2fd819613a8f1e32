// The reconnect loop that both alert sources share, as a state machine without I/O: told how the
// source's last action ended, it returns the next action and the lines to log. The sources only
// perform its actions (see run_reconnecting in source.hpp), so every path of the loop is tested
// here without a socket.
#pragma once

#include <spdlog/common.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

class ReconnectFsm {
  public:
    enum class Action {
        Connect, // connect and consume until the session ends
        Report,  // tell the display that the source is disconnected
        Restore, // set the queue up again: declare a vanished one, or find a free one for a taken
                 // one
        Wait,    // wait the reconnect delay, cut short by shutdown
        End,     // the run is over, without error
    };

    // How the last action ended.
    enum class Result {
        Start,         // nothing has run yet
        Shutdown,      // shutdown ended it (a session logs that itself)
        Failed,        // the session failed; its error text comes with it
        NodeLost,      // the session lost its node, and other nodes are left to try at once
        QueueVanished, // the session found its queue gone (the failure is logged)
        QueueTaken,    // another consumer holds the session's queue (logged by the session)
        Fatal,         // the session met what no retry mends (logged by the session): the end
        Reported,
        Restored,
        RestoreFailed, // logged by the restore
        Elapsed,       // the whole delay passed
        Woken,         // the shutdown flag changed during the wait
    };

    struct LogLine {
        spdlog::level::level_enum level;
        std::string text;
        friend bool operator==(const LogLine&, const LogLine&) = default;
    };

    struct Step {
        Action action;
        std::vector<LogLine> log;
    };

    // The source's own words.
    struct Texts {
        std::string stopping;       // shutdown found requested before connecting
        std::string reconnecting;   // the delay has passed
        std::string failure_prefix; // before a failed session's error; empty: the session logs it
    };

    explicit ReconnectFsm(Texts texts) : texts_(std::move(texts)) {}

    // How a broker session ends when the broker refuses its consume, by the refusal's reply
    // code: QueueTaken when another consumer holds the queue (405 RESOURCE_LOCKED), QueueVanished
    // when the queue is gone (404 NOT_FOUND: deleted, or on a node that is down), else Failed.
    [[nodiscard]] static Result consume_refused(std::uint16_t reply_code);

    // The same for a stream's consume, `refused_before` being how many consumes the broker
    // refused just before this one and `nodes` how many addresses the monitor has: 406
    // PRECONDITION_FAILED ends the run (Fatal) once three in a row per node had it, as a queue
    // of another type under the stream's name has every time. Before that it is Failed on a
    // single node (a stream just declared has it too, until its replica on the node has
    // started), and NodeLost in a cluster: a monitor reads the stream's member on the node it is
    // connected to, and a node without a running member refuses it, so the next node is tried
    // at once. QueueVanished without the stream (404); else Failed. A stream is never another
    // monitor's.
    [[nodiscard]] static Result
    stream_consume_refused(std::uint16_t reply_code, unsigned refused_before, std::size_t nodes);

    // How a broker session ends when its consumer fails: NodeLost when the connection went
    // with its node and other nodes are left to try at once, else Failed.
    [[nodiscard]] static Result consumer_failed(bool other_nodes_to_try);

    // The next action, given how the last one ended and whether shutdown is requested now.
    [[nodiscard]] Step next(Result result, bool shutdown_requested, std::string_view error = {});

  private:
    Step connect_unless(bool shutdown_requested, std::vector<LogLine> log = {});

    Texts texts_;
    bool queue_lost_ = false; // the last session found its queue gone or taken
    bool node_lost_ = false;  // the last session lost a node of a cluster
};

} // namespace vantorel::core
