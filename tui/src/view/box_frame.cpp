/*
 * Builds the text of a whole box as one string of characters and terminal escapes. The window's
 * size is first turned into a layout, which decides the lines and columns that exist; from it come
 * the top of the box and an empty body line, kept as strings that frames can reuse. A frame is
 * then that top, the body lines, empty lines up to the layout's height, and the footer. The top
 * starts by moving the cursor up by exactly that height, so each frame must write as many lines as
 * the layout counts, or the next one lands in the wrong place.
 */
#include "view/box_frame.hpp"

#include "term/escapes.hpp"
#include "term/text.hpp"
#include "view/board.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace vantorel::tui {

namespace {

// The keys, as the box shows them in place of the rows (as many lines as it has room for).
constexpr std::string_view HELP_LINES[] = {
    " Keys (any key goes back to the alerts)",
    "   q Q Esc Ctrl-C  quit                         m      bell, notices, program off or on",
    "   Up Down         select a newer or older row  w      watched symbols only, or all",
    "   PgUp PgDn       a box newer or older         /      search symbols, names, news (Enter",
    "   Home End        the oldest row, live view           keeps it, Esc clears it)",
    "   Space           freeze the view, or live     1 2 3  tier A, tiers A-B, every tier",
    "   g               symbol board, or the rows    r      repeats collapsed, or all",
    "   s Enter         board's order, pick symbol   x X    snooze the selected, wake all",
    "   Enter o         the selected row's chart     c      copy the selected symbol",
    "   p               the alert program for it     ?      these keys",
    "   Ctrl-L Ctrl-Z   draw afresh, suspend",
};

} // namespace

// An unknown width gives the full box, and a known one is held between the two limits, so a window
// narrower than MIN_BOX_COLUMNS still gets a box of that width.
BoxLayout box_layout(WindowSize size, std::size_t display_lines, core::DisplayMode mode) {
    BoxLayout l;
    l.per_row = mode == core::DisplayMode::Standard ? 2 : 1;
    const std::size_t box =
        size.cols == 0 ? BOX_COLUMNS : std::clamp(size.cols, MIN_BOX_COLUMNS, BOX_COLUMNS);
    // The two borders take one column each.
    l.inner = box - 2;
    l.shown = columns_that_fit(l.inner);
    // With the height unknown, the line flags keep their defaults, all true, and every requested
    // row is drawn.
    if (size.rows == 0) {
        l.rows = display_lines;
        return l;
    }
    // The line below the box holds the cursor: the box gets the rest, and what it cannot hold
    // goes in this order: rows, the empty first line, headings, top border, footer.
    const std::size_t room = size.rows - 1;
    l.footer = room >= 1;
    l.top = room >= 2;
    l.headings = room >= 3;
    l.blank = room >= 4;
    // A window of 12 lines leaves room for 11; in standard mode (11 - 4) / 2 gives 3 rows, so the
    // box is 10 lines high and one stays unused. The check on room also keeps the unsigned
    // subtraction from wrapping in a very low window.
    l.rows = room >= 4 ? std::min(display_lines, (room - 4) / l.per_row) : 0;
    return l;
}

namespace {

// Puts the first of `wordings` that fits in what is left of the top border, in bold `colour`
// (reverse video without colour), "─ " before it and a space after it.
void put_border_note(std::string& out,
                     std::size_t& used,
                     std::size_t inner,
                     std::initializer_list<std::string_view> wordings,
                     std::string_view colour,
                     const Style& style) {
    // Wordings must come longest first, since the first that fits is taken. If none fits, nothing
    // is written and `used` stays as it was, so the border is simply drawn on.
    for (std::string_view text : wordings) {
        const std::size_t width = text_columns(text);
        // The 3 columns are the dash and space before the text and the space after it. With 40
        // inside and 9 used, a wording of 30 needs 42 and is passed over, while "journal failing"
        // with its 15 brings `used` to 27.
        if (used + 3 + width > inner)
            continue;
        out += "─ ";
        out += style.colour ? esc::BOLD : esc::REVERSE;
        if (style.colour)
            out += colour;
        out += text;
        out += esc::RESET;
        // The reset also ended the border's colour, which the dashes and any further note still
        // need.
        out += style.theme.border;
        out += " ";
        used += 3 + width;
        return;
    }
}

std::string top_border(std::size_t inner,
                       const JournalState& journal,
                       const ConfigNote& config,
                       const Style& style) {
    const Theme& theme = style.theme;
    std::string out;
    out += esc::LINE_START;
    out += theme.border;
    out += "┌─ ALERTS ";
    // The columns of "─ ALERTS ", without the corner, because `inner` leaves both corners out.
    std::size_t used = 9;
    if (journal.kind != JournalState::Ok) {
        // The journal does not take every alert: said where the eye falls first.
        const bool failing = journal.kind == JournalState::Failing;
        const std::string full = failing ? fmt::format("journal failing since {}", journal.detail)
                                         : fmt::format("journal not open: {}", journal.detail);
        const std::string_view shorter = failing ? "journal failing" : "journal not open";
        // Written before the config note, so the journal has first claim on the space and the
        // config note gets what is left.
        put_border_note(out, used, inner, {full, shorter, "journal!"}, theme.down, style);
    }
    if (!config.empty()) {
        // A setting the file holds that the monitor skipped: a warning, in the colour of
        // connecting rather than of a failure.
        const std::string at = fmt::format("config line {}", config.line);
        const std::string more = config.more > 0 ? fmt::format(" (+{} more)", config.more) : "";
        const std::string full = fmt::format("{}: {}{}", at, config.text, more);
        const std::string what = fmt::format(
            "{}: {}", at, std::string_view(config.text).substr(0, config.text.find(';')));
        put_border_note(out, used, inner, {full, what, at, "config!"}, theme.connecting, style);
    }
    // Notes are only added when they fit, so `used` does not pass `inner` as long as `inner` is at
    // least the 9 columns of the title.
    put_dashes(out, inner - used);
    out += "┐";
    out += esc::RESET;
    out += "\n";
    return out;
}

// Each heading stands above its column, with the column's width and alignment.
std::string headings_line(const Across& across, const Theme& theme) {
    std::string headings = " ";
    headings += theme.quiet;
    // This part is written at any width; only the columns after it depend on what fits.
    headings += "(ALRT)      T SYMBOL";
    const auto add = [&](Column c, std::string_view text) {
        if (across.has(c))
            fmt::format_to(std::back_inserter(headings), " {:>{}}", text, COLUMN_WIDTH[c] - 1);
    };
    add(PRICE, "PRICE");
    add(MOVE, "MOVE%");
    add(VOLUME, "VOLUME");
    add(COUNTRY, "CTY");
    add(FLOAT, "FLOAT");
    add(SPLIT, "RS");
    add(TIER, "T");
    add(BAR_TIME, "BARTIME");
    // Left aligned, unlike the headings before it.
    if (across.has(NEWS))
        fmt::format_to(std::back_inserter(headings), " {:<12}", "NEWS");
    headings += esc::RESET;
    std::string line;
    frame_body(line, headings, across, theme);
    return line;
}

} // namespace

BoxParts box_parts(const BoxLayout& layout,
                   const JournalState& journal,
                   const ConfigNote& config,
                   const Style& style,
                   Body body) {
    const Theme& theme = style.theme;
    const Across across = layout.across();
    BoxParts parts;
    // A height of 0 must write no cursor movement at all, as terminals commonly read a count of 0
    // as 1.
    const std::size_t height = layout.height();
    if (height > 0)
        parts.box_top = esc::cursor_up(height);
    if (layout.blank) {
        parts.box_top += esc::LINE_START;
        parts.box_top += "\n";
    }
    if (layout.top)
        parts.box_top += top_border(layout.inner, journal, config, style);
    // The board works out its own columns from the width; the column bits in `across` belong to
    // the rows only.
    if (layout.headings)
        parts.box_top += body == Body::board ? board_headings(layout.inner, theme)
                                             : headings_line(across, theme);

    // Blanks fill the line between the borders, so that it covers what an earlier frame drew
    // there.
    parts.empty_line += esc::LINE_START;
    parts.empty_line += theme.border;
    parts.empty_line += "│";
    parts.empty_line.append(across.inner, ' ');
    parts.empty_line += "│";
    parts.empty_line += esc::RESET;
    parts.empty_line += "\n";
    return parts;
}

std::string row_text(const core::AlertRow& row,
                     const Across& across,
                     core::DisplayMode mode,
                     const Theme& theme,
                     std::string_view chart) {
    std::string out;
    // Only an estimate to save reallocations; longer text still grows the string.
    out.reserve(mode == core::DisplayMode::Standard ? 400 : 200);
    row_line(out, row, across, theme, chart);
    // Standard mode must give two lines here because box_layout counted two per row; if the two
    // disagreed, the box's height would be wrong.
    if (mode == core::DisplayMode::Standard)
        second_line(out, row, across, theme);
    return out;
}

void finish_frame(std::string& frame,
                  const BoxParts& parts,
                  const BoxLayout& layout,
                  std::size_t drawn,
                  const FooterFacts& facts,
                  const Style& style) {
    // `drawn` counts lines, not rows. With 5 rows of 2 lines and 6 lines drawn, 4 empty ones
    // follow; a full body gets none.
    for (const std::size_t body = layout.rows * layout.per_row; drawn < body; ++drawn)
        frame += parts.empty_line;
    // The footer ends with a newline, which leaves the cursor on the line below the box, where the
    // next frame's move upwards starts.
    if (layout.footer)
        put_footer(frame, facts, layout.inner, style);
}

void render_help_frame(std::string& frame,
                       const BoxParts& parts,
                       const BoxLayout& layout,
                       const FooterFacts& facts,
                       const Style& style) {
    const Across across = layout.across();
    frame += parts.box_top;
    std::size_t drawn = 0;
    // A line of help takes one body line in either mode, so the limit is counted in lines. Eight
    // standard rows give 16 lines: all 11 of the help and 5 empty ones. The limit is tested before
    // drawing, so a body without rows shows none.
    for (const std::string_view line : HELP_LINES) {
        if (drawn == layout.rows * layout.per_row)
            break;
        frame_body(frame, line, across, style.theme);
        ++drawn;
    }
    finish_frame(frame, parts, layout, drawn, facts, style);
}

} // namespace vantorel::tui
