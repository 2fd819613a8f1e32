/*
 * Runs an external program for alerts, handing it each alert as environment variables and one JSON
 * line, and logs how the runs go. alert() and run_asked() both go to one ProcessRunner, whose
 * callbacks update the counts and three bursts, so a repeated failure is logged when it begins and
 * summed up when it ends. Alerts for which the runner starts nothing are added up and reported
 * when a program ends. finish() logs the totals still open and leaves running programs alone.
 */
#include "actions/alert_program_probe.hpp"
#include "actions/processes.hpp"
#include "term/text.hpp"

#include <vantorel/tui/actions/alert_program.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vantorel::tui {

namespace asio = boost::asio;
using larkspire::types::QualityTier;

namespace {

// alert_environment() picks these by index, so their order must match the order of the values
// there.
constexpr std::array<std::string_view, 5> VARIABLES{
    "VANTOREL_SYMBOL", "VANTOREL_KIND", "VANTOREL_TIER", "VANTOREL_PRICE", "VANTOREL_MOVE_PERCENT"};

// A cause that is logged when it first happens, then counted until it ends.
struct Burst {
    bool open = false;
    std::size_t repeats = 0;

    // True when this occurrence opens the burst, and is to be logged.
    bool occur() {
        if (open) {
            ++repeats;
            return false;
        }
        open = true;
        return true;
    }
    // Ends the burst; the occurrences after the first.
    std::size_t end() {
        // With four occurrences, the first is logged by the caller and three are counted, so this
        // returns 3. After a single occurrence, or with no burst open, it returns 0, and callers
        // then log nothing.
        open = false;
        return std::exchange(repeats, 0);
    }
};

std::string describe_limit(std::chrono::milliseconds limit) {
    // The general format drops trailing zeros: 1500 ms gives "1.5 s" and 2000 ms gives "2 s".
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

} // namespace

std::string alert_json_line(std::string_view document) {
    std::string line(document);
    // The newline added below must be the only one, so that a program reading one line gets the
    // whole alert. Valid JSON has raw line breaks only between tokens, where a space means the
    // same.
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    line += '\n';
    return line;
}

std::string asked_json_line(std::string_view document) {
    std::string line = alert_json_line(document);
    const std::size_t open = line.find_first_not_of(" \t");
    if (open == std::string::npos || line[open] != '{')
        return line; // not an object: as it is
    // An empty object must not get a comma after the new member: {} becomes
    // {"vantorel_asked":true}, while {"a":1} becomes {"vantorel_asked":true,"a":1}.
    const std::size_t next = line.find_first_not_of(" \t", open + 1);
    const bool empty = next != std::string::npos && line[next] == '}';
    line.insert(open + 1, empty ? "\"vantorel_asked\":true" : "\"vantorel_asked\":true,");
    return line;
}

std::vector<std::pair<std::string, std::string>> alert_environment(const core::AlertRow& row) {
    return {
        {std::string(VARIABLES[0]), capped_variable(sanitize_for_terminal(row.symbol))},
        {std::string(VARIABLES[1]), std::string(larkspire::types::to_string(row.alert_type))},
        {std::string(VARIABLES[2]), std::string(larkspire::types::to_string(row.tier))},
        {std::string(VARIABLES[3]), fmt::format("{:.2f}", row.price)},
        {std::string(VARIABLES[4]), fmt::format("{:.2f}", row.move_percent)},
    };
}

// Which alerts start the program, and what is logged of how its runs go: each cause once when
// it begins, then counted until it ends.
struct AlertProgram::Impl {
    // The callbacks capture `this`, so an Impl must stay at one address for as long as the runner
    // lives.
    Impl(asio::any_io_executor ex,
         std::vector<std::string> program_argv,
         QualityTier tier,
         AlertProgramLimits limits)
        : argv(std::move(program_argv)), min_tier(tier),
          runner(std::move(ex),
                 ProcessLimits{limits.max_running, limits.time_limit},
                 ProcessEvents{[this] { started(); }, [this](int e) { cannot_start(e); },
                               [this](const ProcessEnd& end) { ended(end); }}) {}

    std::vector<std::string> argv;
    QualityTier min_tier;
    Counts counts;
    // Kept apart because each ends differently: start failures at the next start, kills at the
    // next run that ends unkilled, failures at the next success.
    Burst start_failures, failures, kills;
    std::size_t skipped = 0; // since the last program ended
    ProcessRunner runner;    // last: its events reach the members above

    // Needs a non-empty argv, since front() of an empty vector is undefined.
    const std::string& program() const { return argv.front(); }

    void alert(const core::AlertRow& row, std::string_view document) {
        // An alert below the minimum tier is not counted as skipped. run_asked() makes no such
        // check.
        if (!larkspire::types::at_least_as_good(row.tier, min_tier))
            return;
        if (!runner.start(argv, alert_environment(row), alert_json_line(document))) {
            // Counted twice: `skipped` goes back to zero once it is logged, `counts.skipped` keeps
            // the total.
            ++skipped;
            ++counts.skipped;
        }
    }

    bool run_asked(const core::AlertRow& row, std::string_view document) {
        auto variables = alert_environment(row);
        // The mark is in the environment as well as in the JSON line, so the program can tell an
        // asked run from either.
        variables.emplace_back("VANTOREL_ASKED", "1");
        if (runner.start(argv, std::move(variables), asked_json_line(document)))
            return true;
        ++skipped;
        ++counts.skipped;
        return false;
    }

    void started() {
        ++counts.started;
        if (const std::size_t more = start_failures.end())
            spdlog::info(
                "The alert program {} started again, after {} more alerts failed to start it",
                program(), more);
    }

    void cannot_start(int error) {
        ++counts.failed_to_start;
        if (start_failures.occur())
            spdlog::error("Failed to start the alert program {}: {} (further failures are counted "
                          "until it starts)",
                          program(), std::strerror(error));
    }

    void ended(const ProcessEnd& end) {
        ++counts.ended;
        if (end.killed) {
            // A killed run adds nothing to `counts.failed` and leaves the failures burst as it
            // was.
            ++counts.killed;
            if (kills.occur())
                spdlog::warn("The alert program {} ran longer than {} and was killed (further "
                             "kills are counted "
                             "until one ends in time)",
                             program(), describe_limit(runner.limits().time_limit));
        } else {
            // Even a run that failed closes the kills burst, since it ended without being killed.
            if (const std::size_t more = kills.end())
                spdlog::info("The alert program {} ended in time again, after {} more were killed",
                             program(), more);
            if (end.succeeded()) {
                if (const std::size_t more = failures.end())
                    spdlog::info("The alert program {} succeeded again, after {} more failures",
                                 program(), more);
            } else {
                ++counts.failed;
                if (failures.occur()) {
                    // `end.value` is an exit status or a signal number, depending on `end.exited`.
                    const std::string how = end.exited
                                                ? fmt::format("exited with status {}", end.value)
                                                : fmt::format("ended on signal {} ({})", end.value,
                                                              ::strsignal(end.value));
                    spdlog::warn(
                        "The alert program {} {} (further failures are counted until it succeeds)",
                        program(), how);
                }
            }
        }
        // Reporting here and not at each skip keeps the log short: 30 alerts skipped while
        // programs run give one warning that says 30.
        report_skipped();
    }

    void report_skipped() {
        if (skipped > 0) {
            spdlog::warn("Skipped the alert program for {} alerts: {} were still running", skipped,
                         runner.limits().max_running);
            skipped = 0;
        }
    }

    void finish() {
        // Logs the repeats that no recovery has summed up yet. Ending the bursts sets their counts
        // to zero, so a second call does not report them again.
        if (const std::size_t more = start_failures.end())
            spdlog::info("The alert program {} failed to start for {} more alerts", program(),
                         more);
        if (const std::size_t more = failures.end())
            spdlog::info("The alert program {} failed {} more times", program(), more);
        if (const std::size_t more = kills.end())
            spdlog::info("The alert program {} was killed {} more times", program(), more);
        report_skipped();
        if (runner.running() > 0)
            spdlog::info("Alert programs still running, left to finish on their own: {}",
                         runner.running());
    }
};

AlertProgram::AlertProgram(asio::any_io_executor executor,
                           std::vector<std::string> argv,
                           QualityTier min_tier,
                           AlertProgramLimits limits)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(argv), min_tier, limits)) {}

AlertProgram::~AlertProgram() = default;

void AlertProgram::alert(const core::AlertRow& row, std::string_view document) {
    impl_->alert(row, document);
}

bool AlertProgram::run_asked(const core::AlertRow& row, std::string_view document) {
    return impl_->run_asked(row, document);
}

void AlertProgram::finish() { impl_->finish(); }

void detail::AlertProgramProbe::poll_for_exit(AlertProgram& program) {
    program.impl_->runner.poll_for_exit();
}

AlertProgram::Counts AlertProgram::counts() const { return impl_->counts; }

std::size_t AlertProgram::running() const { return impl_->runner.running(); }

} // namespace vantorel::tui
