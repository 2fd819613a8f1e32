// The command line of `vantorel`: options, environment fallbacks, help and version.
#pragma once

#include <vantorel/core/config.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantorel::tui {

inline constexpr const char* VERSION = "0.1.0";

struct Args {
    std::string config = "vantorel.toml";            // --config/-c, LARKSPIRE_CONFIG
    std::optional<std::string> rabbitmq_url;         // --rabbitmq-url, RABBITMQ_URL
    std::optional<std::string> websocket_url;        // --websocket-url, WEBSOCKET_URL
    std::optional<std::string> api_key;              // --api-key, API_KEY
    std::optional<std::string> tier;                 // --tier/-t
    std::optional<std::size_t> lines;                // --lines/-n
    bool standard = false;                           // --standard
    std::optional<std::string> journal;              // --journal, VANTOREL_JOURNAL
    std::optional<std::string> consumer_name;        // --consumer-name, VANTOREL_CONSUMER_NAME
    bool notify = false;                             // --notify
    bool stream = false;                             // --stream
    std::optional<core::AddressOrder> address_order; // --address-order
    std::optional<std::uint64_t> address_seed;       // VANTOREL_ADDRESS_SEED, a test aid
    std::optional<std::string> since;                // --since
    std::optional<core::DisplayTheme> theme;         // --theme
    bool mouse = false;                              // --mouse
    std::optional<std::vector<std::string>> watch;   // --watch, comma-separated symbols
    std::optional<std::uint8_t> kinds;               // --kinds, as a mask of AlertType bits
};

// The process should end at once with this status; the parser has printed what it had to say
// (help or version on `out`, an error and the usage on `err`).
struct ParseExit {
    int status;
};

// Parses the command line. A value given on the command line wins over its environment
// variable, which wins over the default; an environment variable set to the empty text counts
// as unset. Errors give status 2, help and version status 0.
[[nodiscard]] std::variant<Args, ParseExit>
parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace vantorel::tui
