// Programs of the trader's own, started without ever waiting for them: off the runtime thread,
// away from the terminal, without the monitor's secrets, limited in number and in time, each
// with its whole process group, and reaped when they end.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::tui {

struct ProcessLimits {
    // Programs running at once; a start beyond them is refused.
    std::size_t max_running = 4;
    // A program still running after this long is killed, with what it started.
    std::chrono::milliseconds time_limit{30'000};
};

// How a program ended, once its whole process group is gone.
struct ProcessEnd {
    bool killed = false; // ran past the time limit
    bool exited = true;  // its first process exited (else it ended on a signal)
    int value = 0;       // the exit status, or the signal
    [[nodiscard]] bool succeeded() const { return !killed && exited && value == 0; }
};

// What the runner tells, on the runtime's thread.
struct ProcessEvents {
    std::function<void()> started;
    std::function<void(int error)> failed_to_start; // the error number
    std::function<void(const ProcessEnd&)> ended;
};

// Starts programs and reaps them. Each runs without a shell (found on PATH when its name has no
// "/"), in a session of its own (away from the terminal, which is in raw mode, and from its
// signals), with the default signal dispositions and an empty signal mask, `input` on its
// standard input (then end of file), standard output and standard error on /dev/null, no
// descriptor of the monitor's beyond its standard input, and the monitor's environment without
// its secrets (API_KEY, RABBITMQ_URL, WEBSOCKET_URL) and with the variables given. A program
// counts as running while any process of its group does: one that leaves a child behind still
// holds its place, and the time limit kills the whole group. The exec runs on a thread of its
// own (it reads the program and searches PATH, without bound on a hung file system).
class ProcessRunner {
  public:
    ProcessRunner(boost::asio::any_io_executor executor,
                  ProcessLimits limits,
                  ProcessEvents events);
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // Starts `argv` (the first not empty) and returns at once; false, and nothing started, while
    // max_running programs run.
    bool start(std::vector<std::string> argv,
               std::vector<std::pair<std::string, std::string>> variables,
               std::string input);
    // Programs asked for and not yet ended.
    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] const ProcessLimits& limits() const;
    // From now on watches for each program's end by a timer instead of its process descriptor
    // (pidfd), as where the kernel has none. For tests.
    void poll_for_exit();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A variable's value cut to what a program can be started with (255 bytes, after a whole
// character): the system refuses a variable of more than 128 KiB ("Argument list too long").
[[nodiscard]] std::string capped_variable(std::string text);

} // namespace vantorel::tui
