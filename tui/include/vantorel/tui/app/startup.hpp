// From the parsed command line and the loaded file to the effective configuration, the chosen
// alert source and the start banner.
#pragma once

#include <vantorel/core/config.hpp>
#include <vantorel/tui/actions/notify.hpp>
#include <vantorel/tui/app/cli.hpp>
#include <vantorel/tui/term/probe.hpp>

#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vantorel::tui {

// Lays the command-line (and environment) values over the loaded configuration: the broker
// URL, the minimum tier, the number of lines, the journal, the consumer name, and standard mode
// and desktop notices when asked for. Without `--standard` the configured mode stays, and
// without `--notify` the configured `display.notify`.
void apply_overrides(core::Config& config, const Args& args);

// Why the start is refused, and the exit status that says whose value it was:
// BAD_OPTION_STATUS for a value given on the command line or in an option's environment
// variable, FAILED_START_STATUS for the file's.
struct Refusal {
    core::ErrorChain error;
    int status;
};
inline constexpr int BAD_OPTION_STATUS = 2;
inline constexpr int FAILED_START_STATUS = 1;

// What the checks worked out for the run: where a stream monitor starts reading, and a note
// for the user when that is not quite the time written (one the clocks skipped).
struct StartChecks {
    std::optional<std::chrono::system_clock::time_point> since;
    std::string since_note;
};

// The effective configuration checked before anything is drawn, `now` being the time of the
// start: a consumer name that core::check_consumer_name refuses (its length is bounded by the
// configured exchange, so it is checked once both are known), broker settings that
// core::check_rabbitmq_settings refuses, a back-fill start that cannot be read or is later than
// now, and the source's address: broker URLs that do not read (core::broker_addresses), a
// WebSocket URL that does not read, also once the API key is in its query.
[[nodiscard]] boost::system::result<StartChecks, Refusal>
check_overrides(const core::Config& config,
                const Args& args,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Which source the run uses. A WebSocket URL selects the WebSocket consumer; its connection URL
// already carries the API key in the query parameter "api_key" when a non-empty key is given.
struct ResolvedSource {
    std::optional<std::string> websocket_url; // the connection URL
    std::optional<std::string> api_key;
};

[[nodiscard]] ResolvedSource resolve_source(const Args& args, const core::Config& config);

// What the legend names as monitored: the exchange the broker source consumes, or the
// WebSocket server as scheme, host, port and path, never its user information, query (which
// carries the key) or fragment. A URL that cannot be read is named only as a WebSocket server.
[[nodiscard]] std::string monitored_name(const core::Config& config, const ResolvedSource& source);

// The start banner written to standard error, ending with a blank line. The broker password is
// masked wherever a URL is shown, and the WebSocket query, which carries the key, never is.
// What the command line, the environment and the file gave is shown with its control
// characters replaced, as rows are: none of it drives the terminal.
[[nodiscard]] std::string
banner(const Args& args, const core::Config& config, const ResolvedSource& source);

// The theme "auto" takes: light on a light background, as the terminal told it, else as
// COLORFGBG (`colorfgbg`, may be null) tells it; else dark.
[[nodiscard]] core::DisplayTheme theme_for_background(const TerminalAbilities& abilities,
                                                      const char* colorfgbg);
// What the terminal said it can do, for the log.
[[nodiscard]] std::string describe(const TerminalAbilities& abilities);
// Whether the rows' symbols link to their charts: on, off, or by the terminal (auto: not for
// TERM dumb or linux, not under GNU screen, not with NO_HYPERLINKS set).
[[nodiscard]] bool links_wanted(core::Toggle mode, const EnvLookup& env);

} // namespace vantorel::tui
