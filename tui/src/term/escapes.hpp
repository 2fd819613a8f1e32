// The terminal control sequences the display writes, by name.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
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
// The light theme's colours: fixed colours of the 256-colour cube (see theme.cpp).
inline constexpr std::string_view LIGHT_BORDER = "\x1b[38;5;24m";  // #005f87
inline constexpr std::string_view LIGHT_QUIET = "\x1b[38;5;241m";  // #626262
inline constexpr std::string_view LIGHT_GREEN = "\x1b[38;5;22m";   // #005f00
inline constexpr std::string_view LIGHT_RED = "\x1b[38;5;124m";    // #af0000
inline constexpr std::string_view LIGHT_BLUE = "\x1b[38;5;19m";    // #0000af
inline constexpr std::string_view LIGHT_MAGENTA = "\x1b[38;5;90m"; // #870087
inline constexpr std::string_view LIGHT_TEAL = "\x1b[38;5;23m";    // #005f5f
inline constexpr std::string_view LIGHT_AMBER = "\x1b[38;5;94m";   // #875f00
inline constexpr std::string_view LIGHT_OLIVE = "\x1b[38;5;58m";   // #5f5f00
// Reverse video: marks what must stand out where colour is not wanted.
inline constexpr std::string_view REVERSE = "\x1b[7m";

// Carriage return, then erase to the end of the line: every line of the box starts with it so
// that nothing of an earlier drawing shows through.
inline constexpr std::string_view LINE_START = "\r\x1b[K";
// The terminal's automatic wrapping at the right margin, off and on again.
inline constexpr std::string_view WRAP_OFF = "\x1b[?7l";
inline constexpr std::string_view WRAP_ON = "\x1b[?7h";
inline constexpr std::string_view CURSOR_HIDE = "\x1b[?25l";
inline constexpr std::string_view CURSOR_SHOW = "\x1b[?25h";
// Synchronized output: the terminal shows what comes between the two at once.
inline constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
inline constexpr std::string_view SYNC_END = "\x1b[?2026l";
// The reports the terminal sends, turned on and off: a paste in brackets, focus in and out,
// clicks and the wheel (in the SGR encoding), and each change of its colour scheme.
inline constexpr std::string_view BRACKETED_PASTE_ON = "\x1b[?2004h";
inline constexpr std::string_view BRACKETED_PASTE_OFF = "\x1b[?2004l";
inline constexpr std::string_view FOCUS_REPORTS_ON = "\x1b[?1004h";
inline constexpr std::string_view FOCUS_REPORTS_OFF = "\x1b[?1004l";
inline constexpr std::string_view MOUSE_ON = "\x1b[?1000h\x1b[?1006h";
inline constexpr std::string_view MOUSE_OFF = "\x1b[?1006l\x1b[?1000l";
inline constexpr std::string_view SCHEME_REPORTS_ON = "\x1b[?2031h";
inline constexpr std::string_view SCHEME_REPORTS_OFF = "\x1b[?2031l";
inline constexpr std::string_view BELL = "\x07";
// Erases from the cursor to the end of its line.
inline constexpr std::string_view ERASE_LINE = "\x1b[K";
// The cursor to the top-left corner, then the whole screen erased.
inline constexpr std::string_view HOME_AND_CLEAR = "\x1b[H\x1b[J";

// The log file's colours (the basic palette, which every terminal that reads it with less -R
// or tail -f shows): the time dimmed, each level in a colour of its own.
inline constexpr std::string_view LOG_TIME = "\x1b[2m";
inline constexpr std::string_view LOG_TRACE = "\x1b[35m";
inline constexpr std::string_view LOG_DEBUG = "\x1b[34m";
inline constexpr std::string_view LOG_INFO = "\x1b[32m";
inline constexpr std::string_view LOG_WARN = "\x1b[33m";
inline constexpr std::string_view LOG_ERROR = "\x1b[31m";

// Desktop notices: operating system commands, each ended by ST, the string terminator (BEL
// would end an OSC too, but tmux's passthrough and OSC 99 both want ST).
inline constexpr std::string_view ST = "\x1b\\";
inline constexpr std::string_view OSC_9 = "\x1b]9;";
inline constexpr std::string_view OSC_777_NOTIFY = "\x1b]777;notify;";
inline constexpr std::string_view OSC_99 = "\x1b]99;";
// tmux hands what follows, up to ST and with each ESC doubled, to the terminal outside it.
inline constexpr std::string_view TMUX_PASSTHROUGH = "\x1bPtmux;";

// The cursor `lines` lines up, in its column.
inline std::string cursor_up(std::size_t lines) { return fmt::format("\x1b[{}A", lines); }

} // namespace vantorel::tui::esc
