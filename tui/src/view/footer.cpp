#include "view/footer.hpp"

#include "term/escapes.hpp"
#include "term/piece.hpp"
#include "term/text.hpp"
#include "view/row_format.hpp"

#include <larkspire/types/utf8.hpp>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;

// How far the footer's words are shortened to fit: from 0 (every word) to FOOTER_SHORTEST, one
// more shortening at each level.
constexpr int FOOTER_SHORTEST = 12;

// The footer's text in three parts: before the source's state, the state (empty when live), and
// after it.
struct FooterText {
    Piece before, state, after;
    [[nodiscard]] std::size_t columns() const {
        return utf8::count(view(before)) + utf8::count(view(state)) + utf8::count(view(after));
    }
};

// The footer while the symbol filter's prompt is open: what is typed, with a cursor after it.
void prompt_text(FooterText& t, const FooterFacts& f, int level) {
    t.before.clear();
    t.state.clear();
    t.after.clear();
    put(t.before, " ");
    put(t.before, f.clock);
    put(t.before, " - search: ");
    put(t.before, *f.prompt);
    put(t.before, "_");
    if (level < 1)
        put(t.before, " - Enter keeps, Esc clears");
    put(t.before, " ");
}

void footer_text(FooterText& t, const FooterFacts& f, int level) {
    if (f.prompt)
        return prompt_text(t, f, level);
    const bool no_note = level >= 1;      // the last backlog's note goes
    const bool no_key = level >= 2;       // " - q" goes
    const bool short_view = level >= 3;   // "viewing 41-46", without "End for live"
    const bool mid_state = level >= 4;    // "reconnecting 14:32:07"
    const bool bare_count = level >= 5;   // "250", without "alerts"
    const bool spaces = level >= 6;       // " " between the parts instead of " - "
    const bool short_mode = level >= 7;   // "std" or "cmp"
    const bool bare_view = level >= 8;    // "41-46"
    const bool no_skew = level >= 4;      // the clocks' skew goes
    const bool no_gap = level >= 8;       // the source's gap goes
    const bool no_margin = level >= 9;    // no space at either end
    const bool short_state = level >= 10; // "lost 14:32:07"
    const bool short_clock = level >= 11; // "14:32"
    const bool bare_drop = level >= 12;   // "dropped" in place of the rows viewed
    const std::string_view sep = spaces ? " " : " - ";
    t.before.clear();
    t.state.clear();
    t.after.clear();
    if (!no_margin)
        put(t.before, " ");
    put(t.before, short_clock ? f.clock.substr(0, 5) : f.clock);
    put(t.before, sep);
    fmt::format_to(std::back_inserter(t.before), FMT_COMPILE("{}"), f.count);
    const bool board = !f.board_order.empty();
    if (!bare_count)
        put(t.before, board ? " symbols" : " alerts");
    put(t.before, " ");
    if (board) {
        if (!short_mode)
            put(t.before, "by ");
        put(t.before, f.board_order);
    } else if (short_mode) {
        put(t.before, f.standard ? "std" : "cmp");
    } else {
        put(t.before, f.standard ? "(standard)" : "(compact)");
    }

    Piece* rest = &t.before;
    if (f.state != SourceState::Live) {
        put(t.before, sep);
        std::string_view word;
        switch (f.state) {
        case SourceState::Connecting:
            word = short_state ? "conn." : mid_state ? "connecting" : "connecting since";
            break;
        case SourceState::Reconnecting:
            word = short_state ? "lost" : mid_state ? "reconnecting" : "reconnecting since";
            break;
        case SourceState::ServerFeedDown:
            word = short_state ? "down"
                   : mid_state ? "feed down"
                               : "server reports feed down since";
            break;
        case SourceState::Refused:
            word = short_state ? std::string_view("refused") : f.refusal;
            break;
        case SourceState::Live:
            break;
        }
        put(t.state, word);
        if (f.state == SourceState::Refused && !short_state && !mid_state)
            put(t.state, " since");
        put(t.state, " ");
        put(t.state, f.since);
        rest = &t.after;
    }
    if (!f.skew.empty() && !no_skew) {
        put(*rest, sep);
        put(*rest, f.skew);
    }
    if (!f.gap.empty() && !no_gap) {
        put(*rest, sep);
        put(*rest, f.gap);
    }
    if (!f.message.empty() && !bare_view) {
        put(*rest, sep);
        put(*rest, f.message);
    }
    if (!f.note.empty() && !no_note) {
        put(*rest, sep);
        put(*rest, f.note);
    }
    if (f.muted) {
        put(*rest, sep);
        put(*rest, "muted");
    }
    if (!f.snoozed.empty()) {
        put(*rest, sep);
        put(*rest, short_view ? "zz " : "snoozed: ");
        put(*rest, f.snoozed);
        // What they hide, unless the filters' part says it.
        if (f.filters.empty() && f.board_order.empty() && !short_view)
            fmt::format_to(std::back_inserter(*rest), FMT_COMPILE(": {} hidden"), f.hidden);
    }
    if (!f.filters.empty() && board) {
        // The board counts only what the filters let through: they are named, nothing is hidden.
        put(*rest, sep);
        put(*rest, short_view ? "filtered" : f.filters);
    } else if (!f.filters.empty()) {
        put(*rest, sep);
        if (!short_view) {
            put(*rest, f.filters);
            put(*rest, ": ");
        }
        fmt::format_to(std::back_inserter(*rest), FMT_COMPILE("{} hidden"), f.hidden);
    }
    if (f.first > 0) {
        put(*rest, sep);
        if (f.dropped && bare_drop)
            put(*rest, "dropped");
        else if (bare_view)
            fmt::format_to(std::back_inserter(*rest), FMT_COMPILE("{}-{}"), f.first, f.last);
        else
            fmt::format_to(std::back_inserter(*rest), FMT_COMPILE("viewing {}-{}"), f.first,
                           f.last);
        if (f.dropped && !bare_drop)
            put(*rest, bare_view ? ", oldest dropped" : ", oldest rows dropped");
        if (f.held && f.arrived > 0 && !bare_drop) {
            if (short_view)
                fmt::format_to(std::back_inserter(*rest), FMT_COMPILE(", +{}"), f.arrived);
            else
                fmt::format_to(std::back_inserter(*rest), FMT_COMPILE(", {} new"), f.arrived);
        }
        if (!short_view)
            put(*rest, ", End for live");
    } else if (f.held) {
        // Held on the newest rows: frozen, or a row selected among them; and what arrived.
        put(*rest, sep);
        if (f.frozen)
            put(*rest, "frozen");
        if (f.arrived > 0 || !f.frozen) {
            if (f.frozen)
                put(*rest, short_view ? " " : ", ");
            if (short_view)
                fmt::format_to(std::back_inserter(*rest), FMT_COMPILE("+{}"), f.arrived);
            else
                fmt::format_to(std::back_inserter(*rest), FMT_COMPILE("{} new"), f.arrived);
        }
        if (!short_view)
            put(*rest, ", End for live");
    }
    if (!no_key) {
        put(*rest, sep);
        put(*rest, "q");
    }
    if (!no_margin)
        put(*rest, " ");
}

} // namespace

void put_dashes(std::string& out, std::size_t n) {
    static constexpr std::string_view DASH = "─";
    static constexpr std::size_t MAX = 100;
    static const std::string dashes = [] {
        std::string all;
        for (std::size_t i = 0; i < MAX; ++i)
            all += DASH;
        return all;
    }();
    out.append(dashes, 0, std::min(n, MAX) * DASH.size());
}

void put_footer(std::string& out, const FooterFacts& facts, std::size_t inner, const Style& style) {
    const Theme& theme = style.theme;
    const bool colour = style.colour;
    const bool narrow = inner < BOX_COLUMNS - 2;
    // The longest wording that fits between the corners, centred there. The full box keeps the
    // full wording, as it always had room for it.
    FooterText text;
    int level = 0;
    footer_text(text, facts, level);
    if (narrow || facts.state != SourceState::Live || facts.dropped || !facts.note.empty() ||
        !facts.message.empty() || !facts.gap.empty() || !facts.skew.empty() || facts.muted ||
        !facts.filters.empty() || facts.prompt || facts.held || !facts.snoozed.empty() ||
        !facts.board_order.empty()) {
        while (text.columns() > inner && level < FOOTER_SHORTEST)
            footer_text(text, facts, ++level);
    }

    // The text between the corners: dim, with the state marked.
    const auto put_middle = [&](std::string& middle) {
        middle += theme.quiet;
        middle += view(text.before);
        if (facts.state == SourceState::Live)
            return;
        middle += esc::RESET;
        if (colour) {
            middle += esc::BOLD;
            middle += facts.state == SourceState::Connecting ? theme.connecting : theme.down;
        } else {
            middle += esc::REVERSE;
        }
        middle += view(text.state);
        middle += esc::RESET;
        if (text.after.size() > 0) {
            middle += theme.quiet;
            middle += view(text.after);
        }
    };
    const std::size_t f = text.columns();
    const std::size_t dashes = f > inner ? 0 : inner - f;
    const std::size_t left = dashes / 2;
    const std::size_t line_start = out.size();
    out += esc::LINE_START;
    out += theme.border;
    out += "└";
    put_dashes(out, left);
    if (narrow && f > inner) {
        // Not even the shortest wording fits (a count of many digits): cut at the corner.
        std::string middle;
        put_middle(middle);
        out += cut_lines(middle, inner);
    } else {
        put_middle(out);
    }
    out += theme.border;
    put_dashes(out, dashes - left);
    out += "┘";
    out += esc::RESET;
    // The address in the message, where it stands whole, is a link the trader can click.
    if (!facts.message_link.empty()) {
        const std::size_t at = out.find(facts.message_link, line_start);
        if (at != std::string::npos) {
            std::string linked;
            put_link(linked, facts.message_link, facts.message_link);
            out.replace(at, facts.message_link.size(), linked);
        }
    }
    out += "\n";
}

} // namespace vantorel::tui
