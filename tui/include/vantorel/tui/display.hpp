// The most recent alert rows, kept in memory and drawn as a colour-coded box redrawn in place
// with cursor movements below a legend: 102 columns wide, or as wide as a narrower window, with
// the columns that do not fit left out.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/terminal_writer.hpp>

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

class AlertStore;
struct BoxLayout;
struct BoxParts;
struct Theme;

// The terminal window's size in character cells; 0 where unknown (output is not a terminal).
struct WindowSize {
    std::size_t rows = 0;
    std::size_t cols = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The size of the terminal on standard output, else on standard error; unknown otherwise.
[[nodiscard]] WindowSize terminal_window_size();

// What the box says about the alert source. Live shows nothing; each other state is shown in
// the footer with the time it began.
enum class SourceState {
    Live,           // connected and receiving
    Connecting,     // started and not connected yet
    Reconnecting,   // the connection is lost; the source tries again
    ServerFeedDown, // connected, but the server reports that its own feed is down
};

// A backlog of late alerts, summed up once it has ended: how many, how many of tier A, and
// whether they waited while the source was down (else they came from before the start: a
// back-fill).
struct BacklogSummary {
    std::size_t alerts = 0;
    std::size_t tier_a = 0;
    bool while_disconnected = false;

    // "42 alerts while disconnected", "1 alert from before the start".
    [[nodiscard]] std::string what() const;
    // "3 of tier A", "none of tier A".
    [[nodiscard]] std::string tiers() const;
    // Both: "42 alerts while disconnected, 3 of tier A".
    [[nodiscard]] std::string text() const { return what() + ", " + tiers(); }
    friend bool operator==(const BacklogSummary&, const BacklogSummary&) = default;
};

// Where the view into the stored rows moves: one row or one box toward the oldest or the
// newest, to the oldest, or back to the live view of the newest rows.
enum class ViewMove { OlderRow, NewerRow, OlderPage, NewerPage, Oldest, Live };

// Where the display writes. The default hands everything to a TerminalWriter on standard
// output and standard error, so that drawing never waits for the terminal; tests capture the
// exact bytes.
struct DisplayOutput {
    std::function<void(std::string_view)>
        out; // the reserved area and the erasing: all of it, in order
    std::function<void(std::string_view)> err; // the legend
    std::function<std::string()> clock;        // local wall-clock time as HH:MM:SS
    // A whole frame of the box after `bells` bell characters, with the desktop notice to raise
    // with it. A frame that has not gone out yet may be replaced by a newer one, whose bells and
    // notices then add up. When empty, `out` takes the bells and the frame as one text (and the
    // notice is dropped).
    std::function<void(std::string_view frame, std::size_t bells, FrameNotice notice)> frame = {};
    // Returns once everything handed over has been written. When empty, nothing is waited for.
    std::function<void()> flush = {};
    // Drops everything handed over and not yet written: the whole screen is drawn afresh next.
    // When empty, nothing is dropped.
    std::function<void()> restart = {};
    // Sets the moment after which `flush` waits no longer and drops what was not written.
    // When empty, the output never waits.
    std::function<void(std::chrono::steady_clock::time_point)> give_up_at = {};
    // The window's size now. When empty the size is unknown, and the box is drawn whole.
    std::function<WindowSize()> window = {};
    // False when colour is not wanted (NO_COLOR): the source's state is then marked in reverse
    // video instead of a colour.
    bool colour = true;

    // Standard output and standard error, with colour unless NO_COLOR is set.
    static DisplayOutput terminal();
    // Everything through `writer`: standard output and standard error, in order.
    static DisplayOutput through(std::shared_ptr<TerminalWriter> writer,
                                 std::function<std::string()> clock);
};

class TerminalDisplay {
  public:
    // Takes the display settings and the minimum tier from the effective configuration.
    // Draws nothing.
    explicit TerminalDisplay(const core::Config& config,
                             DisplayOutput output = DisplayOutput::terminal());
    // Switches automatic wrapping back on if end() has not: no way out leaves it off.
    ~TerminalDisplay();
    TerminalDisplay(const TerminalDisplay&) = delete;
    TerminalDisplay& operator=(const TerminalDisplay&) = delete;

    // Writes the legend to standard error, switches the terminal's automatic wrapping off (a
    // line wider than the window is then cut, never wrapped onto the next line) and reserves
    // the box area below the legend.
    void print_header();
    // Draws the box in the reserved area as one frame, after a bell for each tier A row kept
    // since the last frame, with `notice` (the desktop notice for the alerts since the last
    // one, when notices are on).
    void render(FrameNotice notice = {});
    // Keeps the row if its tier is at least the minimum: counts a bell for tier A (when audio
    // alerts are on), stores it newest first and drops the oldest beyond max_alerts. Writes
    // nothing: the next frame shows it. A view into older rows stays on the rows it shows while
    // they are stored; when the full store drops some of them, the footer says so.
    void add_alert(core::AlertRow&& row);
    void add_alert(const core::AlertRow& row) { add_alert(core::AlertRow(row)); }
    // Attaches news to every stored row of `symbol` (exact match, drawn or not); the next frame
    // shows it. An absent sentiment leaves a row's sentiment as it was.
    void update_news_context(const std::string& symbol,
                             const std::string& headline,
                             const std::optional<std::string>& news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment);
    // Time passes (the steady clock's `now`): a backlog of late alerts with none for
    // BACKLOG_QUIET has ended; its summary is returned once, and the footer notes it until a
    // key is pressed (clear_note) or for NOTE_TIME. The same ends when an alert that is not late
    // comes.
    [[nodiscard]] std::optional<BacklogSummary> tick(std::chrono::steady_clock::time_point now);
    // When tick has something to do next, if it has.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_tick_due() const;
    // The footer's note of the last backlog goes.
    void clear_note();

    // Mutes the bell (the footer says "muted"), or rings it again; the notices and the alert
    // program are the actions' to mute. Rows are kept and counted whatever.
    void set_muted(bool muted);
    [[nodiscard]] bool muted() const { return muted_; }
    // Whether `symbol` is on the watchlist (any letter case).
    [[nodiscard]] bool watches(std::string_view symbol) const;
    // Filters of the view, which hide stored rows and never drop one (the footer names them
    // and how many rows they hide; the count and the look-back keys go by what they let
    // through): only the watched symbols, or all again; tier A, tiers A-B or every tier (rows
    // below display.min_tier are not kept at all).
    void toggle_watched_only();
    void show_tiers(larkspire::types::QualityTier lowest);
    // The symbol filter's prompt in the footer: what is typed filters at once (the symbols that
    // start with it); Enter keeps it (close_prompt(true)), Escape clears it.
    void open_prompt();
    [[nodiscard]] bool prompt_open() const { return prompt_.has_value(); }
    void prompt_append(char32_t c);
    void prompt_erase();
    void close_prompt(bool keep);
    // The keys in the box in place of the rows, until hide_help.
    void show_help();
    [[nodiscard]] bool help_shown() const { return help_; }
    void hide_help();
    // Moves the view into the stored rows; the next frame shows it.
    void move_view(ViewMove move);
    // Records the alert source's state; a change takes the clock's time as its start, and the
    // next frame shows it. The same state again keeps its start: a source that fails attempt
    // after attempt has been down since the first failure. The server's feed reported down
    // keeps the time of that report until the source is live again, across reconnections.
    void set_source_state(SourceState state);
    [[nodiscard]] SourceState source_state() const { return state_; }
    // Records whether the journal fails to take every alert; the top border says so from the
    // clock's time when it began, until it ends. The next frame shows it.
    void set_journal_failing(bool failing);
    // Names what the legend says is monitored (until then, the configuration's exchange). Takes
    // effect with the next legend drawn: print_header or redraw_screen.
    void set_monitored(std::string_view what);
    // Whether anything changed since the last frame: a row kept, news attached, the view moved.
    [[nodiscard]] bool needs_redraw() const { return dirty_; }
    // Erases the screen and draws the legend (when it fits above the box) and the box afresh
    // at its top: after a resize, or when the user asks for it.
    void redraw_screen();
    // Reads the window's size again and redraws the screen for it.
    void window_changed();
    // Gives the screen to the shell for a suspension: automatic wrapping on again and what was
    // drawn written out (half a second at most: a terminal that takes nothing is not waited
    // for).
    void suspend();
    // Back from a suspension: automatic wrapping off, the window's size read again and the
    // screen drawn afresh.
    void resume();
    // Returns once everything drawn so far has reached the terminal.
    void flush();
    // Erases the box area and leaves the cursor at its top-left corner; returns once that is
    // written.
    void clear();
    // Bounds every later wait for the terminal to `limit` from now, in all: at the exit, a
    // terminal that takes no output must not keep the program alive.
    void finish_within(std::chrono::milliseconds limit);
    // Writes a closing message to standard error, after everything drawn, and returns once it
    // is written (or the time given by finish_within has run out).
    void say(std::string_view text);
    // Switches automatic wrapping back on and returns once everything is written. Every way
    // out of the program after print_header calls it; later calls do nothing.
    void end();

    // The stored rows, newest first.
    [[nodiscard]] const boost::circular_buffer<core::AlertRow>& alerts() const;
    // Lines of the box area as drawn: body lines plus the empty first line, two borders and
    // headings, or fewer when the window is not tall enough for them.
    [[nodiscard]] std::size_t area_height() const;
    // Stored rows between the newest and the first row the box shows; 0 in the live view.
    [[nodiscard]] std::size_t view_offset() const;
    // Rows the box has room for (display_lines, or fewer in a short window).
    [[nodiscard]] std::size_t shown_rows() const;
    // Columns of the box as drawn, borders included.
    [[nodiscard]] std::size_t box_columns() const;

    // Columns of the box, borders included, in a window at least this wide (or of unknown size).
    static constexpr std::size_t BOX_COLUMNS = 102;
    // The narrowest box: in a narrower window it is cut at the window's edge.
    static constexpr std::size_t MIN_BOX_COLUMNS = 40;

    // A backlog of late alerts has ended once none came for this long.
    static constexpr std::chrono::milliseconds BACKLOG_QUIET{1000};
    // How long the footer keeps the note of a backlog when no key is pressed.
    static constexpr std::chrono::seconds NOTE_TIME{60};

    // How long a suspension waits for the terminal to take what was drawn.
    static constexpr std::chrono::milliseconds SUSPEND_OUTPUT_TIME{500};

    // Pre-allocation is capped so that an enormous max_alerts cannot exhaust memory at start;
    // the ring still grows, by doubling, to max_alerts as rows arrive.
    static constexpr std::size_t PRESIZE_CAP = 10'000;

  private:
    // Works out the layout for the current window, and the box's fixed lines for it.
    void apply_window(WindowSize size);
    void build_parts();
    // The legend's text.
    [[nodiscard]] std::string legend() const;
    // Shows the symbols that start with `prefix` (all for "").
    void filter_symbols(std::string prefix);
    // `text` with every line cut to the window's width (unchanged when it is wide enough).
    [[nodiscard]] std::string_view fit_width(const std::string& text, std::size_t fits);

    std::unique_ptr<AlertStore> store_;
    std::unique_ptr<BoxLayout> layout_;
    std::unique_ptr<BoxParts> parts_;
    std::string frame_; // reused for every frame
    std::string cut_;   // the frame cut to a narrow window
    std::size_t display_lines_;
    bool audio_alerts_;
    core::DisplayMode display_mode_;
    const Theme* theme_;
    DisplayOutput output_;
    WindowSize window_;
    std::string monitored_;
    SourceState state_ = SourceState::Live;
    std::string state_since_;       // the clock's time when the state began
    std::string journal_since_;     // when the journal began failing; empty while it works
    std::string feed_down_since_;   // when the server reported its feed down, until it is live
    std::size_t pending_bells_ = 0; // tier A rows kept since the last frame, with audio on
    // The backlog of late alerts being taken, when there is one, and when its last one came.
    std::optional<BacklogSummary> backlog_;
    std::optional<BacklogSummary> ended_; // ended by an alert that is not late, not yet told
    std::chrono::steady_clock::time_point backlog_last_{};
    bool came_back_ = false; // the source is live again after being down: a backlog waited
    std::string note_;       // the footer's note of the last backlog
    std::chrono::steady_clock::time_point note_until_{};
    bool muted_ = false;
    bool help_ = false;
    std::vector<std::string> watchlist_; // upper case
    std::optional<std::string> prompt_;  // the symbol filter being typed, while it is
    bool dirty_ = false;
    bool wrap_off_ = false; // automatic wrapping is off until end()
};

// `text` with every line cut after `cols` columns: escape sequences are kept whole (they take
// no column, and those after the cut still apply), a UTF-8 character is kept or dropped whole,
// line ends stay.
[[nodiscard]] std::string cut_lines(std::string_view text, std::size_t cols);

// The text with each control character (C0, DEL, C1) replaced by U+FFFD, one column wide, so
// that outside text can never drive the terminal and the box keeps its widths.
[[nodiscard]] std::string sanitize_for_terminal(std::string_view text);

} // namespace vantorel::tui
