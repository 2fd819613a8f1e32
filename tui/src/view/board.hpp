// The symbol board: one line per symbol with its alerts counted, the kinds seen, the last
// price, move and volume ratio, the first and the last alert's time, a news mark and its
// activity over the last hour; and which of those columns a box of a given width has room for.
#pragma once

#include "view/row_format.hpp"
#include "view/theme.hpp"

#include <vantorel/tui/view/board_line.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::tui {

// The board's columns, left to right.
enum BoardColumn : unsigned {
    B_SYMBOL,
    B_ALERTS,
    B_TIER_A,
    B_KINDS,
    B_PRICE,
    B_MOVE,
    B_RATIO,
    B_FIRST,
    B_LAST,
    B_NEWS,
    B_ACTIVITY,
    BOARD_COLUMNS
};

// The columns a board with `inner` columns between its borders shows: all of them in the
// full box, else those that fit, leaving out first the first alert's time, the volume ratio,
// the price, the activity, the kinds and the news mark.
[[nodiscard]] unsigned board_columns_that_fit(std::size_t inner);

// The headings line above the board's lines.
[[nodiscard]] std::string board_headings(std::size_t inner, const Theme& theme);

// One symbol's line: its columns that fit `inner` (board_columns_that_fit).
void board_line(std::string& out, const BoardLine& line, std::size_t inner, const Theme& theme);

// The activity as block characters, one a bucket, scaled to the busiest bucket: a blank for
// none, then from ▁ to █.
[[nodiscard]] std::string sparkline(const std::array<std::uint32_t, ACTIVITY_BUCKETS>& activity);

} // namespace vantorel::tui
