// The alert box: the stored rows, the view into them, and each frame drawn with its footer.
#include "escapes.hpp"
#include "piece.hpp"
#include "row_format.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/tui/display.hpp>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;
using larkspire::types::QualityTier;

// Appends `n` horizontal box lines (at most a box's width of them).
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

} // namespace

TerminalDisplay::TerminalDisplay(const core::Config& config, DisplayOutput output)
    : alerts_(std::min(config.display.max_alerts, PRESIZE_CAP)),
      max_alerts_(config.display.max_alerts), display_lines_(config.display.display_lines),
      audio_alerts_(config.display.audio_alerts), display_mode_(config.display.display_mode),
      min_tier_(config.min_quality_tier()), output_(std::move(output)) {
    drawn_.set_capacity(std::min(max_alerts_, display_lines_));
    set_monitored(config.rabbitmq.alerts_exchange);
    apply_window(WindowSize{});
}

TerminalDisplay::~TerminalDisplay() { end(); }

std::size_t TerminalDisplay::per_row() const {
    return display_mode_ == core::DisplayMode::Standard ? 2 : 1;
}

std::size_t TerminalDisplay::area_height() const { return layout_.height(per_row()); }

void TerminalDisplay::apply_window(WindowSize size) {
    window_ = size;
    Layout l;
    const std::size_t box =
        size.cols == 0 ? BOX_COLUMNS : std::clamp(size.cols, MIN_BOX_COLUMNS, BOX_COLUMNS);
    l.inner = box - 2;
    l.shown = columns_that_fit(l.inner);
    const bool across_changed =
        l.inner != layout_.inner || l.shown != layout_.shown || top_border_.empty();
    if (size.rows == 0) {
        l.rows = display_lines_;
    } else {
        // The line below the box holds the cursor: the box gets the rest, and what it cannot
        // hold goes in this order: rows, the empty first line, headings, top border, footer.
        const std::size_t room = size.rows - 1;
        l.footer = room >= 1;
        l.top = room >= 2;
        l.headings = room >= 3;
        l.blank = room >= 4;
        l.rows = room >= 4 ? std::min(display_lines_, (room - 4) / per_row()) : 0;
    }
    layout_ = l;
    if (across_changed) {
        build_width_lines();
        for (auto& text : drawn_)
            text.clear(); // drawn again for the new width when a frame shows them
    }

    build_box_top();
    frame_.reserve(box_top_.size() + area_height() * 400);
    clamp_view();
}

void TerminalDisplay::build_box_top() {
    const std::size_t height = area_height();
    box_top_ = height > 0 ? fmt::format("\x1b[{}A", height) : std::string();
    if (layout_.blank) {
        box_top_ += esc::LINE_START;
        box_top_ += "\n";
    }
    if (layout_.top)
        box_top_ += top_border_;
    if (layout_.headings)
        box_top_ += headings_line_;
}

void TerminalDisplay::build_width_lines() {
    const Across across{layout_.inner, layout_.shown};
    build_top_border();

    // Each heading stands above its column, with the column's width and alignment.
    std::string headings = " ";
    headings += esc::DIM;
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
    if (across.has(NEWS))
        fmt::format_to(std::back_inserter(headings), " {:<12}", "NEWS");
    headings += esc::RESET;
    headings_line_.clear();
    frame_body(headings_line_, headings, across);

    empty_line_.clear();
    empty_line_ += esc::LINE_START;
    empty_line_ += esc::CYAN;
    empty_line_ += "│";
    empty_line_.append(across.inner, ' ');
    empty_line_ += "│";
    empty_line_ += esc::RESET;
    empty_line_ += "\n";
}

void TerminalDisplay::build_top_border() {
    const std::size_t inner = layout_.inner;
    top_border_.clear();
    top_border_ += esc::LINE_START;
    top_border_ += esc::CYAN;
    top_border_ += "┌─ ALERTS ";
    std::size_t used = 9;
    if (!journal_since_.empty()) {
        // The journal does not take every alert: said where the eye falls first, in the
        // longest wording that fits.
        const std::string full = fmt::format("journal failing since {}", journal_since_);
        for (std::string_view text : {std::string_view(full), std::string_view("journal failing"),
                                      std::string_view("journal!")}) {
            if (used + 3 + text.size() > inner)
                continue;
            top_border_ += "─ ";
            top_border_ += output_.colour ? esc::BOLD : esc::REVERSE;
            if (output_.colour)
                top_border_ += esc::RED;
            top_border_ += text;
            top_border_ += esc::RESET;
            top_border_ += esc::CYAN;
            top_border_ += " ";
            used += 3 + text.size();
            break;
        }
    }
    put_dashes(top_border_, inner - used);
    top_border_ += "┐";
    top_border_ += esc::RESET;
    top_border_ += "\n";
}

void TerminalDisplay::set_journal_failing(bool failing) {
    if (failing == !journal_since_.empty())
        return;
    journal_since_ = failing ? output_.clock() : std::string();
    build_top_border();
    build_box_top();
    dirty_ = true;
}

void TerminalDisplay::set_monitored(std::string_view what) {
    monitored_ = sanitize_for_terminal(what);
}

std::string TerminalDisplay::legend() const {
    std::string legend;
    auto add = [&](auto... parts) { (legend.append(parts), ...); };
    add(esc::BOLD, "Vantorel", esc::RESET, "\n");
    add(esc::DIM, "Monitoring: ", monitored_, esc::RESET, "\n");
    add("\n");
    add(esc::DIM, "Alert Types:", esc::RESET, "\n");
    // One line of kinds, or as many as a narrow window needs, each kind whole.
    struct Kind {
        std::string_view colour, letter, name;
    };
    static constexpr Kind KINDS[] = {
        {esc::GREEN, "H", " HOD Break"}, {esc::RED, "L", " LOD Break"},
        {esc::BLUE, "V", " Vol Accel"},  {esc::MAGENTA, "T", " Top Rev"},
        {esc::CYAN, "B", " Bot Rev"},    {esc::YELLOW, "S", " Squeeze"},
        {esc::YELLOW, "M", " μSqueeze"},
    };
    std::size_t col = 2;
    add("  ");
    for (std::size_t i = 0; i < std::size(KINDS); ++i) {
        const auto& k = KINDS[i];
        const std::size_t width = 1 + utf8::count(k.name);
        if (i > 0 && window_.cols != 0 && col + 2 + width > window_.cols) {
            add("\n  ");
            col = 2;
        } else if (i > 0) {
            add("  ");
            col += 2;
        }
        add(k.colour, k.letter, esc::RESET, k.name);
        col += width;
    }
    add("\n");
    add("\n");
    add(esc::DIM, "Quality Tiers:", esc::RESET, "\n");
    add("  ", esc::GREEN, "A", esc::RESET, " High  ", esc::YELLOW, "B", esc::RESET, " Medium  ",
        esc::DIM, "C", esc::RESET, " Low", "\n");
    add("\n");
    add(esc::DIM, "Columns:", esc::RESET, "\n");
    add("  RS = Reverse Split Date (if recent)\n");
    add("  NEWS = Breaking News Keywords\n");
    add("\n");
    return legend;
}

void TerminalDisplay::print_header() {
    if (output_.window)
        apply_window(output_.window());
    output_.err(fit_width(legend(), BOX_COLUMNS));
    output_.out(esc::WRAP_OFF);
    wrap_off_ = true;
    output_.out(std::string(area_height(), '\n'));
}

void TerminalDisplay::redraw_screen() {
    // From the top of a cleared screen: wherever the terminal moved the old lines on a resize,
    // none of them is left, and nothing scrolls into the scroll-back (the legend is left out
    // when the window cannot hold it above the box).
    // What is still waiting for the terminal is covered by this drawing: it is dropped, so a
    // stalled terminal holds one screen however many redraws it missed.
    if (output_.restart)
        output_.restart();
    std::string start = "\x1b[H\x1b[J";
    if (wrap_off_)
        start += esc::WRAP_OFF; // again: the shell may have had the terminal meanwhile
    output_.out(start);
    std::size_t legend_lines = 0;
    std::string text = legend();
    for (char c : text)
        legend_lines += c == '\n';
    if (window_.rows == 0 || legend_lines + area_height() + 1 <= window_.rows) {
        // Raw mode writes a line feed without a carriage return.
        std::string lines;
        for (char c : text) {
            if (c == '\n')
                lines += '\r';
            lines += c;
        }
        output_.err(fit_width(lines, BOX_COLUMNS));
    }
    output_.out(std::string(area_height(), '\n'));
    render();
}

void TerminalDisplay::window_changed() {
    if (output_.window)
        apply_window(output_.window());
    redraw_screen();
}

void TerminalDisplay::suspend() {
    if (wrap_off_)
        output_.out(esc::WRAP_ON);
    if (output_.give_up_at)
        output_.give_up_at(std::chrono::steady_clock::now() + SUSPEND_OUTPUT_TIME);
    flush();
    if (output_.give_up_at)
        output_.give_up_at(std::chrono::steady_clock::time_point::max());
}

void TerminalDisplay::resume() {
    window_changed(); // the window may have changed while stopped
}

std::string TerminalDisplay::row_text(const core::AlertRow& row) const {
    std::string out;
    out.reserve(display_mode_ == core::DisplayMode::Standard ? 400 : 200);
    const Across across{layout_.inner, layout_.shown};
    row_line(out, row, across);
    if (display_mode_ == core::DisplayMode::Standard)
        second_line(out, row, across);
    return out;
}

void TerminalDisplay::build_frame() {
    const std::size_t per = per_row();
    const std::size_t body_lines = layout_.rows * per;
    frame_.clear();
    frame_ += box_top_;
    std::size_t drawn = 0;
    if (view_offset_ == 0) {
        for (std::size_t i = 0; i < drawn_.size() && i < layout_.rows; ++i) {
            if (drawn_[i].empty())
                drawn_[i] = row_text(alerts_[i]);
            frame_ += drawn_[i];
            drawn += per;
        }
    } else {
        for (std::size_t i = view_offset_; i < alerts_.size() && i < view_offset_ + layout_.rows;
             ++i) {
            frame_ += row_text(alerts_[i]);
            drawn += per;
        }
    }
    for (; drawn < body_lines; ++drawn)
        frame_ += empty_line_;
    if (layout_.footer)
        build_footer();
}

namespace {

// What the footer tells, and how far its words are shortened to fit: from 0 (every word) to
// FOOTER_SHORTEST, one more shortening at each level.
struct FooterFacts {
    std::string_view clock; // HH:MM:SS
    std::size_t count;
    bool standard;
    SourceState state;
    std::string_view since;
    std::size_t first = 0, last = 0; // the rows viewed, when not live (first > 0)
    bool dropped = false;            // rows of the view were dropped from the full store
};
constexpr int FOOTER_SHORTEST = 11;

// The footer's text in three parts: before the source's state, the state (empty when live), and
// after it.
struct FooterText {
    Piece before, state, after;
    [[nodiscard]] std::size_t columns() const {
        return utf8::count(view(before)) + utf8::count(view(state)) + utf8::count(view(after));
    }
};

void footer_text(FooterText& t, const FooterFacts& f, int level) {
    const bool no_key = level >= 1;       // " - q" goes
    const bool short_view = level >= 2;   // "viewing 41-46", without "End for live"
    const bool mid_state = level >= 3;    // "reconnecting 14:32:07"
    const bool bare_count = level >= 4;   // "250", without "alerts"
    const bool spaces = level >= 5;       // " " between the parts instead of " - "
    const bool short_mode = level >= 6;   // "std" or "cmp"
    const bool bare_view = level >= 7;    // "41-46"
    const bool no_margin = level >= 8;    // no space at either end
    const bool short_state = level >= 9;  // "lost 14:32:07"
    const bool short_clock = level >= 10; // "14:32"
    const bool bare_drop = level >= 11;   // "dropped" in place of the rows viewed
    const std::string_view sep = spaces ? " " : " - ";
    t.before.clear();
    t.state.clear();
    t.after.clear();
    if (!no_margin)
        put(t.before, " ");
    put(t.before, short_clock ? f.clock.substr(0, 5) : f.clock);
    put(t.before, sep);
    fmt::format_to(std::back_inserter(t.before), FMT_COMPILE("{}"), f.count);
    if (!bare_count)
        put(t.before, " alerts");
    put(t.before, " ");
    if (short_mode)
        put(t.before, f.standard ? "std" : "cmp");
    else
        put(t.before, f.standard ? "(standard)" : "(compact)");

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
        case SourceState::Live:
            break;
        }
        put(t.state, word);
        put(t.state, " ");
        put(t.state, f.since);
        rest = &t.after;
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

void TerminalDisplay::build_footer() {
    FooterFacts facts;
    const std::string clock = output_.clock();
    facts.clock = clock;
    facts.count = alerts_.size();
    facts.standard = display_mode_ == core::DisplayMode::Standard;
    facts.state = state_;
    facts.since = state_since_;
    if (view_offset_ > 0) {
        facts.first = view_offset_ + 1;
        facts.last = std::max(facts.first, std::min(view_offset_ + layout_.rows, alerts_.size()));
        facts.dropped = view_dropped_;
    }
    // The longest wording that fits between the corners, centred there. The full box keeps the
    // full wording, as it always had room for it.
    FooterText text;
    int level = 0;
    footer_text(text, facts, level);
    if (layout_.narrow() || state_ != SourceState::Live || facts.dropped) {
        while (text.columns() > layout_.inner && level < FOOTER_SHORTEST)
            footer_text(text, facts, ++level);
    }

    // The text between the corners: dim, with the state marked.
    const auto put_middle = [&](std::string& out) {
        out += esc::DIM;
        out += view(text.before);
        if (state_ == SourceState::Live)
            return;
        out += esc::RESET;
        if (output_.colour) {
            out += esc::BOLD;
            out += state_ == SourceState::Connecting ? esc::YELLOW : esc::RED;
        } else {
            out += esc::REVERSE;
        }
        out += view(text.state);
        out += esc::RESET;
        if (text.after.size() > 0) {
            out += esc::DIM;
            out += view(text.after);
        }
    };
    const std::size_t f = text.columns();
    const std::size_t dashes = f > layout_.inner ? 0 : layout_.inner - f;
    const std::size_t left = dashes / 2;
    frame_ += esc::LINE_START;
    frame_ += esc::CYAN;
    frame_ += "└";
    put_dashes(frame_, left);
    if (layout_.narrow() && f > layout_.inner) {
        // Not even the shortest wording fits (a count of many digits): cut at the corner.
        std::string middle;
        put_middle(middle);
        frame_ += cut_lines(middle, layout_.inner);
    } else {
        put_middle(frame_);
    }
    frame_ += esc::CYAN;
    put_dashes(frame_, dashes - left);
    frame_ += "┘";
    frame_ += esc::RESET;
    frame_ += "\n";
}

std::string_view TerminalDisplay::fit_width(const std::string& text, std::size_t fits) {
    if (window_.cols == 0 || window_.cols >= fits)
        return text;
    cut_ = cut_lines(text, window_.cols);
    return cut_;
}

void TerminalDisplay::render() {
    build_frame();
    const std::size_t bells = std::exchange(pending_bells_, 0);
    dirty_ = false;
    const std::string_view frame = fit_width(frame_, box_columns());
    if (output_.frame) {
        output_.frame(frame, bells);
    } else if (bells == 0) {
        output_.out(frame);
    } else {
        std::string with_bells(bells, esc::BELL.front());
        with_bells += frame;
        output_.out(with_bells);
    }
}

void TerminalDisplay::add_alert(core::AlertRow&& row) {
    if (!larkspire::types::at_least_as_good(row.tier, min_tier_))
        return;
    dirty_ = true;
    if (row.tier == QualityTier::A && audio_alerts_)
        ++pending_bells_;
    if (max_alerts_ == 0)
        return; // kept for no time at all: the row is discarded at once
    bool dropped = false;
    if (alerts_.full()) {
        if (alerts_.capacity() < max_alerts_) {
            alerts_.set_capacity(std::min(max_alerts_, alerts_.capacity() * 2));
        } else {
            alerts_.pop_back(); // the oldest
            dropped = true;
        }
    }
    alerts_.push_front(std::move(row));
    if (drawn_.capacity() > 0)
        drawn_.push_front(std::string()); // formatted when a frame shows it
    if (view_offset_ > 0) {
        // The view stays on the rows it shows, those still stored: a dropped oldest row leaves
        // its line empty, and the footer says so. When none of them is left, it shows the oldest
        // rows there are.
        if (dropped && view_offset_ + layout_.rows >= alerts_.size())
            view_dropped_ = true;
        ++view_offset_;
        if (view_offset_ >= alerts_.size())
            view_offset_ = oldest_view();
    }
}

void TerminalDisplay::set_source_state(SourceState state) {
    if (state == state_)
        return;
    state_ = state;
    state_since_ = state == SourceState::Live ? std::string() : output_.clock();
    // The server's feed has been down since its report, across a lost connection and a new
    // one, until it reports it up (or the source is live again).
    if (state == SourceState::ServerFeedDown && !feed_down_since_.empty())
        state_since_ = feed_down_since_;
    if (state == SourceState::ServerFeedDown)
        feed_down_since_ = state_since_;
    else if (state == SourceState::Live)
        feed_down_since_.clear();
    dirty_ = true;
}

void TerminalDisplay::move_view(ViewMove move) {
    const std::size_t page = std::max<std::size_t>(1, layout_.rows);
    const std::size_t oldest = oldest_view();
    const std::size_t before = view_offset_;
    switch (move) {
    case ViewMove::OlderRow:
        view_offset_ += 1;
        break;
    case ViewMove::NewerRow:
        view_offset_ -= std::min<std::size_t>(view_offset_, 1);
        break;
    case ViewMove::OlderPage:
        view_offset_ += page;
        break;
    case ViewMove::NewerPage:
        view_offset_ -= std::min(view_offset_, page);
        break;
    case ViewMove::Oldest:
        view_offset_ = oldest;
        break;
    case ViewMove::Live:
        view_offset_ = 0;
        break;
    }
    // Nothing older than the oldest full box; a view whose oldest rows were dropped is already
    // past it, and moving older leaves it where it is.
    view_offset_ = std::min(view_offset_, std::max(oldest, before));
    // A view moved is a new view: its note on dropped rows goes, unless rows are still missing
    // from it.
    view_dropped_ =
        view_dropped_ && view_offset_ > 0 && view_offset_ + layout_.rows > alerts_.size();
    dirty_ = true;
}

std::size_t TerminalDisplay::oldest_view() const {
    return alerts_.size() > layout_.rows ? alerts_.size() - layout_.rows : 0;
}

void TerminalDisplay::clamp_view() {
    view_offset_ = std::min(view_offset_, oldest_view());
    if (view_offset_ == 0)
        view_dropped_ = false;
}

void TerminalDisplay::update_news_context(const std::string& symbol,
                                          const std::string& headline,
                                          const std::optional<std::string>& news_time,
                                          const std::vector<std::string>& keywords,
                                          std::optional<float> sentiment) {
    for (std::size_t i = 0; i < alerts_.size(); ++i) {
        auto& row = alerts_[i];
        if (row.symbol != symbol)
            continue;
        dirty_ = true;
        row.has_breaking_news = true;
        row.news_headline = headline;
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = keywords;
        if (sentiment)
            row.news_sentiment = sentiment;
        if (i < drawn_.size())
            drawn_[i].clear();
    }
}

void TerminalDisplay::flush() {
    if (output_.flush)
        output_.flush();
}

void TerminalDisplay::finish_within(std::chrono::milliseconds limit) {
    if (output_.give_up_at)
        output_.give_up_at(std::chrono::steady_clock::now() + limit);
}

void TerminalDisplay::say(std::string_view text) {
    output_.err(text);
    flush();
}

void TerminalDisplay::clear() {
    const std::size_t n = area_height();
    if (n > 0) {
        std::string out = fmt::format("\x1b[{}A\r", n);
        for (std::size_t i = 0; i < n; ++i)
            out += "\x1b[K\n";
        out += fmt::format("\x1b[{}A\r", n);
        output_.out(out);
    }
    flush();
}

void TerminalDisplay::end() {
    if (wrap_off_) {
        output_.out(esc::WRAP_ON);
        wrap_off_ = false;
    }
    flush();
}

} // namespace vantorel::tui
