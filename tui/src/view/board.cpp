// The symbol board's lines and headings.
#include "view/board.hpp"

#include "term/escapes.hpp"
#include "term/text.hpp"

#include <vantorel/core/alert_kinds.hpp>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vantorel::tui {

namespace {

// Each column's width with the space before it; the line starts with one more column (the
// watched mark).
constexpr std::size_t WIDTH[BOARD_COLUMNS] = {8, 5, 4, 8, 10, 9, 7, 9, 9, 2, 13};
// One bit for each BoardColumn, numbered as in the enum: eleven columns give 0x7FF. WIDTH is
// indexed by the same enum, so a column added or moved there must be added or moved in WIDTH too.
constexpr unsigned ALL = (1u << BOARD_COLUMNS) - 1;
// In the order they are dropped. The symbol, the alert count, the tier A count, the move and the
// last time are not listed, so they stay at every width; together with the mark they take 36
// columns.
constexpr BoardColumn LEAVE_OUT[] = {B_FIRST, B_RATIO, B_PRICE, B_ACTIVITY, B_KINDS, B_NEWS};

bool has(unsigned shown, BoardColumn c) { return (shown >> c & 1u) != 0; }

// Widths count terminal columns, not bytes, so text outside ASCII still lines up. Text wider than
// its column is written whole and pushes the rest of the line to the right.
void pad_left(std::string& out, std::string_view s, std::size_t width) {
    const std::size_t n = text_columns(s);
    if (n < width)
        out.append(width - n, ' ');
    out += s;
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
    out += s;
    const std::size_t n = text_columns(s);
    if (n < width)
        out.append(width - n, ' ');
}

void put_clock(std::string& out, const larkspire::types::LocalTime& t) {
    using namespace std::chrono;
    constexpr std::int64_t DAY = 24 * 60 * 60;
    // Shifting the instant by the zone's offset lets plain arithmetic give the local time of day.
    // The floor, unlike a cast, also rounds down for instants before 1970.
    const std::int64_t local =
        static_cast<std::int64_t>(floor<seconds>(t.instant).time_since_epoch().count()) +
        t.offset_seconds;
    // In C++ the remainder of a negative number is negative, so a day is added and the remainder
    // taken again: -1 becomes 86399, which prints as 23:59:59. The time 14:32:07 is 52327 seconds:
    // 52327 / 3600 is 14, 872 % 60 is 32 and 52327 % 60 is 7.
    const auto of_day = static_cast<unsigned>(((local % DAY) + DAY) % DAY);
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:02}:{:02}:{:02}"), of_day / 3600,
                   of_day / 60 % 60, of_day % 60);
}

// A body line between the borders: padded or cut to `inner` columns.
void frame(std::string& out, std::string_view body, std::size_t inner, const Theme& theme) {
    frame_body(out, body, Across{inner, columns_that_fit(inner)}, theme);
}

} // namespace

unsigned board_columns_that_fit(std::size_t inner) {
    // The one column of the watched mark; with all of WIDTH the full line comes to 85.
    std::size_t width = 1;
    for (std::size_t w : WIDTH)
        width += w;
    unsigned shown = ALL;
    // Takes out one column at a time until the rest fits. With 70 columns inside, the first time
    // brings 85 to 76 and the volume ratio brings it to 69, where it stops. Below 36 the list runs
    // out and the result is still wider than the box, so frame has to cut the line.
    for (BoardColumn c : LEAVE_OUT) {
        if (width <= inner)
            break;
        shown &= ~(1u << c);
        width -= WIDTH[c];
    }
    return shown;
}

std::string board_headings(std::size_t inner, const Theme& theme) {
    const unsigned shown = board_columns_that_fit(inner);
    std::string h = " ";
    h += theme.quiet;
    h += "SYMBOL  ";
    // The format writes the separating space itself, hence the width less one.
    const auto right = [&](BoardColumn c, std::string_view text) {
        if (has(shown, c))
            fmt::format_to(std::back_inserter(h), " {:>{}}", text, WIDTH[c] - 1);
    };
    const auto left = [&](BoardColumn c, std::string_view text) {
        if (has(shown, c))
            fmt::format_to(std::back_inserter(h), " {:<{}}", text, WIDTH[c] - 1);
    };
    // These calls follow the order in which board_line writes its columns, and each alignment
    // matches the cells below it. Changing the order in one place only would put headings over the
    // wrong values.
    right(B_ALERTS, "ALRT");
    right(B_TIER_A, "A");
    left(B_KINDS, "KINDS");
    right(B_PRICE, "PRICE");
    right(B_MOVE, "MOVE%");
    right(B_RATIO, "VOL");
    right(B_FIRST, "FIRST");
    right(B_LAST, "LAST");
    left(B_NEWS, "N");
    left(B_ACTIVITY, "LAST HOUR");
    h += esc::RESET;
    std::string line;
    frame(line, h, inner, theme);
    return line;
}

std::string sparkline(const std::array<std::uint32_t, ACTIVITY_BUCKETS>& activity) {
    static constexpr std::string_view BLOCKS[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    // This is 0 when no bucket holds an alert, but the division below is then not reached, because
    // each bucket takes the blank branch first.
    const std::uint32_t most = *std::max_element(activity.begin(), activity.end());
    std::string out;
    // With a busiest bucket of 20, a count of 1 gives (8 + 19) / 20 = 1, the lowest block, 11
    // gives 107 / 20 = 5, and 20 gives 8, the full block. The product is taken in 64 bits since a
    // large count times 8 can overflow 32.
    for (const std::uint32_t n : activity) {
        if (n == 0) {
            out += ' ';
            continue;
        }
        // 1 to 8 eighths of the busiest bucket, rounded up: one alert always shows.
        const std::size_t level = (static_cast<std::uint64_t>(n) * 8 + most - 1) / most;
        out += BLOCKS[std::clamp<std::size_t>(level, 1, 8) - 1];
    }
    return out;
}

void board_line(std::string& out, const BoardLine& line, std::size_t inner, const Theme& theme) {
    // The same call as in board_headings, so for the same width the headings and the lines agree
    // on the columns shown.
    const unsigned shown = board_columns_that_fit(inner);
    std::string b = line.watched ? ">" : " ";
    // Snoozed wins over watched: the line keeps its mark but not the bold. Its quiet style has to
    // last to the end of the line, which is why the resets below are skipped when it is snoozed.
    if (line.snoozed)
        b += theme.quiet;
    else if (line.watched)
        b += esc::BOLD;
    pad_right(b, sanitize_for_terminal(line.symbol), 8);
    if (!line.snoozed)
        b += esc::RESET;
    fmt::format_to(std::back_inserter(b), FMT_COMPILE(" {:>4}"), line.alerts);
    if (has(shown, B_TIER_A)) {
        b += ' ';
        if (line.tier_a > 0 && !line.snoozed) {
            b += theme.of(larkspire::types::QualityTier::A);
            // The padding is measured on the digits alone, with the colour already written to the
            // line; escape codes inside the padded text could upset the count.
            pad_left(b, fmt::format(FMT_COMPILE("{}"), line.tier_a), 3);
            b += esc::RESET;
        } else {
            pad_left(b, line.tier_a > 0 ? fmt::format(FMT_COMPILE("{}"), line.tier_a) : "-", 3);
        }
    }
    if (has(shown, B_KINDS)) {
        b += ' ';
        std::size_t used = 0;
        // Letters come in the order of ALERT_KINDS, not in the order the alerts arrived, and each
        // kind's type is its bit number in the mask.
        for (const auto& k : core::ALERT_KINDS) {
            if ((line.kinds >> static_cast<unsigned>(k.type) & 1u) == 0)
                continue;
            if (!line.snoozed)
                b += theme.of(k.type);
            b += k.letter;
            if (!line.snoozed)
                b += esc::RESET;
            ++used;
        }
        // Counted by letters, as the colour codes take no room on the screen. Three letters leave
        // 4 blanks; the min keeps the unsigned subtraction from wrapping if there are more than 7.
        b.append(7 - std::min<std::size_t>(7, used), ' ');
    }
    if (line.snoozed)
        b += theme.quiet;
    std::string number;
    if (has(shown, B_PRICE)) {
        b += ' ';
        number = fmt::format(FMT_COMPILE("${:.2f}"), line.price);
        pad_left(b, number, 9);
    }
    // The move has no check because it is not among the columns that can be left out; the same
    // goes for the last time further down.
    b += ' ';
    number = fmt::format(FMT_COMPILE("{:+.2f}%"), line.move_percent);
    pad_left(b, number, 8);
    if (has(shown, B_RATIO)) {
        b += ' ';
        // From 999.95 on, one decimal would round to "1000.0x", seven columns in a place for six.
        // Just below, "999.9x" still fits.
        number = line.volume_ratio >= 999.95
                     ? std::string(">999x")
                     : fmt::format(FMT_COMPILE("{:.1f}x"), line.volume_ratio);
        pad_left(b, number, 6);
    }
    if (has(shown, B_FIRST)) {
        b += ' ';
        put_clock(b, line.first);
    }
    b += ' ';
    put_clock(b, line.last);
    if (has(shown, B_NEWS))
        b += line.news ? " *" : "  ";
    if (has(shown, B_ACTIVITY)) {
        b += ' ';
        // The word takes the place of the activity, so in a box too narrow for that column only
        // the quiet style tells that the symbol is snoozed.
        if (line.snoozed)
            pad_right(b, "snoozed", 12);
        else
            b += sparkline(line.activity);
    }
    b += esc::RESET;
    frame(out, b, inner, theme);
}

} // namespace vantorel::tui
