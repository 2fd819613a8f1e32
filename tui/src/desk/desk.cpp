// The desk's state: the stored rows, the view and its filters, the selection, the symbol
// board, repeats and snoozes, the prompt, the help, the mute, the backlog of late alerts and the
// feed's and the journal's state.
#include "desk/alert_store.hpp"
#include "desk/board.hpp"
#include "term/text.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/tui/desk/desk.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vantorel::tui {

using larkspire::types::QualityTier;

namespace {

// The day of an instant in its own offset, counted from the epoch.
std::int64_t day_of(const larkspire::types::LocalTime& t) {
    using namespace std::chrono;
    constexpr std::int64_t DAY = 24 * 60 * 60;
    const auto local =
        static_cast<std::int64_t>(floor<seconds>(t.instant).time_since_epoch().count()) +
        t.offset_seconds;
    // Rounds down for negative times as well: 3600 seconds after the epoch at an offset of -18000
    // is -14400 local, which gives day -1, not 0.
    return local >= 0 ? local / DAY : (local - DAY + 1) / DAY;
}

} // namespace

std::string_view order_name(BoardOrder order) {
    switch (order) {
    case BoardOrder::LastAlert:
        return "last alert";
    case BoardOrder::Count:
        return "count";
    case BoardOrder::Move:
        return "move";
    case BoardOrder::TierA:
        return "tier A";
    }
    // Reached only by a value that is none of the enumerators.
    return "last alert";
}

std::string BacklogSummary::what() const {
    return fmt::format("{} alert{} {}", alerts, alerts == 1 ? "" : "s",
                       while_disconnected ? "while disconnected" : "from before the start");
}

std::string BacklogSummary::tiers() const {
    return tier_a == 0 ? std::string("none of tier A") : fmt::format("{} of tier A", tier_a);
}

Desk::Desk(const core::Config& config)
    : store_(std::make_unique<AlertStore>(config.display.max_alerts,
                                          config.min_quality_tier(),
                                          PRESIZE_CAP,
                                          config.display.display_lines)),
      tally_(std::make_unique<SymbolBoard>()), page_(config.display.display_lines),
      audio_alerts_(config.display.audio_alerts), repeat_window_(config.display.repeat_seconds),
      snooze_time_(config.display.snooze_minutes) {
    for (const auto& symbol : config.display.watchlist)
        watchlist_.push_back(upper_case(symbol));
    // The minimum tier is left at the filter's default, since the store already refuses rows below
    // the configured one.
    ViewFilter filter;
    filter.kinds = config.display.kinds;
    filter.collapse = config.display.collapse_repeats;
    store_->set_filter(std::move(filter), page_);
}

// Defined here, where the store and the board are complete types, as their `unique_ptr` members
// need in order to delete them.
Desk::~Desk() = default;

bool Desk::watches(std::string_view symbol) const {
    return std::any_of(watchlist_.begin(), watchlist_.end(),
                       [&](const std::string& w) { return same_any_case(w, symbol); });
}

void Desk::keep_documents() { store_->keep_documents(); }

// On the board this is the document of the chosen symbol's newest stored row. Empty without a
// selection, or when no document was kept.
std::string_view Desk::selected_document() const {
    const core::AlertRow* row = selected_alert();
    return row ? store_->document(store_->index_of(*row)) : std::string_view();
}

// Takes in one alert: marks it as watched, counts it into the backlog if late, and, if its tier is
// kept, passes it through the repeat count and the board's tally into the store. A bell is only
// noted in `pending_bells_`.
void Desk::add_alert(std::unique_ptr<core::AlertRow> alert, time_point now, std::string document) {
    core::AlertRow& row = *alert;
    row.watched = watches(row.symbol);
    if (row.late) {
        // The first late alert opens a backlog, and `came_back_` at that moment settles whether it
        // is told as from a disconnection or from before the start.
        if (!backlog_)
            backlog_ = BacklogSummary{0, 0, came_back_};
        ++backlog_->alerts;
        backlog_->tier_a += row.tier == QualityTier::A;
        backlog_last_ = now;
    } else if (backlog_) {
        // The first alert that is not late ends the backlog; `tick` then shows the summary and
        // returns it.
        ended_ = std::exchange(backlog_, std::nullopt); // caught up
    }
    // Comes after the backlog count, so a summary includes late alerts whose tier the store does
    // not keep.
    if (!store_->keeps(row.tier))
        return;
    // A late alert rings nothing: its backlog is summed up once it has ended; nor does a
    // snoozed symbol.
    const bool ring = row.tier == QualityTier::A && audio_alerts_ && !row.late && !muted_ &&
                      !snoozed(row.symbol, now);
    // The order matters: the repeat count and the tally both take `next_number()` as this row's
    // number, which holds only until the store adds it. The repeat mark must also be on the row
    // before it is handed over, and `row` is not touched after that.
    count_repeat(row);
    tally_->add(row, store_->next_number());
    store_->add(std::move(alert), page_, std::move(document));
    mark_changed();
    if (ring)
        ++pending_bells_;
}

void Desk::add_alert(core::AlertRow&& row, time_point now, std::string document) {
    add_alert(std::make_unique<core::AlertRow>(std::move(row)), now, std::move(document));
}

// Counts the alerts of one symbol and kind within a day, and marks the row as a repeat when it
// comes close enough to the latest one. With a window of 60 seconds, alerts at 0, 30, 300 and 320
// seconds get marks of 2, none and 4 after the first: the third is counted but not marked, and the
// second row is not superseded by it.
void Desk::count_repeat(core::AlertRow& row) {
    // A window of zero turns repeats off.
    if (repeat_window_.count() == 0)
        return;
    if (repeats_.size() >= MAX_REPEAT_KEYS) // a feed of endless symbols: begin counting anew
        repeats_.clear();
    // The zero byte keeps the symbol apart from the kind's byte in the key.
    Repeat& r = repeats_[upper_case(row.symbol) + '\0' + static_cast<char>(row.alert_type)];
    const std::int64_t day = day_of(row.timestamp);
    const auto t = row.timestamp.instant;
    if (r.count > 0 && day == r.day) {
        // Taken in either direction, as a late alert may be older than the latest one seen.
        const auto apart = t >= r.last ? t - r.last : r.last - t;
        ++r.count;
        if (apart <= repeat_window_) {
            row.repeats = r.count;
            store_->supersede(r.number);
        }
        // Never moves back, so an older alert does not shift the window for the next one.
        r.last = std::max(r.last, t);
    } else {
        r = Repeat{day, 1, t, 0};
    }
    // Only now, since `supersede` above needed the number of the row before. A later repeat will
    // supersede this row.
    r.number = store_->next_number();
}

void Desk::update_news_context(const std::string& symbol,
                               const std::string& headline,
                               const std::optional<std::string>& news_time,
                               const std::vector<std::string>& keywords,
                               std::optional<float> sentiment) {
    // The tally takes the news only if a stored row had the symbol, so news without any row
    // changes nothing.
    if (store_->attach_news(symbol, headline, news_time, keywords, sentiment)) {
        tally_->attach_news(symbol, headline, keywords);
        mark_changed();
    }
}

// Does what falls due by `now`: clears the note and the message, wakes snoozes and ends a quiet
// backlog. Returns each ended backlog's summary once, and sets the footer note from it at the same
// time.
std::optional<BacklogSummary> Desk::tick(time_point now) {
    if (!note_.empty() && now >= note_until_) {
        note_.clear(); // the gap's note stays until a key is pressed
        mark_changed();
    }
    if (!message_.empty() && now >= message_until_) {
        message_.clear();
        message_link_.clear();
        mark_changed();
    }
    // The filter is set again only if a snooze ran out, because `apply_snoozes` also ends a frozen
    // board.
    const auto woken = std::erase_if(snoozes_, [&](const Snooze& z) { return now >= z.until; });
    if (woken > 0)
        apply_snoozes();
    // Without a newer alert to end it, a backlog ends once no late alert has come for
    // `BACKLOG_QUIET`.
    if (backlog_ && now - backlog_last_ >= BACKLOG_QUIET)
        ended_ = std::exchange(backlog_, std::nullopt);
    if (!ended_)
        return std::nullopt;
    note_ = sanitize_for_terminal(ended_->text());
    note_until_ = now + NOTE_TIME;
    mark_changed();
    return std::exchange(ended_, std::nullopt);
}

// The earliest moment at which `tick` has something to do, or none when nothing is waiting. Each
// deadline that `tick` checks must be counted here too, or a caller that sleeps until this time
// would act on it late.
std::optional<Desk::time_point> Desk::next_tick_due() const {
    std::optional<time_point> due;
    if (backlog_)
        due = backlog_last_ + BACKLOG_QUIET;
    // A backlog that has already ended is due at once.
    if (ended_)
        due = time_point::min();
    if (!note_.empty() && (!due || note_until_ < *due))
        due = note_until_;
    if (!message_.empty() && (!due || message_until_ < *due))
        due = message_until_;
    for (const auto& z : snoozes_)
        if (!due || z.until < *due)
            due = z.until;
    return due;
}

// Clears the gap's text as well, which has no deadline and so is not cleared by `tick`.
void Desk::clear_note() {
    if (note_.empty() && message_.empty() && gap_.empty())
        return;
    note_.clear();
    gap_.clear();
    message_.clear();
    message_link_.clear();
    mark_changed();
}

void Desk::say(std::string text, time_point now, std::string link) {
    message_ = sanitize_for_terminal(text);
    message_link_ = std::move(link);
    // A new message replaces the one before and gets the full time for itself.
    message_until_ = now + MESSAGE_TIME;
    mark_changed();
}

void Desk::select_at(std::size_t index) {
    if (board_) {
        const auto& lines = current_board();
        if (index < lines.size()) {
            // The board's selection is kept as a symbol, not an index, so it stays on the same
            // symbol when the lines change their order.
            board_selected_ = upper_case(lines[index].symbol);
            mark_changed();
        }
        return;
    }
    if (store_->select(index, page_))
        mark_changed();
}

const core::AlertRow* Desk::selected_alert() const {
    if (!board_)
        return store_->selected_row();
    const auto& lines = current_board();
    const auto at = board_selection(lines);
    if (!at)
        return nullptr;
    // The rows run newest first, so the first match is the symbol's latest alert. All stored rows
    // are searched, even those the filter hides; the board may also list a symbol whose rows are
    // no longer stored, which gives null.
    for (const auto& row : store_->rows())
        if (same_any_case(row.symbol, *board_selected_))
            return &row;
    return nullptr;
}

std::string Desk::selected_symbol() const {
    if (board_) {
        const auto& lines = current_board();
        const auto at = board_selection(lines);
        return at ? lines[*at].symbol : std::string();
    }
    const core::AlertRow* row = store_->selected_row();
    return row ? row->symbol : std::string();
}

void Desk::set_muted(bool muted) {
    muted_ = muted;
    mark_changed();
}

void Desk::toggle_watched_only() {
    ViewFilter f = store_->filter();
    f.watched_only = !f.watched_only;
    store_->set_filter(std::move(f), page_);
    mark_changed();
}

void Desk::show_tiers(QualityTier lowest) {
    ViewFilter f = store_->filter();
    f.min_tier = lowest;
    store_->set_filter(std::move(f), page_);
    mark_changed();
}

void Desk::open_prompt() {
    const ViewFilter& f = store_->filter();
    // Starts from the filter in force: the search text or, without one, the symbol chosen on the
    // board. Nothing is filtered anew until a character is typed or erased.
    prompt_ = f.search.empty() ? f.symbol : f.search;
    mark_changed();
}

void Desk::prompt_append(char32_t c) {
    // Any character a name or a headline may hold; no control, nothing the box would replace.
    const auto encoded = larkspire::types::utf8::encode(c);
    // The length is counted in characters, not bytes: a prompt that holds 32 takes no more.
    if (!prompt_ || c < 0x20 || (c >= 0x7f && c < 0xa0) || replaced_length(encoded.view()) > 0 ||
        larkspire::types::utf8::count(*prompt_) >= 32)
        return;
    *prompt_ += encoded.view();
    search(*prompt_);
}

void Desk::prompt_erase() {
    if (!prompt_ || prompt_->empty())
        return;
    // The last character, whole.
    std::size_t end = prompt_->size() - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for "é", stored as C3
    // A9, it goes from A9 to C3 and cuts both.
    while (end > 0 && (static_cast<unsigned char>((*prompt_)[end]) & 0xC0) == 0x80)
        --end;
    prompt_->resize(end);
    search(*prompt_);
}

void Desk::close_prompt(KeepFilter keep) {
    if (!prompt_)
        return;
    // Kept, the text filters as it did while typed (the board's symbol, untouched, stays);
    // cleared, both go.
    if (keep == KeepFilter::no || prompt_->empty())
        search(std::string());
    prompt_.reset();
    mark_changed();
}

void Desk::search(std::string text) {
    ViewFilter f = store_->filter();
    f.search = std::move(text);
    // A typed search and a symbol picked on the board replace each other; `choose_symbol` clears
    // the search in the same way.
    f.symbol.clear();
    store_->set_filter(std::move(f), page_);
    mark_changed();
}

void Desk::show_help() {
    help_ = true;
    mark_changed();
}

void Desk::hide_help() {
    if (!help_)
        return;
    help_ = false;
    mark_changed();
}

void Desk::move_view(ViewMove move) {
    mark_changed();
    if (!board_) {
        store_->move_selection(move, page_);
        return;
    }
    // The change was marked first, so these lines are worked out from the present state unless the
    // board is frozen.
    const auto& lines = current_board();
    if (lines.empty() || move == ViewMove::Live) {
        board_selected_.reset();
        return;
    }
    const std::size_t count = lines.size();
    const auto current = board_selection(lines);
    // Without a selection, or when its symbol has no line now, a move starts at the top line, or
    // at the last one for a move to the oldest.
    std::size_t at = 0;
    if (current)
        at = moved_index(*current, move, count, page_);
    else if (move == ViewMove::Oldest)
        at = count - 1;
    board_selected_ = upper_case(lines[at].symbol);
}

void Desk::toggle_freeze() {
    mark_changed();
    if (board_) {
        if (board_frozen_)
            board_frozen_.reset();
        else
            board_frozen_ = current_board();
        return;
    }
    // Asks whether the view is held, not whether it was frozen: a view held by a selection or by
    // scrolling goes live on the first press.
    store_->freeze(!store_->held());
}

void Desk::toggle_board() {
    board_ = !board_;
    board_frozen_.reset();
    board_selected_.reset();
    mark_changed();
}

void Desk::cycle_board_order() {
    if (!board_)
        return;
    // Goes round the four orders; the modulus must grow with the enumeration, or a new order would
    // not be reached.
    order_ = static_cast<BoardOrder>((static_cast<int>(order_) + 1) % 4);
    // The frozen copy is in the old order and would hide the change.
    board_frozen_.reset();
    mark_changed();
}

// Leaves the board for the alert list, filtered to the selected symbol. False, with nothing
// changed, when the board is closed or the selection has no line.
bool Desk::choose_symbol() {
    if (!board_ || !board_selected_)
        return false;
    const auto& lines = current_board();
    const auto at = board_selection(lines);
    if (!at)
        return false;
    ViewFilter f = store_->filter();
    // Copied before the resets below: `lines` may refer to the frozen copy, which
    // `board_frozen_.reset()` destroys.
    f.symbol = lines[*at].symbol;
    f.search.clear();
    board_ = false;
    board_frozen_.reset();
    board_selected_.reset();
    store_->set_filter(std::move(f), page_);
    mark_changed();
    return true;
}

const std::vector<BoardLine>& Desk::board_lines(larkspire::types::UtcTime now) const {
    if (board_frozen_)
        return *board_frozen_;
    // Worked out again only when something changed, or the clock reached the next five
    // minutes of the activity: a redraw of an unchanged board only copies its lines.
    const auto slot = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count() /
                      ACTIVITY_BUCKET.count();
    if (board_changes_ != changes_ || board_slot_ != slot || !board_computed_) {
        board_now_ = now;
        board_slot_ = slot;
        board_changes_ = changes_;
        board_computed_ = true;
        ++board_version_;
        // Snoozed symbols stay on the board, marked, so that they can be woken there.
        ViewFilter f = store_->filter();
        f.snoozed.clear();
        f.symbol.clear(); // the board is where a symbol is chosen
        // `f` has lost its snoozes, so the mark on each line must come from the store's own
        // filter.
        const ViewFilter& shown = store_->filter();
        board_cache_ = tally_->lines(
            f, order_, now, [&](const std::string& symbol) { return shown.is_snoozed(symbol); });
    }
    return board_cache_;
}

const std::vector<BoardLine>& Desk::current_board() const {
    // Uses the time of the last computation, so that handling a key does not move the activity on
    // to another slot. Before the first one the epoch serves, as the time affects only the
    // activity.
    return board_lines(board_computed_ ? board_now_ : larkspire::types::UtcTime{});
}

// Rises with each computation, so an equal number means equal lines; 0 is given for the frozen
// copy.
std::uint64_t Desk::board_version() const { return board_frozen_ ? 0 : board_version_; }

// None when the selected symbol has no line, for instance when a filter hides it. The symbol
// itself is kept, so the selection returns with its line.
std::optional<std::size_t> Desk::board_selection(const std::vector<BoardLine>& lines) const {
    if (!board_selected_)
        return std::nullopt;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (same_any_case(lines[i].symbol, *board_selected_))
            return i;
    return std::nullopt;
}

std::size_t Desk::board_symbols() const { return tally_->symbols(); }

void Desk::toggle_collapse() {
    ViewFilter f = store_->filter();
    f.collapse = !f.collapse;
    store_->set_filter(std::move(f), page_);
    mark_changed();
}

bool Desk::collapsed() const { return store_->filter().collapse; }

// Snoozes the selected symbol and returns it. On the board, a symbol already snoozed is woken
// instead, and that returns none, just as having no selection does.
std::optional<std::string> Desk::snooze_selected(time_point now) {
    std::string symbol;
    if (board_) {
        const auto& lines = current_board();
        const auto at = board_selection(lines);
        if (!at)
            return std::nullopt;
        symbol = lines[*at].symbol;
        const std::string up = upper_case(symbol);
        if (std::erase_if(snoozes_, [&](const Snooze& z) { return z.symbol == up; }) > 0) {
            apply_snoozes(); // snoozed: woken
            return std::nullopt;
        }
    } else if (const core::AlertRow* row = store_->selected_row()) {
        symbol = row->symbol;
    } else {
        return std::nullopt;
    }
    const std::string up = upper_case(symbol);
    // An earlier snooze of the symbol is removed first, so each symbol is listed once and the new
    // one goes to the back with its full time. The front is thus the oldest, the one given up when
    // the list is full.
    std::erase_if(snoozes_, [&](const Snooze& z) { return z.symbol == up; });
    if (snoozes_.size() >= MAX_SNOOZED)
        snoozes_.erase(snoozes_.begin()); // the oldest snooze gives way
    snoozes_.push_back(Snooze{up, now + snooze_time_});
    apply_snoozes();
    return symbol;
}

void Desk::wake_all() {
    if (snoozes_.empty())
        return;
    snoozes_.clear();
    apply_snoozes();
}

// Copies the snoozed symbols into the store's filter. It must follow every change to `snoozes_`,
// or the list and the board's marks would go by the old ones; a frozen board is let go for the
// same reason.
void Desk::apply_snoozes() {
    ViewFilter f = store_->filter();
    f.snoozed.clear();
    for (const auto& z : snoozes_)
        f.snoozed.push_back(z.symbol);
    store_->set_filter(std::move(f), page_);
    board_frozen_.reset();
    mark_changed();
}

bool Desk::snoozed(std::string_view symbol, time_point now) const {
    // Checks the time itself, so a snooze that has run out no longer silences a symbol even if
    // `tick` has not yet removed it.
    for (const auto& z : snoozes_)
        if (now < z.until && same_any_case(z.symbol, symbol))
            return true;
    return false;
}

std::string Desk::snoozed_text(time_point now) const {
    if (snoozes_.empty())
        return {};
    if (snoozes_.size() > 1)
        return fmt::format("{}", snoozes_.size());
    // Rounded up, and at least 1: 61 seconds left reads "2m", and a snooze past its end that
    // `tick` has not removed still reads "1m".
    const auto left = std::chrono::ceil<std::chrono::minutes>(snoozes_.front().until - now);
    return fmt::format("{} {}m", sanitize_for_terminal(snoozes_.front().symbol),
                       std::max<std::int64_t>(left.count(), 1));
}

void Desk::set_page(std::size_t rows) {
    page_ = rows;
    store_->clamp_view(rows);
}

void Desk::set_source_state(SourceState state, std::string_view since) {
    if (state == state_)
        return;
    // Live after being down: the alerts that come first may have waited meanwhile.
    if (state == SourceState::Live)
        came_back_ = state_ == SourceState::Reconnecting || state_ == SourceState::ServerFeedDown ||
                     state_ == SourceState::Refused;
    if (state != SourceState::Refused)
        refusal_.clear();
    state_ = state;
    state_since_ = state == SourceState::Live ? std::string() : std::string(since);
    // The server's feed has been down since its report, across a lost connection and a new
    // one, until it reports it up (or the source is live again).
    if (state == SourceState::ServerFeedDown && !feed_down_since_.empty())
        state_since_ = feed_down_since_;
    if (state == SourceState::ServerFeedDown)
        feed_down_since_ = state_since_;
    else if (state == SourceState::Live)
        feed_down_since_.clear();
    mark_changed();
}

void Desk::set_source_state_since(SourceState state,
                                  std::string_view since,
                                  std::string_view reason) {
    const std::string why = state == SourceState::Refused ? sanitize_for_terminal(reason) : "";
    if (state == state_ && since == state_since_ && why == refusal_)
        return;
    set_source_state(state, since);
    refusal_ = why;
    // Set after `set_source_state`, which returns early for an unchanged state and may put in the
    // kept feed-down time: a time given here wins over both.
    if (state != SourceState::Live && !since.empty())
        state_since_ = std::string(since);
    mark_changed();
}

void Desk::set_gap(std::string_view text) {
    gap_ = sanitize_for_terminal(text);
    mark_changed();
}

void Desk::set_clock_skew(std::string_view text) {
    if (text == skew_)
        return;
    skew_ = sanitize_for_terminal(text);
    mark_changed();
}

void Desk::set_journal_failing(bool failing, std::string_view since) {
    // Acts only when failing starts or stops, so the first `since` is kept through repeated
    // reports. A report of not failing also leaves a journal that is not open as it is.
    if (failing == (journal_.kind == JournalState::Failing))
        return;
    journal_ = failing ? JournalState{JournalState::Failing, std::string(since)} : JournalState{};
    mark_changed();
}

void Desk::set_config_note(ConfigNote note) {
    note.text = sanitize_for_terminal(note.text);
    config_note_ = std::move(note);
    mark_changed();
}

void Desk::clear_config_note() {
    if (config_note_.empty())
        return;
    config_note_ = {};
    mark_changed();
}

void Desk::set_journal_not_open(std::string_view why) {
    journal_ = JournalState{JournalState::NotOpen, sanitize_for_terminal(why)};
    mark_changed();
}

} // namespace vantorel::tui
