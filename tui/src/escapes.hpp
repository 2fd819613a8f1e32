// The terminal control sequences the display writes, by name.
#pragma once

#include <string_view>

namespace vantorel::tui::esc {

inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view DIM = "\x1b[2m";
inline constexpr std::string_view CYAN = "\x1b[36m";
inline constexpr std::string_view RED = "\x1b[91m";
inline constexpr std::string_view GREEN = "\x1b[92m";
inline constexpr std::string_view YELLOW = "\x1b[93m";
inline constexpr std::string_view BLUE = "\x1b[94m";
inline constexpr std::string_view MAGENTA = "\x1b[95m";
// Reverse video: marks what must stand out where colour is not wanted.
inline constexpr std::string_view REVERSE = "\x1b[7m";

// Carriage return, then erase to the end of the line: every line of the box starts with it so
// that nothing of an earlier drawing shows through.
inline constexpr std::string_view LINE_START = "\r\x1b[K";
// The terminal's automatic wrapping at the right margin, off and on again.
inline constexpr std::string_view WRAP_OFF = "\x1b[?7l";
inline constexpr std::string_view WRAP_ON = "\x1b[?7h";
inline constexpr std::string_view BELL = "\x07";

} // namespace vantorel::tui::esc
