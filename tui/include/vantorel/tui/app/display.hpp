// The alert box on the terminal: the desk's state drawn as a colour-coded box redrawn in place
// with cursor movements below a legend, 102 columns wide, or as wide as a narrower window, with
// the columns that do not fit left out. It joins the three levels: the desk (what alerts and
// keys change), the drawing (pure functions that return the frame) and the screen (where the
// frame goes, and the output's lifecycle).
#pragma once

#include <vantorel/core/config.hpp>
#include <vantorel/tui/desk/desk.hpp>
#include <vantorel/tui/term/screen.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

struct BoxLayout;
struct BoxParts;
struct FooterFacts;
struct Style;
struct Theme;

// The local wall-clock time as HH:MM:SS, worked out once per second.
[[nodiscard]] std::string local_clock();
// The system clock's time now.
[[nodiscard]] larkspire::types::UtcTime system_now();

class TerminalDisplay {
  public:
    // The wall clock the footer and the states' times show, as HH:MM:SS.
    using Clock = std::function<std::string()>;
    // The instant now, which the symbol board's activity ends at.
    using Now = std::function<larkspire::types::UtcTime()>;

    // Takes the display settings and the minimum tier from the effective configuration.
    // Draws nothing.
    explicit TerminalDisplay(const core::Config& config,
                             std::unique_ptr<Screen> screen = Screen::terminal(),
                             Clock clock = local_clock,
                             Now now = system_now);
    ~TerminalDisplay();
    TerminalDisplay(const TerminalDisplay&) = delete;
    TerminalDisplay& operator=(const TerminalDisplay&) = delete;

    // What alerts and keys change.
    [[nodiscard]] Desk& desk() { return desk_; }
    [[nodiscard]] const Desk& desk() const { return desk_; }

    // Records the alert source's state (see Desk::set_source_state), begun now.
    void set_source_state(SourceState state);
    // The same, begun at `since` when given (when the source last heard from its peer), else
    // now; with Refused, `reason` says why.
    void set_source_state_since(SourceState state,
                                std::optional<std::chrono::system_clock::time_point> since,
                                std::string_view reason);
    // Records whether the journal fails to take every alert, from now on.
    void set_journal_failing(bool failing);
    // Records that the journal could not be opened, and why.
    void set_journal_not_open(std::string_view why) { desk_.set_journal_not_open(why); }
    // Names what the legend says is monitored (until then, the configuration's exchange). Takes
    // effect with the next legend drawn: print_header or redraw_screen.
    void set_monitored(std::string_view what);

    // Makes each row's symbol a hyperlink to its chart's address, made from `url` (a checked
    // template; empty: no links).
    void set_chart_links(std::string url);
    // Draws in another theme from the next frame on.
    void set_theme(core::DisplayTheme theme);
    // Whether the theme follows the terminal's reports of its switches between dark and light.
    void follow_terminal_scheme(bool follow) { follow_scheme_ = follow; }
    // The terminal switched to a light (or dark) scheme: the theme follows, when it does.
    void scheme_reported(bool light) {
        if (follow_scheme_)
            set_theme(light ? core::DisplayTheme::Light : core::DisplayTheme::Dark);
    }
    // Where the cursor stands before print_header (1 the top row), as the terminal said: the
    // box's place on the screen follows, for the mouse.
    void set_cursor_row(std::size_t row) { cursor_row_ = row; }
    // What a click at this cell (1-based) of the window points at: the visible row, or the
    // board's line, there (an index for Desk::select_at); none outside the box's body, or where
    // the box's place is not known.
    [[nodiscard]] std::optional<std::size_t> index_at(std::size_t col, std::size_t row) const;

    // Writes the legend to standard error, switches the terminal's automatic wrapping off and
    // reserves the box area below the legend.
    void print_header();
    // Draws the box in the reserved area as one frame, after a bell for each tier A row kept
    // since the last frame, with `notice` (the desktop notice for the alerts since the last
    // one, when notices are on).
    void render(FrameNotice notice = {});
    // Whether anything changed since the last frame: a row kept, news attached, the view moved.
    [[nodiscard]] bool needs_redraw() const { return desk_.changed() || redraw_wanted_; }
    // Erases the screen and draws the legend (when it fits above the box) and the box afresh
    // at its top: after a resize, or when the user asks for it.
    void redraw_screen();
    // Reads the window's size again and redraws the screen for it.
    void window_changed();
    // Gives the screen to the shell for a suspension (see Screen::suspend).
    void suspend();
    // Back from a suspension: automatic wrapping off, the window's size read again and the
    // screen drawn afresh.
    void resume();
    // Erases the box area and leaves the cursor at its top-left corner; returns once that is
    // written.
    void clear();

    // The output: flush, the exit's time limit, the last words and the end.
    [[nodiscard]] Screen& screen() { return *screen_; }

    // Lines of the box area as drawn: body lines plus the empty first line, two borders and
    // headings, or fewer when the window is not tall enough for them.
    [[nodiscard]] std::size_t area_height() const;
    // Rows the box has room for (display_lines, or fewer in a short window).
    [[nodiscard]] std::size_t shown_rows() const;
    // Columns of the box as drawn, borders included.
    [[nodiscard]] std::size_t box_columns() const;

  private:
    // Works out the layout for the current window, and the box's fixed lines for it.
    void apply_window(WindowSize size);
    void build_parts();
    // The symbol board's frame, its facts completing `facts`.
    void render_board(FooterFacts& facts, const Style& style);
    // `text` with every line cut to the window's width (unchanged when it is wide enough).
    [[nodiscard]] std::string_view fit_width(const std::string& text, std::size_t fits);

    Desk desk_;
    std::unique_ptr<Screen> screen_;
    Clock clock_;
    Now now_;
    std::unique_ptr<BoxLayout> layout_;
    std::unique_ptr<BoxParts> parts_;       // above the rows
    std::unique_ptr<BoxParts> board_parts_; // above the symbol board
    JournalState parts_journal_;            // the journal's state the parts were built for
    ConfigNote parts_config_;               // and the configuration's note
    std::string frame_;                     // reused for every frame
    std::string cut_;                       // the frame cut to a narrow window
    std::string selected_;                  // the selected row's line, drawn selected
    // The board's lines as drawn, for which of the board's versions and which width.
    std::vector<std::string> board_drawn_;
    std::uint64_t board_drawn_version_ = 0;
    std::size_t board_drawn_inner_ = 0;
    std::size_t display_lines_;
    core::DisplayMode display_mode_;
    const Theme* theme_;
    WindowSize window_;
    std::string monitored_;
    std::string chart_;          // the chart's address template of the links
    bool redraw_wanted_ = false; // the theme changed: the next frame is due
    bool follow_scheme_ = false;
    std::optional<std::size_t> cursor_row_; // before print_header
    std::optional<std::size_t> area_top_;   // the box area's first row on the screen
};

} // namespace vantorel::tui
