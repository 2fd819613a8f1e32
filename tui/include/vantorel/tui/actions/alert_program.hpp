// The trader's own program, started for each alert that reaches its tier: the alert as one JSON
// line on its standard input, the gist in its environment. The monitor never waits for it.
#pragma once

#include <vantorel/core/alert_row.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::tui {

namespace detail {
struct AlertProgramProbe;
} // namespace detail

// The alert as the program reads it, one line ending in "\n": the alert's own document as it
// arrived (the broker's evaluated document, or the row a WebSocket frame carried, its "data"),
// with the line breaks between its tokens made spaces (a JSON string holds none).
[[nodiscard]] std::string alert_json_line(std::string_view document);
// The same line for a run the trader asked for by a key: the document with "vantorel_asked":
// true as its first member, so that a script tells it from the runs alerts start.
[[nodiscard]] std::string asked_json_line(std::string_view document);

// The variables added to the program's environment: VANTOREL_SYMBOL, VANTOREL_KIND (as the
// alert names it, "hod_break"), VANTOREL_TIER, VANTOREL_PRICE and VANTOREL_MOVE_PERCENT, with
// any control character of the symbol replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
alert_environment(const core::AlertRow& row);

struct AlertProgramLimits {
    // Programs running at once; alerts beyond them are skipped.
    std::size_t max_running = 4;
    // A program still running after this long is killed, with what it started.
    std::chrono::milliseconds time_limit{30'000};
};

// Starts the program for alerts, never waiting for it, and reaps it when it ends.
//
// Each program runs without a shell (the program is found on PATH when its name has no "/"),
// with its arguments as configured, in a session of its own (away from the terminal, which is
// in raw mode, and from its signals), with the default signal dispositions and an empty signal
// mask, standard output and standard error on /dev/null, and no descriptor of the monitor's
// beyond its standard input. What an alert holds reaches it only on standard input and in the
// variables above.
//
// What goes wrong is logged once per cause until the cause ends (a burst): a program that
// cannot start (ERROR), that exits with a status other than 0 or on a signal (WARN), that is
// killed for running past the time limit (WARN). Alerts skipped while max_running programs run
// are counted and logged as one WARN with their number when the first of those programs ends.
class AlertProgram {
  public:
    // `argv` holds the program and its arguments, the first not empty.
    AlertProgram(boost::asio::any_io_executor executor,
                 std::vector<std::string> argv,
                 larkspire::types::QualityTier min_tier,
                 AlertProgramLimits limits = {});
    ~AlertProgram();
    AlertProgram(const AlertProgram&) = delete;
    AlertProgram& operator=(const AlertProgram&) = delete;

    // Starts the program for an alert at or above the tier; nothing for one below it.
    // `document` is the alert's own document as it arrived (see alert_json_line). Returns at
    // once.
    void alert(const core::AlertRow& row, std::string_view document);
    // Starts the program for an alert the trader asked for, whatever its tier: its line marked
    // (asked_json_line) and VANTOREL_ASKED=1 in its environment. False when it could not be
    // started now (too many running).
    bool run_asked(const core::AlertRow& row, std::string_view document);

    // Logs what the bursts under way have counted, and how many programs are still running:
    // they are left to finish on their own. Call once, at the exit.
    void finish();

    struct Counts {
        std::size_t started = 0;
        std::size_t skipped = 0; // too many running
        std::size_t failed_to_start = 0;
        std::size_t failed = 0; // exited with a status other than 0, or on a signal
        std::size_t killed = 0; // ran past the time limit
        std::size_t ended = 0;  // reaped, however they ended
    };
    [[nodiscard]] Counts counts() const;
    [[nodiscard]] std::size_t running() const;

  private:
    friend struct detail::AlertProgramProbe; // the tests' view of what the contract does not show

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vantorel::tui
