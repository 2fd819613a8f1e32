// The trader's desk: the state that alerts and keys change, apart from how it is drawn. It keeps
// the stored rows and the view into them, the filters, the symbol prompt, the keys' help, the
// mute, the backlog of late alerts and the feed's and the journal's state. Time is passed in:
// nothing here reads a clock.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/view/box.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::tui {

class AlertStore;

// Where the view into the stored rows moves: one row or one box toward the oldest or the
// newest, to the oldest, or back to the live view of the newest rows.
enum class ViewMove { OlderRow, NewerRow, OlderPage, NewerPage, Oldest, Live };

// Whether the symbol prompt's text is kept as the filter when it closes.
enum class KeepFilter { no, yes };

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

class Desk {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    // Takes the display settings and the minimum tier from the effective configuration.
    explicit Desk(const core::Config& config);
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // Keeps the row if its tier is at least the minimum: counts a bell for tier A (when audio
    // alerts are on and the desk is not muted), stores it newest first and drops the oldest
    // beyond max_alerts. A late alert rings nothing and joins the backlog being taken, which
    // `now` dates; one that is not late ends it. A view into older rows stays on the rows it
    // shows while they are stored; when the full store drops some of them, the footer says so.
    void add_alert(core::AlertRow&& row, time_point now);
    // Attaches news to every stored row of `symbol` (exact match, drawn or not). An absent
    // sentiment leaves a row's sentiment as it was.
    void update_news_context(const std::string& symbol,
                             const std::string& headline,
                             const std::optional<std::string>& news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment);

    // Time passes: a backlog of late alerts with none for BACKLOG_QUIET has ended; its summary
    // is returned once, and the footer notes it until a key is pressed (clear_note) or for
    // NOTE_TIME. The same ends when an alert that is not late comes.
    [[nodiscard]] std::optional<BacklogSummary> tick(time_point now);
    // When tick has something to do next, if it has.
    [[nodiscard]] std::optional<time_point> next_tick_due() const;
    // The footer's note of the last backlog goes, and the note of the last gap.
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
    // start with it); Enter keeps it, Escape clears it.
    void open_prompt();
    [[nodiscard]] const std::optional<std::string>& prompt() const { return prompt_; }
    [[nodiscard]] bool prompt_open() const { return prompt_.has_value(); }
    void prompt_append(char32_t c);
    void prompt_erase();
    void close_prompt(KeepFilter keep);
    // The keys in the box in place of the rows, until hide_help.
    void show_help();
    [[nodiscard]] bool help_shown() const { return help_; }
    void hide_help();
    // Moves the view into the stored rows.
    void move_view(ViewMove move);
    // The rows the box has room for: the view moves by a box of them, and never shows fewer
    // than a box while there are as many.
    void set_page(std::size_t rows);

    // Records the alert source's state, which began at `since` (the wall clock's time as the
    // footer shows it). The same state again keeps its start: a source that fails attempt
    // after attempt has been down since the first failure. The server's feed reported down
    // keeps the time of that report until the source is live again, across reconnections.
    void set_source_state(SourceState state, std::string_view since);
    // The same, when the source knows when the state began (a lost connection: when the peer
    // was last heard, however long noticing it took): that time replaces the start kept.
    // With Refused, `reason` names the refusal ("server refused the key (401)").
    void
    set_source_state_since(SourceState state, std::string_view since, std::string_view reason = {});
    [[nodiscard]] SourceState source_state() const { return state_; }
    [[nodiscard]] const std::string& source_since() const { return state_since_; }
    // With Refused: why.
    [[nodiscard]] const std::string& refusal() const { return refusal_; }
    // What the source said it could not deliver, or the window in which alerts may be missing
    // ("116 alerts expired while disconnected"): the footer keeps it until a key is pressed.
    void set_gap(std::string_view text);
    [[nodiscard]] const std::string& gap() const { return gap_; }
    // The publishers' clocks and this one differ steadily: the footer says so while they do
    // ("clock 2h ahead of the publishers: late marks off"); empty when they agree.
    void set_clock_skew(std::string_view text);
    [[nodiscard]] const std::string& clock_skew() const { return skew_; }
    // Records whether the journal fails to take every alert, since `since` (as shown); the top
    // border says so until it ends.
    void set_journal_failing(bool failing, std::string_view since);
    // Records that the journal could not be opened, and why; the top border says so.
    void set_journal_not_open(std::string_view why);
    [[nodiscard]] const JournalState& journal() const { return journal_; }

    // The summary of the last backlog, as the footer notes it; empty when none.
    [[nodiscard]] const std::string& note() const { return note_; }
    // Bells counted since the last call.
    [[nodiscard]] std::size_t take_bells() { return std::exchange(pending_bells_, 0); }
    // Whether anything the box shows changed since mark_drawn.
    [[nodiscard]] bool changed() const { return changed_; }
    void mark_drawn() { changed_ = false; }

    // The stored rows, the view into them and its filter.
    [[nodiscard]] const AlertStore& store() const { return *store_; }
    [[nodiscard]] AlertStore& store() { return *store_; }

    // A backlog of late alerts has ended once none came for this long.
    static constexpr std::chrono::milliseconds BACKLOG_QUIET{1000};
    // How long the footer keeps the note of a backlog when no key is pressed.
    static constexpr std::chrono::seconds NOTE_TIME{60};
    // Pre-allocation is capped so that an enormous max_alerts cannot exhaust memory at start;
    // the store still grows, by doubling, to max_alerts as rows arrive.
    static constexpr std::size_t PRESIZE_CAP = 10'000;

  private:
    // Shows the symbols that start with `prefix` (all for "").
    void filter_symbols(std::string prefix);

    std::unique_ptr<AlertStore> store_;
    std::size_t page_;
    bool audio_alerts_;
    bool muted_ = false;
    bool help_ = false;
    bool changed_ = false;
    std::vector<std::string> watchlist_; // upper case
    std::optional<std::string> prompt_;  // the symbol filter being typed, while it is
    std::size_t pending_bells_ = 0;      // tier A rows kept since the last frame, with audio on
    SourceState state_ = SourceState::Live;
    std::string state_since_;     // when the state began
    std::string refusal_;         // with Refused: why
    std::string gap_;             // the source's last gap, until a key is pressed
    std::string skew_;            // the clocks' difference, while there is one
    std::string feed_down_since_; // when the server reported its feed down, until it is live
    JournalState journal_;
    // The backlog of late alerts being taken, when there is one, and when its last one came.
    std::optional<BacklogSummary> backlog_;
    std::optional<BacklogSummary> ended_; // ended by an alert that is not late, not yet told
    time_point backlog_last_{};
    bool came_back_ = false; // the source is live again after being down: a backlog waited
    std::string note_;       // the footer's note of the last backlog
    time_point note_until_{};
};

} // namespace vantorel::tui
