// The alert box: the stored rows, the view into them, and each frame drawn with its footer.
#include "box_frame.hpp"
#include "escapes.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/tui/display.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;
using larkspire::types::QualityTier;

} // namespace

// Keeps the alert rows in a store and draws them, with a footer, as one text frame sent through
// the callbacks in output_. Changes to rows, filter, prompt, notes or source state mostly just set
// dirty_, and render() later builds the frame and clears the mark. The window size decides the
// layout, and the layout decides the prepared box parts, so a new size has to pass through
// apply_window() before anything is drawn. The callbacks out, err and clock must be set, while the
// others are tested before use.
TerminalDisplay::TerminalDisplay(const core::Config& config, DisplayOutput output)
    : store_(std::make_unique<AlertStore>(config.display.max_alerts,
                                          config.min_quality_tier(),
                                          PRESIZE_CAP,
                                          config.display.display_lines)),
      display_lines_(config.display.display_lines), audio_alerts_(config.display.audio_alerts),
      display_mode_(config.display.display_mode), theme_(&theme_for(config.display.theme)),
      output_(std::move(output)) {
    set_monitored(config.rabbitmq.alerts_exchange);
    for (const auto& symbol : config.display.watchlist) {
        std::string up = symbol;
        // Upper-cased once here, so watches() has to convert only the symbol it is asked about.
        for (char& c : up)
            c = core::ascii_upper(c);
        watchlist_.push_back(std::move(up));
    }
    ViewFilter filter;
    filter.kinds = config.display.kinds;
    store_->set_filter(std::move(filter));
    // A zero size stands for an unknown window. This gives layout_ and parts_ their first values,
    // which the other methods dereference without a check.
    apply_window(WindowSize{});
}

// Turns wrapping back on even when the owner did not call end() itself.
TerminalDisplay::~TerminalDisplay() { end(); }

const boost::circular_buffer<core::AlertRow>& TerminalDisplay::alerts() const {
    return store_->rows();
}

std::size_t TerminalDisplay::area_height() const { return layout_->height(); }

std::size_t TerminalDisplay::view_offset() const { return store_->view_offset(); }

std::size_t TerminalDisplay::shown_rows() const { return layout_->rows; }

std::size_t TerminalDisplay::box_columns() const { return layout_->inner + 2; }

void TerminalDisplay::apply_window(WindowSize size) {
    window_ = size;
    auto layout = std::make_unique<BoxLayout>(box_layout(size, display_lines_, display_mode_));
    // There is no earlier layout on the call from the constructor, hence the null test. A change
    // in height alone keeps the rows already drawn, because their text depends on the inner width
    // and the shown columns.
    const bool across_changed =
        !layout_ || layout->inner != layout_->inner || layout->shown != layout_->shown;
    layout_ = std::move(layout);
    if (across_changed)
        store_->forget_drawn(); // drawn again for the new width when a frame shows them
    // Must follow the move into layout_, which build_parts() reads. The view is then clamped to
    // the new row count.
    build_parts();
    store_->clamp_view(layout_->rows);
}

// The parts have the layout and the journal's failure time built into them, so this has to run
// again whenever either changes.
void TerminalDisplay::build_parts() {
    parts_ =
        std::make_unique<BoxParts>(box_parts(*layout_, journal_since_, output_.colour, *theme_));
    // A rough allowance of 400 bytes a line, so that the frame seldom has to grow while it is
    // being filled. A longer frame still works.
    frame_.reserve(parts_->box_top.size() + area_height() * 400);
}

void TerminalDisplay::set_journal_failing(bool failing) {
    // journal_since_ is also the flag: empty means the journal is working. A repeated failure
    // report returns here and so keeps the time of the first one.
    if (failing == !journal_since_.empty())
        return;
    journal_since_ = failing ? output_.clock() : std::string();
    build_parts();
    dirty_ = true;
}

void TerminalDisplay::set_monitored(std::string_view what) {
    monitored_ = sanitize_for_terminal(what);
}

std::string TerminalDisplay::legend() const {
    std::string legend;
    auto add = [&](auto... parts) { (legend.append(parts), ...); };
    add(esc::BOLD, "Vantorel", esc::RESET, "\n");
    add(theme_->quiet, "Monitoring: ", monitored_, esc::RESET, "\n");
    add("\n");
    add(theme_->quiet, "Alert Types:", esc::RESET, "\n");
    // One line of kinds, or as many as a narrow window needs, each kind whole.
    std::size_t col = 2;
    add("  ");
    for (std::size_t i = 0; i < core::ALERT_KINDS.size(); ++i) {
        const auto& k = core::ALERT_KINDS[i];
        // The letter and a space take 2 columns, then the name, counted in characters rather than
        // bytes. The colour sequences take no columns and are left out.
        const std::size_t width = 2 + utf8::count(k.legend_name);
        // The 2 is the gap before the next kind. With 40 columns, col at 30 and a 10-character
        // name, 30 + 2 + 12 = 44 does not fit, so the kind starts a new line at column 2. A width
        // of 0 is unknown and keeps all kinds on one line.
        if (i > 0 && window_.cols != 0 && col + 2 + width > window_.cols) {
            add("\n  ");
            col = 2;
        } else if (i > 0) {
            add("  ");
            col += 2;
        }
        add(theme_->of(k.type), std::string_view(&k.letter, 1), esc::RESET, " ", k.legend_name);
        col += width;
    }
    add("\n");
    add("\n");
    add(theme_->quiet, "Quality Tiers:", esc::RESET, "\n");
    add("  ", theme_->of(QualityTier::A), "A", esc::RESET, " High  ", theme_->of(QualityTier::B),
        "B", esc::RESET, " Medium  ", theme_->of(QualityTier::C), "C", esc::RESET, " Low", "\n");
    add("\n");
    add(theme_->quiet, "Columns:", esc::RESET, "\n");
    add("  RS = Reverse Split Date (if recent)\n");
    add("  NEWS = Breaking News Keywords\n");
    add("\n");
    return legend;
}

// Measures the window first, since the height of the box and the cutting of the legend both depend
// on it.
void TerminalDisplay::print_header() {
    if (output_.window)
        apply_window(output_.window());
    output_.err(fit_width(legend(), BOX_COLUMNS));
    output_.out(esc::WRAP_OFF);
    wrap_off_ = true;
    // Makes room for the box and leaves the cursor on the line below it, which is where clear()
    // counts from.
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
    std::string start(esc::HOME_AND_CLEAR);
    if (wrap_off_)
        start += esc::WRAP_OFF; // again: the shell may have had the terminal meanwhile
    output_.out(start);
    std::size_t legend_lines = 0;
    std::string text = legend();
    for (char c : text)
        legend_lines += c == '\n';
    // The extra 1 is the line below the box where the cursor rests. A legend of 13 lines and a box
    // of 20 need 34 rows. With an unknown height the legend is written anyway.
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
    // redraw_screen() works from the stored layout and does not measure the window, so the new
    // size has to be applied first.
    if (output_.window)
        apply_window(output_.window());
    redraw_screen();
}

// Hands the terminal back with wrapping on but leaves wrap_off_ set, which is how redraw_screen()
// knows to turn wrapping off again on resume.
void TerminalDisplay::suspend() {
    if (wrap_off_)
        output_.out(esc::WRAP_ON);
    // The time limit has to be set before the flush it is meant to bound. Afterwards
    // time_point::max() lifts it for normal running.
    if (output_.give_up_at)
        output_.give_up_at(std::chrono::steady_clock::now() + SUSPEND_OUTPUT_TIME);
    flush();
    if (output_.give_up_at)
        output_.give_up_at(std::chrono::steady_clock::time_point::max());
}

void TerminalDisplay::resume() {
    window_changed(); // the window may have changed while stopped
}

// The result is a view of either text or cut_, so it must be used before text goes away and before
// the next call that cuts. A width of 0 is unknown and cuts nothing.
std::string_view TerminalDisplay::fit_width(const std::string& text, std::size_t fits) {
    if (window_.cols == 0 || window_.cols >= fits)
        return text;
    cut_ = cut_lines(text, window_.cols);
    return cut_;
}

void TerminalDisplay::render(FrameNotice notice) {
    FooterFacts facts;
    const std::string clock = output_.clock();
    facts.clock = clock;
    facts.count = store_->visible();
    facts.standard = display_mode_ == core::DisplayMode::Standard;
    facts.state = state_;
    facts.since = state_since_;
    facts.note = note_;
    facts.muted = muted_;
    const std::string filters = store_->filter().describe();
    facts.filters = filters;
    // Rows that are stored but kept out by the filter.
    facts.hidden = store_->size() - store_->visible();
    if (prompt_)
        facts.prompt = *prompt_;
    // The range is filled in only when scrolled away from the newest rows. With offset 20, 15 rows
    // and 30 visible alerts, first is 21 and last is min(35, 30) = 30. The outer max keeps last
    // from falling below first.
    if (const std::size_t offset = store_->view_offset(); offset > 0) {
        facts.first = offset + 1;
        facts.last = std::max(facts.first, std::min(offset + layout_->rows, store_->visible()));
        facts.dropped = store_->dropped();
    }
    frame_.clear();
    render_frame(frame_, *parts_, *store_, *layout_, display_mode_, facts, output_.colour, *theme_,
                 help_);
    // Taking the count and zeroing it together makes each bell sound with one frame only.
    const std::size_t bells = std::exchange(pending_bells_, 0);
    dirty_ = false;
    const std::string_view frame = fit_width(frame_, box_columns());
    // Only this callback receives the notice. Without it, the bells are put in front of the frame
    // text and the notice is dropped.
    if (output_.frame) {
        output_.frame(frame, bells, std::move(notice));
    } else if (bells == 0) {
        output_.out(frame);
    } else {
        std::string with_bells(bells, esc::BELL.front());
        with_bells += frame;
        output_.out(with_bells);
    }
}

// Gives, for example, "1 alert while disconnected" or "3 alerts from before the start".
std::string BacklogSummary::what() const {
    return fmt::format("{} alert{} {}", alerts, alerts == 1 ? "" : "s",
                       while_disconnected ? "while disconnected" : "from before the start");
}

std::string BacklogSummary::tiers() const {
    return tier_a == 0 ? std::string("none of tier A") : fmt::format("{} of tier A", tier_a);
}

// The entries in watchlist_ are already upper case, so only symbol is converted: "abc" matches
// "ABC". The whole symbol has to match, not just its start.
bool TerminalDisplay::watches(std::string_view symbol) const {
    for (const auto& w : watchlist_) {
        if (w.size() != symbol.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; same && i < w.size(); ++i)
            same = w[i] == core::ascii_upper(symbol[i]);
        if (same)
            return true;
    }
    return false;
}

void TerminalDisplay::set_muted(bool muted) {
    muted_ = muted;
    dirty_ = true;
}

void TerminalDisplay::toggle_watched_only() {
    // Changes a copy of the current filter and sets it back, so the prefix, tier and kinds stay as
    // they were. show_tiers() and filter_symbols() do the same.
    ViewFilter f = store_->filter();
    f.watched_only = !f.watched_only;
    store_->set_filter(std::move(f));
    dirty_ = true;
}

void TerminalDisplay::show_tiers(QualityTier lowest) {
    ViewFilter f = store_->filter();
    f.min_tier = lowest;
    store_->set_filter(std::move(f));
    dirty_ = true;
}

void TerminalDisplay::open_prompt() {
    // Starts from the prefix in force, so it can be edited further. An engaged prompt_ means the
    // prompt is open, even when its text is empty.
    prompt_ = store_->filter().prefix;
    dirty_ = true;
}

void TerminalDisplay::prompt_append(char32_t c) {
    // A symbol's characters: letters, digits and the few signs some symbols carry.
    const bool symbol_char = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                             (c >= U'0' && c <= U'9') || c == U'.' || c == U'-' || c == U'/';
    if (!prompt_ || !symbol_char || prompt_->size() >= 16)
        return;
    // The character test above admits ASCII only, so the cast to char loses nothing. The filter
    // follows every accepted key without waiting for the prompt to close.
    prompt_->push_back(core::ascii_upper(static_cast<char>(c)));
    filter_symbols(*prompt_);
}

void TerminalDisplay::prompt_erase() {
    if (!prompt_ || prompt_->empty())
        return;
    prompt_->pop_back();
    filter_symbols(*prompt_);
}

void TerminalDisplay::close_prompt(bool keep) {
    if (!prompt_)
        return;
    // Not keeping the text clears the prefix altogether; the one in force before the prompt opened
    // is not brought back. This must run before the reset, as it reads prompt_.
    filter_symbols(keep ? *prompt_ : std::string());
    prompt_.reset();
}

void TerminalDisplay::filter_symbols(std::string prefix) {
    ViewFilter f = store_->filter();
    f.prefix = std::move(prefix);
    store_->set_filter(std::move(f));
    dirty_ = true;
}

void TerminalDisplay::show_help() {
    help_ = true;
    dirty_ = true;
}

void TerminalDisplay::hide_help() {
    if (!help_)
        return;
    help_ = false;
    dirty_ = true;
}

void TerminalDisplay::add_alert(core::AlertRow&& row) {
    row.watched = watches(row.symbol);
    // Late alerts are counted before the store sees them, so the summary includes those the store
    // does not report as a visible change.
    if (row.late) {
        if (!backlog_)
            backlog_ = BacklogSummary{0, 0, came_back_};
        ++backlog_->alerts;
        backlog_->tier_a += row.tier == QualityTier::A;
        backlog_last_ = std::chrono::steady_clock::now();
    } else if (backlog_) {
        // The first alert that is not late ends the backlog. The summary waits in ended_ until
        // tick() hands it out.
        ended_ = std::exchange(backlog_, std::nullopt); // caught up
    }
    // A late alert rings nothing: its backlog is summed up once it has ended.
    const bool ring = row.tier == QualityTier::A && audio_alerts_ && !row.late && !muted_;
    // The row is moved away here, which is why ring is worked out beforehand. A false result means
    // neither a redraw nor a bell.
    if (!store_->add(std::move(row), layout_->rows))
        return;
    dirty_ = true;
    if (ring)
        ++pending_bells_;
}

// Hands out each ended backlog once and shows the same summary as a note. The expired note is
// cleared first, so a new one set in this call gets its full time.
std::optional<BacklogSummary> TerminalDisplay::tick(std::chrono::steady_clock::time_point now) {
    if (!note_.empty() && now >= note_until_)
        clear_note();
    // A backlog also ends by silence, when no late alert has come for BACKLOG_QUIET, so its
    // summary does not depend on a live alert arriving.
    if (backlog_ && now - backlog_last_ >= BACKLOG_QUIET)
        ended_ = std::exchange(backlog_, std::nullopt);
    if (!ended_)
        return std::nullopt;
    note_ = sanitize_for_terminal(ended_->text());
    note_until_ = now + NOTE_TIME;
    dirty_ = true;
    return std::exchange(ended_, std::nullopt);
}

// Gives the earliest time at which tick() has something to do, or nullopt when nothing is pending.
// An ended backlog is due at once, expressed as time_point::min(), which no note's end can
// precede.
std::optional<std::chrono::steady_clock::time_point> TerminalDisplay::next_tick_due() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (backlog_)
        due = backlog_last_ + BACKLOG_QUIET;
    if (ended_)
        due = std::chrono::steady_clock::time_point::min();
    if (!note_.empty() && (!due || note_until_ < *due))
        due = note_until_;
    return due;
}

void TerminalDisplay::clear_note() {
    if (note_.empty())
        return;
    note_.clear();
    dirty_ = true;
}

void TerminalDisplay::set_source_state(SourceState state) {
    if (state == state_)
        return;
    // Live after being down: the alerts that come first may have waited meanwhile.
    if (state == SourceState::Live)
        came_back_ = state_ == SourceState::Reconnecting || state_ == SourceState::ServerFeedDown;
    state_ = state;
    state_since_ = state == SourceState::Live ? std::string() : output_.clock();
    // The server's feed has been down since its report, across a lost connection and a new
    // one, until it reports it up (or the source is live again).
    if (state == SourceState::ServerFeedDown && !feed_down_since_.empty())
        state_since_ = feed_down_since_;
    // Remembers the first report. If the feed goes down at 10:00:00, the connection drops, and the
    // feed is again reported down at 10:06:00, the footer still says 10:00:00.
    if (state == SourceState::ServerFeedDown)
        feed_down_since_ = state_since_;
    else if (state == SourceState::Live)
        feed_down_since_.clear();
    dirty_ = true;
}

void TerminalDisplay::move_view(ViewMove move) {
    store_->move_view(move, layout_->rows);
    dirty_ = true;
}

void TerminalDisplay::update_news_context(const std::string& symbol,
                                          const std::string& headline,
                                          const std::optional<std::string>& news_time,
                                          const std::vector<std::string>& keywords,
                                          std::optional<float> sentiment) {
    // A redraw is asked for only when the store reports that the news was attached.
    if (store_->attach_news(symbol, headline, news_time, keywords, sentiment))
        dirty_ = true;
}

void TerminalDisplay::flush() {
    if (output_.flush)
        output_.flush();
}

// Sets the limit without flushing and leaves it in place, so call it before the flush() or end()
// it should bound.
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
        // Assumes the cursor is on the line below the box. It goes up to the first line, erases
        // downwards, then goes up again, so later output starts where the box began.
        std::string out = esc::cursor_up(n);
        out += '\r';
        for (std::size_t i = 0; i < n; ++i) {
            out += esc::ERASE_LINE;
            out += '\n';
        }
        out += esc::cursor_up(n);
        out += '\r';
        output_.out(out);
    }
    flush();
}

void TerminalDisplay::end() {
    // The flag makes a second call harmless, such as the destructor's after an explicit end():
    // wrapping is restored once, and only the flush is repeated.
    if (wrap_off_) {
        output_.out(esc::WRAP_ON);
        wrap_off_ = false;
    }
    flush();
}

} // namespace vantorel::tui
