// The lines of one alert row in the box: the row itself and, in standard mode, the headline or
// the company line below it; and which columns a box of a given width has room for.
#pragma once

#include "view/theme.hpp"

#include <vantorel/core/alert_row.hpp>
#include <vantorel/tui/view/box.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::tui {

// The columns of a row, left to right.
enum Column : unsigned {
    TIME,
    KIND,
    SYMBOL,
    PRICE,
    MOVE,
    VOLUME,
    COUNTRY,
    FLOAT,
    SPLIT,
    TIER,
    BAR_TIME,
    NEWS,
    COLUMNS
};
// Each column's width with the space (or two) before it; the line starts with one more space.
inline constexpr std::size_t COLUMN_WIDTH[COLUMNS] = {10, 3, 7, 9, 9, 15, 4, 12, 6, 2, 9, 13};

// The columns a box with `inner` columns between its borders shows: all of them when they fill
// it exactly (the full box), otherwise those that fit with a space to spare before the right
// border.
unsigned columns_that_fit(std::size_t inner);

// How the lines of the box are laid out across: the columns shown and the room between the
// borders. A narrow box pads or cuts every line to exactly that room.
struct Across {
    std::size_t inner;
    unsigned shown;
    [[nodiscard]] bool has(Column c) const { return (shown >> c & 1u) != 0; }
    [[nodiscard]] bool narrow() const { return inner < BOX_COLUMNS - 2; }
};

// A body line: the left border, the body (fitted to a narrow box), the right border.
void frame_body(std::string& out, std::string_view body, const Across& across, const Theme& theme);

// A row's line of the box: alert time, kind, symbol, then the columns `across` shows. With a
// `chart` address template, the symbol is a hyperlink (OSC 8) to its chart.
void row_line(std::string& out,
              const core::AlertRow& row,
              const Across& across,
              const Theme& theme,
              std::string_view chart = {});

// Appends `text` as a hyperlink (OSC 8) to `url`, which must be printable ASCII (a chart's
// address is): a ";" in it is written %3B, so that nothing in it can end the link early.
void put_link(std::string& out, std::string_view url, std::string_view text);

// Below the row, indented under its kind: the headline after ">> " or the company line, in the
// room the box has for them (82 and 85 characters in the full box).
void second_line(std::string& out,
                 const core::AlertRow& row,
                 const Across& across,
                 const Theme& theme);

// Appends the drawn text of a row (`drawn`, as row_line and second_line made it) selected: the
// body of each of its lines in reverse video, the borders as they were.
void highlight(std::string& out, std::string_view drawn, const Theme& theme);

} // namespace vantorel::tui
