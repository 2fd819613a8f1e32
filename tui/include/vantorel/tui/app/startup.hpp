// From the parsed command line and the loaded file to the effective configuration, the chosen
// alert source and the start banner.
#pragma once

#include <vantorel/core/config.hpp>
#include <vantorel/tui/app/cli.hpp>

#include <optional>
#include <string>

namespace vantorel::tui {

// Lays the command-line (and environment) values over the loaded configuration: the broker
// URL, the minimum tier, the number of lines, the journal, the consumer name, and standard mode
// and desktop notices when asked for. Without `--standard` the configured mode stays, and
// without `--notify` the configured `display.notify`.
void apply_overrides(core::Config& config, const Args& args);

// Success, or what the command line or the environment gave that the configuration cannot
// take: a consumer name that core::check_consumer_name refuses (its length is bounded by the
// configured exchange, so it is checked once both are known), broker settings that
// core::check_rabbitmq_settings refuses, or a back-fill start that cannot be read or is later
// than now.
[[nodiscard]] core::Outcome check_overrides(const core::Config& config, const Args& args);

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
[[nodiscard]] std::string
banner(const Args& args, const core::Config& config, const ResolvedSource& source);

} // namespace vantorel::tui
