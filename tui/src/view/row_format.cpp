// Formatting an alert row: colours, padding, sanitized pieces, the news and company lines, and
// the columns that fit a narrow box.
#include "view/row_format.hpp"

#include "term/escapes.hpp"
#include "term/piece.hpp"
#include "term/text.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/core/setting_text.hpp>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;
using larkspire::types::AlertType;
using larkspire::types::QualityTier;

// At most `limit` columns: longer text keeps what fits in `limit - 3` and gains "...".
std::string shorten(std::string_view s, std::size_t limit) {
    if (text_columns(s) <= limit)
        return std::string(s);
    return std::string(column_prefix(s, limit - 3)) + "...";
}

constexpr unsigned ALL_COLUMNS = (1u << COLUMNS) - 1;
// The order in which a box narrower than the full width leaves columns out, whole, until the
// rest fits: the bar time (close to the alert time), the reverse split (mostly blank), the
// country, the news keywords (standard mode shows the headline below the row), the float, the
// volume, the price. The alert time, kind, symbol, move and tier always stay.
constexpr Column LEAVE_OUT[] = {BAR_TIME, SPLIT, COUNTRY, NEWS, FLOAT, VOLUME, PRICE};

// `text` sanitized, in a piece of its own.
Piece sanitized(std::string_view text) {
    Piece p;
    put_sanitized(p, text);
    return p;
}

void pad_left(std::string& out, std::string_view s, std::size_t width) {
    const std::size_t n = text_columns(s);
    if (n < width)
        out.append(width - n, ' ');
    out.append(s);
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
    out.append(s);
    const std::size_t n = text_columns(s);
    if (n < width)
        out.append(width - n, ' ');
}

} // namespace

namespace {

// Appends HH:MM:SS of an instant in the UTC offset stored with it.
void put_clock(std::string& out, const larkspire::types::LocalTime& t) {
    using namespace std::chrono;
    constexpr std::int64_t SECONDS_PER_DAY = 24 * 60 * 60;
    const std::int64_t local =
        floor<seconds>(t.instant).time_since_epoch().count() + t.offset_seconds;
    const auto of_day =
        static_cast<unsigned>(((local % SECONDS_PER_DAY) + SECONDS_PER_DAY) % SECONDS_PER_DAY);
    const unsigned h = of_day / 3600, m = of_day / 60 % 60, s = of_day % 60;
    const char text[8] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                          static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':',
                          static_cast<char>('0' + s / 10), static_cast<char>('0' + s % 10)};
    out.append(text, sizeof text);
}

// Appends MM/DD/YY of an instant in the UTC offset stored with it.
void put_date(std::string& out, const larkspire::types::LocalTime& t) {
    using namespace std::chrono;
    const year_month_day ymd(floor<days>(floor<seconds>(t.instant) + seconds(t.offset_seconds)));
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:02}/{:02}/{:02}"),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>((static_cast<int>(ymd.year()) % 100 + 100) % 100));
}

// Appends MM/DD.
void put_month_day(std::string& out, larkspire::types::UtcTime t) {
    using namespace std::chrono;
    const year_month_day ymd(floor<days>(t));
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:02}/{:02}"),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// A body line of the box: the left border, then the body, then close_line's right border.
void open_line(std::string& out, const Theme& theme) {
    out += esc::LINE_START;
    out += theme.border;
    out += "│";
    out += esc::RESET;
}

void close_line(std::string& out, const Theme& theme) {
    out += theme.border;
    out += "│";
    out += esc::RESET;
    out += "\n";
}

// Closes a body line whose text began at `start`. The text is first padded or cut to the room
// between the borders, so that the right border always stands in its column, whatever the
// width of the box or the length of a piece (a cut text ends with a reset, so that no colour
// reaches the border; a wide character that would straddle the border goes, and a blank
// takes its place).
void close_body(std::string& out, std::size_t start, const Across& across, const Theme& theme) {
    std::size_t used = columns_of(std::string_view(out).substr(start));
    if (used > across.inner) {
        std::string body = cut_lines(std::string_view(out).substr(start), across.inner);
        out.resize(start);
        out += body;
        out += esc::RESET;
        used = columns_of(body);
    }
    if (used < across.inner)
        out.append(across.inner - used, ' ');
    close_line(out, theme);
}

// Appends the news column: how many times the symbol and kind fired today when this alert
// repeats one ("x3", in bold), then the keywords in the room left, or blanks.
void put_news(std::string& out, const core::AlertRow& row) {
    std::size_t room = 12;
    if (row.repeats > 0) {
        Piece count;
        fmt::format_to(std::back_inserter(count), FMT_COMPILE("x{}"), row.repeats);
        out += esc::BOLD;
        out += view(count);
        out += esc::RESET;
        room -= std::min<std::size_t>(room, count.size());
        if (room > 0) {
            out += ' ';
            --room;
        }
    }
    if (!row.has_breaking_news || row.breaking_news_keywords.empty() || room < 4) {
        out.append(room, ' ');
        return;
    }
    Piece joined;
    for (const auto& k : row.breaking_news_keywords) {
        if (joined.size() != 0)
            joined.push_back(',');
        put_sanitized(joined, k);
    }
    if (joined.size() > room) { // measured in bytes, cut in columns
        joined.resize(column_prefix(view(joined), room - 3).size());
        put(joined, "...");
    }
    pad_right(out, view(joined), room);
}

// The company, its sector and industry, and its market capitalisation, in at most `width`
// characters.
std::string company_line(const core::AlertRow& row, std::size_t width) {
    const std::string company =
        row.company_name ? shorten(sanitize_for_terminal(*row.company_name), 30) : "--";
    std::string sector_part;
    if (row.sector && row.industry)
        sector_part = shorten(fmt::format("{}/{}", sanitize_for_terminal(*row.sector),
                                          sanitize_for_terminal(*row.industry)),
                              35);
    else if (row.sector)
        sector_part = sanitize_for_terminal(*row.sector);
    else if (row.industry)
        sector_part = sanitize_for_terminal(*row.industry);
    else
        sector_part = "--";
    const std::string cap =
        row.market_cap_display ? sanitize_for_terminal(*row.market_cap_display) : "--";
    return shorten(fmt::format("{} | {} | {}", company, sector_part, cap), width);
}

} // namespace

unsigned columns_that_fit(std::size_t inner) {
    std::size_t width = 1;
    for (std::size_t w : COLUMN_WIDTH)
        width += w;
    if (width <= inner)
        return ALL_COLUMNS;
    unsigned shown = ALL_COLUMNS;
    for (Column c : LEAVE_OUT) {
        if (width + 1 <= inner)
            break;
        shown &= ~(1u << c);
        width -= COLUMN_WIDTH[c];
    }
    return shown;
}

void frame_body(std::string& out, std::string_view body, const Across& across, const Theme& theme) {
    open_line(out, theme);
    const std::size_t start = out.size();
    out += body;
    close_body(out, start, across, theme);
}

void put_link(std::string& out, std::string_view url, std::string_view text) {
    out += "\x1b]8;;";
    for (const char c : url) {
        if (c == ';')
            out += "%3B";
        else if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f)
            out += c;
    }
    out += "\x1b\\";
    out += text;
    out += "\x1b]8;;\x1b\\";
}

void row_line(std::string& out,
              const core::AlertRow& row,
              const Across& across,
              const Theme& theme,
              std::string_view chart) {
    open_line(out, theme);
    const std::size_t start = out.size();
    // A watched symbol's row is marked in its first column, and its symbol is bold.
    out += row.watched ? ">" : " ";
    out += theme.quiet;
    out += "(";
    // An alert of another day shows its date: its time alone would look like today's.
    if (row.other_day)
        put_date(out, row.timestamp);
    else
        put_clock(out, row.timestamp);
    out += ")";
    out += esc::RESET;
    // A late alert (taken long after it was published) is marked right after its time.
    out += row.late ? "* " : "  ";
    out += theme.of(row.alert_type);
    put_sanitized(out, utf8::encode(row.alert_type_code).view()); // a non-scalar as U+FFFD
    out += esc::RESET;
    out += " ";
    if (row.watched)
        out += esc::BOLD;
    out += theme.of(row.tier);
    if (chart.empty()) {
        pad_right(out, view(sanitized(row.symbol)), 6);
    } else {
        const Piece symbol = sanitized(row.symbol);
        put_link(out, core::chart_address(chart, row.symbol), view(symbol));
        const std::size_t n = text_columns(view(symbol));
        if (n < 6)
            out.append(6 - n, ' ');
    }
    out += esc::RESET;
    Piece number;
    if (across.has(PRICE)) {
        out += " ";
        fmt::format_to(std::back_inserter(number), FMT_COMPILE("${:.2f}"), row.price);
        pad_left(out, view(number), 8);
    }
    out += " ";
    number.clear();
    fmt::format_to(std::back_inserter(number), FMT_COMPILE("{:+.2f}%"), row.move_percent);
    pad_left(out, view(number), 8);
    if (across.has(VOLUME)) {
        out += " ";
        std::string volume;
        pad_left(volume, view(sanitized(row.volume_display)), 6);
        volume += "(";
        number.clear();
        if (row.volume_ratio >= 999.95)
            put(number, ">999");
        else
            fmt::format_to(std::back_inserter(number), FMT_COMPILE("{:.1f}"), row.volume_ratio);
        pad_left(volume, view(number), 5);
        volume += "x)";
        pad_left(out, volume, 14);
    }
    if (across.has(COUNTRY)) {
        out += " ";
        pad_left(out, row.country ? view(sanitized(*row.country)) : std::string_view("---"), 3);
    }
    if (across.has(FLOAT)) {
        out += " ";
        pad_left(out,
                 row.float_display ? view(sanitized(*row.float_display)) : std::string_view("--"),
                 11);
    }
    if (across.has(SPLIT)) {
        out += " ";
        if (row.reverse_split_date)
            put_month_day(out, *row.reverse_split_date);
        else
            out.append(5, ' ');
    }
    out += " ";
    out += theme.of(row.tier);
    put_sanitized(out, row.tier_display);
    out += esc::RESET;
    if (across.has(BAR_TIME)) {
        out += " ";
        out += theme.quiet;
        if (row.bar_timestamp)
            put_clock(out, *row.bar_timestamp);
        else
            out += "--------";
        out += esc::RESET;
    }
    if (across.has(NEWS)) {
        out += " ";
        put_news(out, row);
    }
    close_body(out, start, across, theme);
}

void second_line(std::string& out,
                 const core::AlertRow& row,
                 const Across& across,
                 const Theme& theme) {
    const std::size_t headline_width = across.inner - 18;
    const std::size_t company_width = across.inner - 15;
    std::string t = " ";
    if (row.has_breaking_news) {
        std::string_view colour = theme.news_other;
        if (row.news_sentiment && *row.news_sentiment >= 0.7f)
            colour = theme.news_good;
        else if (row.news_sentiment && *row.news_sentiment <= -0.7f)
            colour = theme.news_bad;
        t.append(14, ' ');
        t += colour;
        t += ">> ";
        const std::string headline = row.news_headline ? sanitize_for_terminal(*row.news_headline)
                                                       : "Breaking news available";
        pad_right(t, shorten(headline, headline_width), headline_width);
        t += esc::RESET;
    } else {
        t += theme.quiet;
        t.append(14, ' ');
        pad_right(t, company_line(row, company_width), company_width);
        t += esc::RESET;
    }
    frame_body(out, t, across, theme);
}

void highlight(std::string& out, std::string_view drawn, const Theme& theme) {
    // Each line is its left border, the body and its right border: the body goes in reverse
    // video, kept on across the body's own resets, and ends before the right border.
    const std::string left = std::string("│") + std::string(esc::RESET);
    const std::string right = std::string(theme.border) + "│";
    while (!drawn.empty()) {
        const std::size_t end = drawn.find('\n');
        const std::string_view line =
            drawn.substr(0, end == std::string_view::npos ? end : end + 1);
        drawn.remove_prefix(line.size());
        const std::size_t open = line.find(left);
        const std::size_t close = line.rfind(right);
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
            out += line;
            continue;
        }
        const std::size_t body = open + left.size();
        out += line.substr(0, body);
        out += esc::REVERSE;
        std::string_view rest = line.substr(body, close - body);
        for (std::size_t at; (at = rest.find(esc::RESET)) != std::string_view::npos;) {
            out += rest.substr(0, at + esc::RESET.size());
            out += esc::REVERSE;
            rest.remove_prefix(at + esc::RESET.size());
        }
        out += rest;
        out += esc::RESET;
        out += line.substr(close);
    }
}

} // namespace vantorel::tui
