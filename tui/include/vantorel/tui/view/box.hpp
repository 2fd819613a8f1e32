// What the box says about its feed, and how wide it is drawn: the small types that the drawing
// shares with the desk that keeps the state and with the program that wires both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::tui {

// What the box says about the alert source. Live shows nothing; each other state is shown in
// the footer with the time it began.
enum class SourceState {
    Live,           // connected and receiving
    Connecting,     // started and not connected yet
    Reconnecting,   // the connection is lost; the source tries again
    ServerFeedDown, // connected, but the server reports that its own feed is down
    Refused,        // the server or the broker refused the source; the footer names why
};

// What the box's top border says about the journal: nothing while it takes every alert (or none
// is kept); that it fails, since when (the wall clock's time as shown); that it could not be
// opened, and why.
struct JournalState {
    enum Kind { Ok, Failing, NotOpen } kind = Ok;
    std::string detail; // since when it fails, or why it is not open
    friend bool operator==(const JournalState&, const JournalState&) = default;
};

// What the box's top border says about the configuration file until a key is pressed: the first
// key or table of it that the monitor does not know (standard error and the log name them all).
// Empty: nothing.
struct ConfigNote {
    std::uint32_t line = 0;
    std::string text;     // "display_line: unknown key; did you mean display_lines?"
    std::size_t more = 0; // further unknown keys and tables
    [[nodiscard]] bool empty() const { return text.empty(); }
    friend bool operator==(const ConfigNote&, const ConfigNote&) = default;
};

// Columns of the box, borders included, in a window at least this wide (or of unknown size).
inline constexpr std::size_t BOX_COLUMNS = 102;
// The narrowest box: in a narrower window it is cut at the window's edge.
inline constexpr std::size_t MIN_BOX_COLUMNS = 40;

} // namespace vantorel::tui
