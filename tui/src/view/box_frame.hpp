// One frame of the box, drawn from the stored rows, the layout and the footer's facts: the
// cursor moved up to the box's top, the empty first line, the top border, the headings, the rows
// and the bottom border with the footer.
#pragma once

#include "view/footer.hpp"
#include "view/row_format.hpp"

#include <vantorel/core/config.hpp>
#include <vantorel/tui/term/screen.hpp>
#include <vantorel/tui/view/box.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::tui {

// Which lines of the box fit the window: the footer first, then the top border, the headings,
// the empty first line, and as many rows as fit below them. And which columns fit its width.
struct BoxLayout {
    bool blank = true;
    bool top = true;
    bool headings = true;
    bool footer = true;
    std::size_t rows = 0;                // rows drawn in the body
    std::size_t inner = BOX_COLUMNS - 2; // columns between the borders
    unsigned shown = ~0u;                // the columns drawn, one bit each
    std::size_t per_row = 1;             // lines per row: 1 compact, 2 standard

    [[nodiscard]] bool narrow() const { return inner < BOX_COLUMNS - 2; }
    [[nodiscard]] std::size_t height() const {
        return std::size_t(blank) + top + headings + footer + rows * per_row;
    }
    [[nodiscard]] Across across() const { return {inner, shown}; }
    friend bool operator==(const BoxLayout&, const BoxLayout&) = default;
};

// The layout of a box of `display_lines` rows in a window of `size` (0: unknown, the whole box).
[[nodiscard]] BoxLayout
box_layout(WindowSize size, std::size_t display_lines, core::DisplayMode mode);

// The lines of the box that change only with its layout or the journal's state.
struct BoxParts {
    std::string box_top;    // cursor up, blank line, top border and headings, as they fit
    std::string empty_line; // a body line without a row
};

// What the box's body holds, and so which headings stand above it.
enum class Body { rows, board };

// The top border says what `journal` tells, when it is not Ok, then what `config` tells, when
// it is not empty, each in the longest wording that fits.
[[nodiscard]] BoxParts box_parts(const BoxLayout& layout,
                                 const JournalState& journal,
                                 const ConfigNote& config,
                                 const Style& style,
                                 Body body);

// The drawn text of one row: one line in compact mode, two in standard mode.
[[nodiscard]] std::string row_text(const core::AlertRow& row,
                                   const Across& across,
                                   core::DisplayMode mode,
                                   const Theme& theme,
                                   std::string_view chart = {});

// Appends the rest of a frame whose box top and first `drawn` body lines are in `frame`: empty
// lines for the rest of the body, then the footer (when it fits).
void finish_frame(std::string& frame,
                  const BoxParts& parts,
                  const BoxLayout& layout,
                  std::size_t drawn,
                  const FooterFacts& facts,
                  const Style& style);

// Appends a whole frame to `frame`: the box top, the drawn text of the first `rows` rows the
// view shows (`text_of(i)` for i from 0, as many as the body has room for), empty lines for the
// rest of the body and the footer.
template <class RowText>
void render_frame(std::string& frame,
                  const BoxParts& parts,
                  const BoxLayout& layout,
                  std::size_t rows,
                  RowText&& text_of,
                  const FooterFacts& facts,
                  const Style& style) {
    frame += parts.box_top;
    std::size_t i = 0;
    for (; i < rows && i < layout.rows; ++i)
        frame += text_of(i);
    finish_frame(frame, parts, layout, i * layout.per_row, facts, style);
}

// Appends a frame with the keys in place of the rows (as many lines as the body has room for).
void render_help_frame(std::string& frame,
                       const BoxParts& parts,
                       const BoxLayout& layout,
                       const FooterFacts& facts,
                       const Style& style);

} // namespace vantorel::tui
