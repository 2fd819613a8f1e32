// The JSON Lines files that vantorel-feed sends, and the rewriting of their times.
#pragma once

#include <vantorel/core/journal.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::feed {

struct NumberedLine {
    std::size_t number = 0; // 1-based line number in the file
    std::string text;
    bool ended = true; // false for a last line with no line feed after it
};

// The non-blank lines of a JSON Lines file with their line numbers. Prints the reason to
// standard error and returns nothing when the file cannot be read or holds no line.
[[nodiscard]] std::optional<std::vector<NumberedLine>> read_json_lines(const std::string& file);

// One message to send: a line of the file as it stands, or the message a journal line holds,
// with the pause before it that the journal's receive times give (zero for the first line and
// for plain documents).
struct FeedLine {
    std::size_t number = 0;
    std::string text;
    std::chrono::nanoseconds delay{0};
    bool journalled = false;
};

// The messages of a JSON Lines file for the feed mode that replays `source`: plain documents as
// they are, and journal lines (see vantorel::core::journal_line) of that source as the message
// they hold. A journal line of the other source, or a malformed one, is refused with its file
// and line number (on standard error), and nothing is returned; so is a file that cannot be
// read. With `timed`, every line must come from a journal. A journal's last line that a failed
// write cut short is named as such on standard error and left out; the rest is replayed.
[[nodiscard]] std::optional<std::vector<FeedLine>>
read_feed_lines(const std::string& file, vantorel::core::JournalSource source, bool timed);

// Prints "vantorel-feed: FILE:LINE: MESSAGE" to standard error: a line that is refused.
void report_bad_line(const std::string& file, const NumberedLine& line, std::string_view message);

// The document with the values of every "timestamp" and "bar_timestamp" key set to the current
// UTC time, so that sample alerts look live. Other keys (news times among them) keep theirs.
[[nodiscard]] std::string with_current_times(std::string_view doc);

} // namespace vantorel::feed
