// The readers of setting texts that the configuration file and the command line share, so that a
// value means the same wherever it is given: durations, back-fill starts, lists of symbols, kind
// letters and consumer names.
#pragma once

#include <larkspire/types/enums.hpp>
#include <vantorel/core/error_chain.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorel::core {

// How many queue names a consumer name gives ("{exchange}.vantorel-{name}", then "-1" to "-9"):
// the most monitors of one name on one broker.
inline constexpr std::uint32_t QUEUE_NAMES_PER_CONSUMER_NAME = 10;

// Success when `name` can name this monitor's queue on `exchange`; else the error says why
// not: it is empty, is not valid UTF-8, holds a control character (a bidirectional one
// included), or is so long that the longest queue name it may take,
// "{exchange}.vantorel-{name}-9.dlq", exceeds the broker's 255 bytes.
[[nodiscard]] Outcome check_consumer_name(std::string_view name, std::string_view exchange);

// The tier a text names: "A", "B" or "C", in either case. The error says what a tier is.
[[nodiscard]] Result<larkspire::types::QualityTier> parse_tier(std::string_view text);

// The seconds of a duration written as a whole number and a unit: "45s", "30m", "2h", "7d";
// nothing for another text (no number, no unit or another, a number that overflows).
[[nodiscard]] std::optional<std::uint64_t> duration_seconds(std::string_view text);

// Where a back-fill starts, as written: a duration before now ("30s", "30m", "2h", "1d"), a
// local time of today ("09:30", "09:30:15"), or an RFC 3339 time ("2025-03-14T09:30:00Z").
struct Since {
    struct Ago {
        std::uint64_t seconds;
    };
    struct TimeOfDay {
        int hour, minute, second;
    };
    struct At {
        std::chrono::system_clock::time_point instant;
    };
    std::variant<Ago, TimeOfDay, At> start;

    // Reads the text; the error says what it should be, or that it lies outside what the clock
    // counts (an RFC 3339 time before 1678 or after 2261, a duration of more than 292 years).
    [[nodiscard]] static Result<Since> parse(std::string_view text);

    // The instant a start names, and why it is not quite the one written (empty when it is).
    struct Instant {
        std::chrono::system_clock::time_point at;
        std::string note;
    };

    // The instant it names when the time is `now`. A time of today that the clocks skipped (the
    // hour they went forward) gives the moment they did, and the note says so. The error says
    // that it is later than now, or, for a duration, that it reaches back before the clock's
    // first instant.
    [[nodiscard]] Result<Instant> instant(std::chrono::system_clock::time_point now) const;
};

// Every alert kind: one bit per AlertType.
inline constexpr std::uint8_t ALL_KINDS = 0x7F;

// `c` in upper case when it is an ASCII letter: symbols and kind letters are matched in any case.
[[nodiscard]] constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The items of a comma-separated list, each without the blanks around it; empty items are left
// out ("QBTX, NVRA," gives QBTX and NVRA).
[[nodiscard]] std::vector<std::string> split_list(std::string_view text);

// Whether `letters` can choose alert kinds, and why not: each must be one of the kind letters
// H, L, V, T, B, S, M (either case), and there must be one at least.
[[nodiscard]] Outcome check_kinds(const std::vector<std::string>& letters);
// The kinds the letters choose, one bit per AlertType (letters check_kinds accepts).
[[nodiscard]] std::uint8_t kinds_mask(const std::vector<std::string>& letters);

// Whether `url` can be a chart's address template, and why not: an absolute http or https
// address with a host, holding "{symbol}" at least once, of printable ASCII alone (no blank, no
// control character; anything else is written percent-encoded).
[[nodiscard]] Outcome check_chart_url(std::string_view url);
// The chart's address of `symbol`: the template with each "{symbol}" replaced by the symbol,
// percent-encoded (every byte but letters, digits and "-._~").
[[nodiscard]] std::string chart_address(std::string_view url, std::string_view symbol);

} // namespace vantorel::core
