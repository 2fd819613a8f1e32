// The JSON Lines files that vantorel-feed sends, and the rewriting of their times.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::feed {

struct NumberedLine {
    std::size_t number = 0; // 1-based line number in the file
    std::string text;
};

// The non-blank lines of a JSON Lines file with their line numbers. Prints the reason to
// standard error and returns nothing when the file cannot be read or holds no line.
[[nodiscard]] std::optional<std::vector<NumberedLine>> read_json_lines(const std::string& file);

// Prints "vantorel-feed: FILE:LINE: MESSAGE" to standard error: a line that is refused.
void report_bad_line(const std::string& file, const NumberedLine& line, std::string_view message);

// The document with the values of every "timestamp" and "bar_timestamp" key set to the current
// UTC time, so that sample alerts look live. Other keys (news times among them) keep theirs.
[[nodiscard]] std::string with_current_times(std::string_view doc);

} // namespace vantorel::feed
