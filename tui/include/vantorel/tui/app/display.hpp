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

namespace vantorel::tui {

struct BoxLayout;
struct BoxParts;
struct Theme;

// The local wall-clock time as HH:MM:SS, worked out once per second.
[[nodiscard]] std::string local_clock();

class TerminalDisplay {
  public:
    // The wall clock the footer and the states' times show, as HH:MM:SS.
    using Clock = std::function<std::string()>;

    // Takes the display settings and the minimum tier from the effective configuration.
    // Draws nothing.
    explicit TerminalDisplay(const core::Config& config,
                             std::unique_ptr<Screen> screen = Screen::terminal(),
                             Clock clock = local_clock);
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

    // Writes the legend to standard error, switches the terminal's automatic wrapping off and
    // reserves the box area below the legend.
    void print_header();
    // Draws the box in the reserved area as one frame, after a bell for each tier A row kept
    // since the last frame, with `notice` (the desktop notice for the alerts since the last
    // one, when notices are on).
    void render(FrameNotice notice = {});
    // Whether anything changed since the last frame: a row kept, news attached, the view moved.
    [[nodiscard]] bool needs_redraw() const { return desk_.changed(); }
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
    // `text` with every line cut to the window's width (unchanged when it is wide enough).
    [[nodiscard]] std::string_view fit_width(const std::string& text, std::size_t fits);

    Desk desk_;
    std::unique_ptr<Screen> screen_;
    Clock clock_;
    std::unique_ptr<BoxLayout> layout_;
    std::unique_ptr<BoxParts> parts_;
    JournalState parts_journal_; // the journal's state the parts were built for
    std::string frame_;          // reused for every frame
    std::string cut_;            // the frame cut to a narrow window
    std::size_t display_lines_;
    core::DisplayMode display_mode_;
    const Theme* theme_;
    WindowSize window_;
    std::string monitored_;
};

} // namespace vantorel::tui
