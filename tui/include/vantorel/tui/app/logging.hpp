// The program's one log file: where it is opened, and the form of each line.
#pragma once

#include <vantorel/core/error_chain.hpp>
#include <vantorel/tui/term/screen.hpp>

#include <spdlog/formatter.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::tui {

inline constexpr const char* LOG_PATH = "/tmp/vantorel.log";
// A test aid: when this environment variable is set and not empty, the log goes to the file it
// names instead of LOG_PATH, so that tests running side by side each read their own log.
inline constexpr const char* LOG_PATH_ENV = "VANTOREL_LOG_FILE";

// The file the program logs to: LOG_PATH unless LOG_PATH_ENV names another.
[[nodiscard]] std::string log_path();

// The text with every control character (C0, DEL and C1) written as a visible escape ("\n",
// "\r", "\t", "\x1b", "\u{9b}"), so that outside text in a message can neither start a forged
// line nor drive a terminal that shows the log.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Formats one line: the UTC time in RFC 3339 with six fractional digits and "Z", the level
// right-aligned in five columns, the message with its control characters escaped. With
// `colour` the time is dimmed and the level coloured.
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour);

// How large the log grows: a line that would take it past `max_bytes` first rotates it (PATH
// becomes PATH.1, PATH.1 PATH.2, and so on, the one beyond `kept` deleted) into a new file
// created as the first was.
struct LogLimits {
    std::uint64_t max_bytes = 10 * 1024 * 1024;
    unsigned kept = 3;
};

// Opens `path` for appending (created with mode 0600 when missing, never truncated, never
// through a symbolic link, never waiting for a FIFO's reader) and makes it the default
// logger's only sink at level INFO. The file must be a regular file of the user's own; one of
// an earlier version that others could read is made private. Colour codes are written when
// colour_wanted(). Lines are written by a thread of their own, so that logging never waits for
// the disk. The file is rotated past `limits`; a new file is created as the first was, never
// through a link, and when another program rotated the file first, the file now at `path` is
// taken, checked as above. A line that repeats is written once, then counted (see
// RepeatLimiter): one count a minute while it goes on. When the file cannot be used, logging is
// switched off entirely and the error is one line for standard error saying which file and why
// ("Not logging to PATH: WHY; running without a log"), so that the user learns that this run keeps
// no log; nothing is ever logged to the terminal.
core::Outcome start_logging(const std::string& path = log_path(), LogLimits limits = {});

// Writes the lines logged so far, waiting until `deadline` at most: at the exit, a log that
// takes nothing must not keep the program alive.
void finish_logging(std::chrono::steady_clock::time_point deadline);

} // namespace vantorel::tui
