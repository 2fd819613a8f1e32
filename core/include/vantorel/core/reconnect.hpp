// The reconnect loop that both alert sources share, as a state machine without I/O: told how the
// source's last action ended, it returns the next action and the lines to log. The sources only
// perform its actions (see run_reconnecting in source.hpp), so every path of the loop is tested
// here without a socket.
#pragma once

#include <spdlog/common.h>

#include <chrono>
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
        Wait,    // wait Step::wait, cut short by shutdown
        End,     // the run is over, without error
    };

    // How the last action ended.
    enum class Result {
        Start,         // nothing has run yet
        Shutdown,      // shutdown ended it (a session logs that itself)
        Failed,        // the attempt failed; its error text comes with it
        Lost,          // a session that was live lost its connection; its error text with it
        Unanswered,    // the attempt ran past its time limit without an answer (text with it)
        Refused,       // the server or the broker refused the attempt (text with it)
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
        std::chrono::steady_clock::duration wait{}; // with Wait: how long
    };

    // How long the loop waits: `retry` after a failed attempt, and after a refusal `retry` at
    // first, doubled at each refusal that follows, up to `refused_max`.
    struct Delays {
        std::chrono::steady_clock::duration retry = std::chrono::seconds(5);
        std::chrono::steady_clock::duration refused_max = std::chrono::seconds(60);
    };

    // The source's own words.
    struct Texts {
        std::string stopping;       // shutdown found requested before connecting
        std::string reconnecting;   // the delay has passed
        std::string failure_prefix; // before a failed session's error; empty: the session logs it
    };

    ReconnectFsm(Texts texts, Delays delays) : texts_(std::move(texts)), delays_(delays) {}
    explicit ReconnectFsm(Texts texts) : ReconnectFsm(std::move(texts), Delays{}) {}

    // How a broker session ends when the broker refuses its consume, by the refusal's reply
    // code: QueueTaken when another consumer holds the queue (405 RESOURCE_LOCKED), QueueVanished
    // when the queue is gone (404 NOT_FOUND: deleted, or on a node that is down), Refused when
    // the broker refuses the login or access (403 ACCESS_REFUSED, 530 NOT_ALLOWED), else Failed.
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
    // with its node and other nodes are left to try at once, else Lost.
    [[nodiscard]] static Result consumer_failed(bool other_nodes_to_try);

    // The next action, given how the last one ended and whether shutdown is requested now;
    // with Lost, `live_for` is how long the session had been live. The first attempt after a
    // lost session is made at once (its delay would only lose what is published meanwhile),
    // unless the session was live for less than the retry delay: a connection that is lost as
    // soon as it is made is retried at the pace of failed attempts. An attempt that had no
    // answer within its time limit has waited already and is followed by the next at once.
    [[nodiscard]] Step next(Result result,
                            bool shutdown_requested,
                            std::string_view error = {},
                            std::chrono::steady_clock::duration live_for = {});

  private:
    Step connect_unless(bool shutdown_requested, std::vector<LogLine> log = {});

    Step wait(std::chrono::steady_clock::duration how_long, std::vector<LogLine> log = {}) {
        return {Action::Wait, std::move(log), how_long};
    }

    Texts texts_;
    Delays delays_;
    bool queue_lost_ = false; // the last session found its queue gone or taken
    bool at_once_ = false;    // the next attempt is made without the delay
    std::chrono::steady_clock::duration refused_wait_{}; // after the last refusal; 0: none yet
    bool refused_ = false;                               // the last attempt was refused
};

} // namespace vantorel::core
