// The trader's desk: the state that alerts and keys change, apart from how it is drawn. It keeps
// the stored rows and the view into them, the filters, the symbol prompt, the keys' help, the
// mute, the backlog of late alerts and the feed's and the journal's state. Time is passed in:
// nothing here reads a clock.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/view/board_line.hpp>
#include <vantorel/tui/view/box.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorel::tui {

class AlertStore;
class SymbolBoard;

// Where the selection moves: one row or one box toward the oldest (down the box) or the newest
// (up), to the oldest, or back to the live view without a selection.
enum class ViewMove { OlderRow, NewerRow, OlderPage, NewerPage, Oldest, Live };

// The symbol board's orders: the newest activity first, the most alerts, the largest move
// either way, the most of tier A.
enum class BoardOrder { LastAlert, Count, Move, TierA };
// "last alert", "count", "move", "tier A".
[[nodiscard]] std::string_view order_name(BoardOrder order);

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
    // The row stays where its source built it; `document` is its alert's document as it
    // arrived, kept beside it when documents are kept.
    void add_alert(std::unique_ptr<core::AlertRow> row, time_point now, std::string document = {});
    // The same of a row built elsewhere, moved into a place of its own.
    void add_alert(core::AlertRow&& row, time_point now, std::string document = {});
    // Keeps each stored row's document (for the alert program on demand); before the first row.
    void keep_documents();
    // The selected alert's document as it arrived, when documents are kept; else empty.
    [[nodiscard]] std::string_view selected_document() const;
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
    // The footer's note of the last backlog goes, its message, and the note of the last gap.
    void clear_note();
    // A word for the footer until the next key or MESSAGE_TIME from `now`: "QBTX copied", or a
    // chart's address, which `link` makes a hyperlink to.
    void say(std::string text, time_point now, std::string link = {});
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::string& message_link() const { return message_link_; }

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
    // The search's prompt in the footer: what is typed filters at once (the rows whose symbol
    // starts with it, or whose company, headline or news keywords hold it, in any letter case);
    // Enter keeps it, Escape clears it (and the board's symbol filter).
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
    // Moves the selection through the rows (see AlertStore::move_selection), or through the
    // symbols on the board; the view holds still while a row is selected.
    void move_view(ViewMove move);
    // Selects the visible row (0 the newest), or on the board the line, at `index`: a click on
    // it; nothing when there is none there.
    void select_at(std::size_t index);
    // The selected alert's row, on the board that of the selected symbol's newest stored row;
    // none when nothing is selected.
    [[nodiscard]] const core::AlertRow* selected_alert() const;
    // The symbol selected, in the rows or on the board; empty when none is.
    [[nodiscard]] std::string selected_symbol() const;
    // Holds the view where it is (the footer says "frozen" and counts what arrives), or lets it
    // go live again; a held view (a row selected) goes live too. Bells, notices and the program
    // go on as before.
    void toggle_freeze();

    // The symbol board in place of the rows, or the rows again.
    void toggle_board();
    [[nodiscard]] bool board_shown() const { return board_; }
    // The board's next order.
    void cycle_board_order();
    [[nodiscard]] BoardOrder board_order() const { return order_; }
    // Enter on the board: back to the rows, filtered to the selected symbol. False when there
    // is nothing to choose (no board, no selection).
    bool choose_symbol();
    // The board's lines as it shows them at `now` (while frozen, as they were), and the
    // index of the selected one.
    [[nodiscard]] const std::vector<BoardLine>& board_lines(larkspire::types::UtcTime now) const;
    // Changes whenever board_lines gives other lines: what is drawn of them may be kept until.
    [[nodiscard]] std::uint64_t board_version() const;
    [[nodiscard]] std::optional<std::size_t>
    board_selection(const std::vector<BoardLine>& lines) const;
    // The board's symbols in all, filtered or not.
    [[nodiscard]] std::size_t board_symbols() const;

    // Shows only the newest alert of each run of repeats, or every alert again.
    void toggle_collapse();
    [[nodiscard]] bool collapsed() const;
    // Snoozes the selected row's symbol (on the board, the selected symbol; a snoozed one
    // wakes) for display.snooze_minutes: its rows are hidden, it rings no bell and raises
    // nothing else meanwhile, and it is still stored and counted. The symbol, when one was
    // snoozed.
    std::optional<std::string> snooze_selected(time_point now);
    // Wakes every snoozed symbol.
    void wake_all();
    // Whether `symbol` is snoozed at `now`.
    [[nodiscard]] bool snoozed(std::string_view symbol, time_point now) const;
    // The footer's words on what is snoozed at `now`: "QBTX 14m", or how many ("3"); empty
    // when none is.
    [[nodiscard]] std::string snoozed_text(time_point now) const;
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
    // Records what the top border says of the configuration file (its text made harmless for
    // the terminal), until clear_config_note: the first key press.
    void set_config_note(ConfigNote note);
    void clear_config_note();
    [[nodiscard]] const ConfigNote& config_note() const { return config_note_; }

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
    // How long the footer keeps a message when no key is pressed.
    static constexpr std::chrono::seconds MESSAGE_TIME{30};
    // Pre-allocation is capped so that an enormous max_alerts cannot exhaust memory at start;
    // the store still grows, by doubling, to max_alerts as rows arrive.
    static constexpr std::size_t PRESIZE_CAP = 10'000;

    // The most symbols snoozed at once.
    static constexpr std::size_t MAX_SNOOZED = 64;
    // The most symbols and kinds whose repeats are counted at once: beyond them, counting
    // begins anew (a feed of endless distinct symbols must not take the memory).
    static constexpr std::size_t MAX_REPEAT_KEYS = 100'000;

  private:
    void mark_changed() {
        changed_ = true;
        ++changes_;
    }
    // The board's lines as last worked out, or worked out now.
    [[nodiscard]] const std::vector<BoardLine>& current_board() const;
    // Searches the rows for `text` (all for ""), the board's symbol filter gone.
    void search(std::string text);
    void apply_snoozes();
    // Counts a repeat of the row's symbol and kind, marking the row it repeats.
    void count_repeat(core::AlertRow& row);

    struct Repeat {
        std::int64_t day = 0; // of the alert's own offset
        std::uint32_t count = 0;
        larkspire::types::UtcTime last{};
        std::uint64_t number = 0; // the stored row of the last one
    };
    struct Snooze {
        std::string symbol; // upper case
        time_point until;
    };

    std::unique_ptr<AlertStore> store_;
    std::unique_ptr<SymbolBoard> tally_;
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
    ConfigNote config_note_;
    // The backlog of late alerts being taken, when there is one, and when its last one came.
    std::optional<BacklogSummary> backlog_;
    std::optional<BacklogSummary> ended_; // ended by an alert that is not late, not yet told
    time_point backlog_last_{};
    bool came_back_ = false; // the source is live again after being down: a backlog waited
    std::string note_;       // the footer's note of the last backlog
    time_point note_until_{};
    std::string message_, message_link_;
    time_point message_until_{};
    bool board_ = false;
    BoardOrder order_ = BoardOrder::LastAlert;
    std::optional<std::string> board_selected_;          // upper case
    std::optional<std::vector<BoardLine>> board_frozen_; // the board as it was frozen
    std::uint64_t changes_ = 0;                          // counts every change
    // The board's lines as last worked out: at which change and for which five minutes.
    mutable std::vector<BoardLine> board_cache_;
    mutable bool board_computed_ = false;
    mutable std::uint64_t board_changes_ = 0;
    mutable std::int64_t board_slot_ = 0;
    mutable larkspire::types::UtcTime board_now_{};
    mutable std::uint64_t board_version_ = 1;
    std::chrono::seconds repeat_window_;
    std::unordered_map<std::string, Repeat> repeats_; // by upper-case symbol and kind letter
    std::chrono::minutes snooze_time_;
    std::vector<Snooze> snoozes_;
};

} // namespace vantorel::tui
