// The box's bottom border with its footer: the clock, the count and the mode, the feed's state,
// the view into older rows and the quit hint, in the longest wording that fits between the
// corners.
#pragma once

#include "view/theme.hpp"

#include <vantorel/tui/view/box.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::tui {

// What the footer tells.
struct FooterFacts {
    std::string_view clock; // HH:MM:SS
    std::size_t count = 0;
    bool standard = false;
    SourceState state = SourceState::Live;
    std::string_view since;          // when the state began
    std::size_t first = 0, last = 0; // the rows viewed, when not live (first > 0)
    bool dropped = false;            // rows of the view were dropped from the full store
    std::string_view note;           // the summary of the last backlog; empty: none
    std::string_view refusal;        // with Refused: why
    std::string_view gap;            // the source's last gap; empty: none
    std::string_view skew;           // the clocks' difference; empty: none
    bool muted = false;              // the bell, the notices and the alert program are off
    std::string_view filters;        // the active filters; empty: none
    std::size_t hidden = 0;          // the stored rows they hide
    // The search being typed, while its prompt is open: the footer shows only it.
    std::optional<std::string_view> prompt;
    bool held = false;        // the view holds still (a row selected, frozen, moved)
    bool frozen = false;      // held by Space
    std::size_t arrived = 0;  // rows that arrived while it held
    std::string_view snoozed; // "QBTX 14m", or how many; empty: none
    // The symbol board's order, while the board is shown (`count` is then its symbols).
    std::string_view board_order;
    // What a key asked for says ("QBTX copied"); the address in it that is a link, if any.
    std::string_view message;
    std::string_view message_link;
};

// Appends the bottom border for a box with `inner` columns between its borders: the full box
// keeps the full wording (it always had room for it), a narrower one or a longer text takes the
// longest shortening that fits, centred; a state other than live stands out in bold colour (in
// reverse video without colour).
void put_footer(std::string& out, const FooterFacts& facts, std::size_t inner, const Style& style);

// Appends `n` horizontal box lines (at most a box's width of them).
void put_dashes(std::string& out, std::size_t n);

} // namespace vantorel::tui
