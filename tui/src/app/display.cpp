// The alert box: the desk's state drawn into frames for the screen.
#include "desk/alert_store.hpp"
#include "term/escapes.hpp"
#include "term/text.hpp"
#include "view/board.hpp"
#include "view/box_frame.hpp"
#include "view/legend.hpp"

#include <vantorel/core/liveness.hpp>
#include <vantorel/tui/app/display.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace vantorel::tui {

// The time of day as text, two digits to each part, such as "09:05:03". Each thread keeps its own
// copy, so no lock is needed. The starting value of -1 differs from the present time, which makes
// the first call work the text out.
std::string local_clock() {
    // Redrawn once per alert, the footer asks for the time thousands of times a second: the
    // text is worked out (time zone included) once per second.
    thread_local std::time_t last = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        ::localtime_r(&now, &tm);
        text = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        last = now;
    }
    return text;
}

larkspire::types::UtcTime system_now() {
    return larkspire::types::UtcTime(std::chrono::system_clock::now());
}

// The window is not known yet, so an empty WindowSize gives a first layout; area_height, render
// and the others use layout_ without testing it for null. apply_window also reads the desk, the
// screen and the theme, which must be set before it runs.
TerminalDisplay::TerminalDisplay(const core::Config& config,
                                 std::unique_ptr<Screen> screen,
                                 Clock clock,
                                 Now now)
    : desk_(config), screen_(std::move(screen)), clock_(std::move(clock)), now_(std::move(now)),
      display_lines_(config.display.display_lines), display_mode_(config.display.display_mode),
      theme_(&theme_for(config.display.theme)) {
    set_monitored(config.rabbitmq.alerts_exchange);
    apply_window(WindowSize{});
}

TerminalDisplay::~TerminalDisplay() = default;

std::size_t TerminalDisplay::area_height() const { return layout_->height(); }

std::size_t TerminalDisplay::shown_rows() const { return layout_->rows; }

// The inner width and two columns more: an inner width of 98 makes a box of 100.
std::size_t TerminalDisplay::box_columns() const { return layout_->inner + 2; }

// Fits everything to a new window size. The new layout is compared with the old one before it
// replaces it, and build_parts comes after, because it reads layout_.
void TerminalDisplay::apply_window(WindowSize size) {
    window_ = size;
    auto layout = std::make_unique<BoxLayout>(box_layout(size, display_lines_, display_mode_));
    const bool across_changed =
        !layout_ || layout->inner != layout_->inner || layout->shown != layout_->shown;
    layout_ = std::move(layout);
    // The kept row texts depend on the width and the columns shown, not on how many rows fit, so a
    // change of height alone keeps them.
    if (across_changed)
        desk_.store().forget_drawn(); // drawn again for the new width when a frame shows them
    build_parts();
    desk_.set_page(layout_->rows);
}

// Prepares the fixed pieces of the box twice, for the alert rows and for the board. The journal
// and config notes used are remembered, so that render can see when they have changed and build
// the parts again.
void TerminalDisplay::build_parts() {
    parts_journal_ = desk_.journal();
    parts_config_ = desk_.config_note();
    const Style style{*theme_, screen_->colour()};
    parts_ = std::make_unique<BoxParts>(
        box_parts(*layout_, parts_journal_, parts_config_, style, Body::rows));
    board_parts_ = std::make_unique<BoxParts>(
        box_parts(*layout_, parts_journal_, parts_config_, style, Body::board));
    // Room for about 400 bytes a line, so 20 lines reserve 8000 beyond the box top. It is a guess
    // that saves reallocations; a longer frame still grows.
    frame_.reserve(parts_->box_top.size() + area_height() * 400);
}

void TerminalDisplay::set_source_state(SourceState state) {
    desk_.set_source_state(state, clock_());
}

void TerminalDisplay::set_source_state_since(
    SourceState state,
    std::optional<std::chrono::system_clock::time_point> since,
    std::string_view reason) {
    // Without a time the change counts as happening now, by the display's own clock.
    desk_.set_source_state_since(state, since ? core::local_clock(*since) : clock_(), reason);
}

void TerminalDisplay::set_journal_failing(bool failing) {
    desk_.set_journal_failing(failing, clock_());
}

void TerminalDisplay::set_monitored(std::string_view what) {
    // The name is printed in the legend, so control characters must not reach the terminal through
    // it.
    monitored_ = sanitize_for_terminal(what);
}

void TerminalDisplay::set_chart_links(std::string url) {
    chart_ = std::move(url);
    // The link address is part of each row's drawn text, so the kept texts are stale. Nothing is
    // drawn here; the flag asks for a frame, and render takes it down again.
    desk_.store().forget_drawn();
    redraw_wanted_ = true;
}

void TerminalDisplay::set_theme(core::DisplayTheme theme) {
    const Theme* next = &theme_for(theme);
    // Themes are compared by address; choosing the one in use keeps all drawn text.
    if (next == theme_)
        return;
    theme_ = next;
    // Colours are written into the kept texts of the rows and of the board, and into the box
    // parts, so all three have to be made anew.
    desk_.store().forget_drawn();
    board_drawn_.clear();
    build_parts();
    redraw_wanted_ = true;
}

// Turns a terminal cell, counted from 1, into the index of the alert or board line drawn there.
// There is none when the area's place on the screen is unknown or the cell lies outside the box
// body.
std::optional<std::size_t> TerminalDisplay::index_at(std::size_t col, std::size_t row) const {
    if (!area_top_ || col < 1 || col > box_columns())
        return std::nullopt;
    // With the area at row 5, one blank line, a top of 2 and one heading line, the body starts at
    // row 9. Ten alerts of two lines each then fill rows 9 to 28.
    const std::size_t body_top =
        *area_top_ + std::size_t(layout_->blank) + layout_->top + layout_->headings;
    const std::size_t body = layout_->rows * layout_->per_row;
    if (row < body_top || row >= body_top + body)
        return std::nullopt;
    const std::size_t line = row - body_top;
    if (desk_.board_shown()) {
        const auto& lines = desk_.board_lines(now_());
        const auto selected = desk_.board_selection(lines);
        const std::size_t first = selected && *selected >= body ? *selected + 1 - body : 0;
        return first + line;
    }
    return desk_.store().view_offset() + line / layout_->per_row;
}

// Prints the legend and makes room for the box by writing one line feed for each line of the area,
// which leaves the cursor just below it, where clear expects it.
void TerminalDisplay::print_header() {
    apply_window(screen_->window());
    const std::string text = legend(monitored_, window_.cols, *theme_);
    screen_->err(fit_width(text, BOX_COLUMNS));
    screen_->start();
    screen_->out(std::string(area_height(), '\n'));
    if (cursor_row_ && window_.rows > 0) {
        // The legend and the area went down from the cursor; at the window's foot the screen
        // scrolled, and the area is the lines above the cursor's last place.
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        // From row 20 with a legend of 6 lines and an area of 24, the end would be row 50; a
        // window of 40 rows scrolls, so the area starts at 16. From row 2 nothing scrolls and it
        // starts at 8.
        const std::size_t end = std::min(*cursor_row_ + lines + area_height(), window_.rows);
        area_top_ = end >= area_height() ? end - area_height() : 0;
    }
}

void TerminalDisplay::redraw_screen() {
    // From the top of a cleared screen: wherever the terminal moved the old lines on a resize,
    // none of them is left, and nothing scrolls into the scroll-back (the legend is left out
    // when the window cannot hold it above the box).
    screen_->start_afresh();
    const std::string text = legend(monitored_, window_.cols, *theme_);
    const auto legend_lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // The extra row is for the cursor's line under the area. A legend of 6 and an area of 24 need
    // 31 rows; with 30 the last line feed would scroll the screen.
    const bool with_legend = window_.rows == 0 || legend_lines + area_height() + 1 <= window_.rows;
    // Rows count from 1, so the area begins right after the legend, or at row 1 without it. With
    // an unknown window height its place stays unknown, and index_at then finds nothing.
    area_top_ = window_.rows == 0 ? std::nullopt
                                  : std::optional<std::size_t>(with_legend ? legend_lines + 1 : 1);
    if (with_legend) {
        // Raw mode writes a line feed without a carriage return.
        std::string lines;
        for (char c : text) {
            if (c == '\n')
                lines += '\r';
            lines += c;
        }
        screen_->err(fit_width(lines, BOX_COLUMNS));
    }
    screen_->out(std::string(area_height(), '\n'));
    render();
}

void TerminalDisplay::window_changed() {
    // The layout must be renewed first, since redraw_screen measures the area by it.
    apply_window(screen_->window());
    redraw_screen();
}

void TerminalDisplay::suspend() { screen_->suspend(); }

void TerminalDisplay::resume() {
    window_changed(); // the window may have changed while stopped
}

// Cuts the lines only when the window is narrower than the width the text needs; 0 columns means
// the width is unknown. The view returned points into text or into cut_, so it holds until text
// goes away or the next cut is made.
std::string_view TerminalDisplay::fit_width(const std::string& text, std::size_t fits) {
    if (window_.cols == 0 || window_.cols >= fits)
        return text;
    cut_ = cut_lines(text, window_.cols);
    return cut_;
}

void TerminalDisplay::render(FrameNotice notice) {
    if (parts_journal_ != desk_.journal() || parts_config_ != desk_.config_note())
        build_parts();
    const AlertStore& store = desk_.store();
    FooterFacts facts;
    // This text, like those of the filters and the snoozes below, is held in a local so that it
    // lives until the frame is finished, whatever facts refers to.
    const std::string clock = clock_();
    facts.clock = clock;
    facts.count = store.visible();
    facts.standard = display_mode_ == core::DisplayMode::Standard;
    facts.state = desk_.source_state();
    facts.since = desk_.source_since();
    facts.note = desk_.note();
    facts.refusal = desk_.refusal();
    facts.gap = desk_.gap();
    facts.skew = desk_.clock_skew();
    facts.muted = desk_.muted();
    const std::string filters = store.filter().describe();
    facts.filters = filters;
    facts.hidden = store.size() - store.visible();
    if (desk_.prompt())
        facts.prompt = *desk_.prompt();
    const std::string snoozed = desk_.snoozed_text(std::chrono::steady_clock::now());
    facts.snoozed = snoozed;
    facts.message = desk_.message();
    facts.message_link = desk_.message_link();
    const Style style{*theme_, screen_->colour()};
    frame_.clear();
    // The help hides the board, and the board hides the rows. Facts about scrolling and arrivals
    // are filled in for the rows alone.
    if (desk_.help_shown()) {
        render_help_frame(frame_, *parts_, *layout_, facts, style);
    } else if (desk_.board_shown()) {
        render_board(facts, style);
    } else {
        facts.held = store.held();
        facts.frozen = store.frozen();
        facts.arrived = store.arrived();
        const std::size_t offset = store.view_offset();
        if (offset > 0) {
            facts.first = offset + 1;
            // Counted from 1: offset 40 with 10 rows and 45 visible alerts gives 41 to 45. The
            // outer max keeps last from falling below first when the filters leave fewer alerts
            // than the offset.
            facts.last = std::max(facts.first, std::min(offset + layout_->rows, store.visible()));
            facts.dropped = store.dropped();
        }
        const Across across = layout_->across();
        const auto draw = [&](const core::AlertRow& row) {
            return row_text(row, across, display_mode_, *theme_, chart_);
        };
        // The inner min keeps the unsigned subtraction from wrapping: with 45 visible and an
        // offset of 50 the result is 0, not a huge number.
        const std::size_t shown = store.visible() - std::min(offset, store.visible());
        const auto selected = store.selected();
        render_frame(
            frame_, *parts_, *layout_, shown,
            [&](std::size_t i) -> std::string_view {
                const std::string_view text = store.drawn(store.visible_row(offset + i), draw);
                if (!selected || *selected != offset + i)
                    return text;
                // The highlight goes into a buffer of its own, so the text kept in the store stays
                // plain and moving the selection needs no new drawing of the row. One row at most
                // is selected, so the buffer is filled once a frame.
                selected_.clear();
                highlight(selected_, text, *theme_);
                return selected_;
            },
            facts, style);
    }
    // Bells are taken once the frame is built and go out with it. The redraw flag is cleared here
    // too, for what asked for a redraw is now in the frame.
    const std::size_t bells = desk_.take_bells();
    desk_.mark_drawn();
    redraw_wanted_ = false;
    screen_->frame(fit_width(frame_, box_columns()), bells, std::move(notice));
}

void TerminalDisplay::render_board(FooterFacts& facts, const Style& style) {
    const std::vector<BoardLine>& lines = desk_.board_lines(now_());
    // Replaces the count of alerts that render had put in, since the footer now speaks of board
    // lines.
    facts.count = lines.size();
    facts.board_order = order_name(desk_.board_order());
    // The board shows what the filters let through in its counts: the hidden rows are the
    // rows' affair.
    facts.hidden = 0;
    // The lines' drawn text is kept while the board's lines and the box's width stay.
    if (desk_.board_version() == 0 || desk_.board_version() != board_drawn_version_ ||
        layout_->inner != board_drawn_inner_) {
        // Version 0 never counts as a match, so under it the lines are drawn anew for each frame.
        board_drawn_.clear();
        board_drawn_version_ = desk_.board_version();
        board_drawn_inner_ = layout_->inner;
    }
    frame_ += board_parts_->box_top;
    const std::size_t body = layout_->rows * layout_->per_row;
    const auto selected = desk_.board_selection(lines);
    // The board scrolls to keep its selection in the box.
    const std::size_t first = selected && body > 0 && *selected >= body ? *selected + 1 - body : 0;
    std::size_t drawn = 0;
    for (std::size_t i = first; i < lines.size() && drawn < body; ++i, ++drawn) {
        // The kept texts share their index with lines and are filled only as lines come into view;
        // an empty one has not been drawn yet.
        if (board_drawn_.size() <= i)
            board_drawn_.resize(i + 1);
        if (board_drawn_[i].empty())
            board_line(board_drawn_[i], lines[i], layout_->inner, *theme_);
        // The highlighted copy goes straight into the frame, and the kept text stays without it.
        if (selected && *selected == i)
            highlight(frame_, board_drawn_[i], *theme_);
        else
            frame_ += board_drawn_[i];
    }
    finish_frame(frame_, *board_parts_, *layout_, drawn, facts, style);
}

// Wipes the area and leaves the cursor on its first line. It relies on the cursor standing just
// below the area: for three lines it goes up three, erases and steps down three times, and goes up
// three again.
void TerminalDisplay::clear() {
    const std::size_t n = area_height();
    if (n > 0) {
        std::string out = esc::cursor_up(n);
        out += '\r';
        for (std::size_t i = 0; i < n; ++i) {
            out += esc::ERASE_LINE;
            out += '\n';
        }
        out += esc::cursor_up(n);
        out += '\r';
        screen_->out(out);
    }
    screen_->flush();
}

} // namespace vantorel::tui
