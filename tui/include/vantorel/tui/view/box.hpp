// What the box says about its feed, and how wide it is drawn: the small types that the drawing
// shares with the desk that keeps the state and with the program that wires both.
#pragma once

#include <cstddef>

namespace vantorel::tui {

// What the box says about the alert source. Live shows nothing; each other state is shown in
// the footer with the time it began.
enum class SourceState {
    Live,           // connected and receiving
    Connecting,     // started and not connected yet
    Reconnecting,   // the connection is lost; the source tries again
    ServerFeedDown, // connected, but the server reports that its own feed is down
};

// Columns of the box, borders included, in a window at least this wide (or of unknown size).
inline constexpr std::size_t BOX_COLUMNS = 102;
// The narrowest box: in a narrower window it is cut at the window's edge.
inline constexpr std::size_t MIN_BOX_COLUMNS = 40;

} // namespace vantorel::tui
