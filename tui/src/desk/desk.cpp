// The desk's state: the stored rows, the view and its filters, the prompt, the help, the mute,
// the backlog of late alerts and the feed's and the journal's state.
#include "desk/alert_store.hpp"
#include "term/text.hpp"

#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/tui/desk/desk.hpp>

#include <fmt/format.h>

#include <utility>

namespace vantorel::tui {

using larkspire::types::QualityTier;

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
      page_(config.display.display_lines), audio_alerts_(config.display.audio_alerts) {
    for (const auto& symbol : config.display.watchlist) {
        std::string up = symbol;
        for (char& c : up)
            c = core::ascii_upper(c);
        watchlist_.push_back(std::move(up));
    }
    ViewFilter filter;
    filter.kinds = config.display.kinds;
    store_->set_filter(std::move(filter));
}

Desk::~Desk() = default;

bool Desk::watches(std::string_view symbol) const {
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

void Desk::add_alert(core::AlertRow&& row, time_point now) {
    row.watched = watches(row.symbol);
    if (row.late) {
        if (!backlog_)
            backlog_ = BacklogSummary{0, 0, came_back_};
        ++backlog_->alerts;
        backlog_->tier_a += row.tier == QualityTier::A;
        backlog_last_ = now;
    } else if (backlog_) {
        ended_ = std::exchange(backlog_, std::nullopt); // caught up
    }
    // A late alert rings nothing: its backlog is summed up once it has ended.
    const bool ring = row.tier == QualityTier::A && audio_alerts_ && !row.late && !muted_;
    if (!store_->add(std::move(row), page_))
        return;
    changed_ = true;
    if (ring)
        ++pending_bells_;
}

void Desk::update_news_context(const std::string& symbol,
                               const std::string& headline,
                               const std::optional<std::string>& news_time,
                               const std::vector<std::string>& keywords,
                               std::optional<float> sentiment) {
    if (store_->attach_news(symbol, headline, news_time, keywords, sentiment))
        changed_ = true;
}

std::optional<BacklogSummary> Desk::tick(time_point now) {
    if (!note_.empty() && now >= note_until_) {
        note_.clear(); // the gap's note stays until a key is pressed
        changed_ = true;
    }
    if (backlog_ && now - backlog_last_ >= BACKLOG_QUIET)
        ended_ = std::exchange(backlog_, std::nullopt);
    if (!ended_)
        return std::nullopt;
    note_ = sanitize_for_terminal(ended_->text());
    note_until_ = now + NOTE_TIME;
    changed_ = true;
    return std::exchange(ended_, std::nullopt);
}

std::optional<Desk::time_point> Desk::next_tick_due() const {
    std::optional<time_point> due;
    if (backlog_)
        due = backlog_last_ + BACKLOG_QUIET;
    if (ended_)
        due = time_point::min();
    if (!note_.empty() && (!due || note_until_ < *due))
        due = note_until_;
    return due;
}

void Desk::clear_note() {
    if (note_.empty() && gap_.empty())
        return;
    note_.clear();
    gap_.clear();
    changed_ = true;
}

void Desk::set_muted(bool muted) {
    muted_ = muted;
    changed_ = true;
}

void Desk::toggle_watched_only() {
    ViewFilter f = store_->filter();
    f.watched_only = !f.watched_only;
    store_->set_filter(std::move(f));
    changed_ = true;
}

void Desk::show_tiers(QualityTier lowest) {
    ViewFilter f = store_->filter();
    f.min_tier = lowest;
    store_->set_filter(std::move(f));
    changed_ = true;
}

void Desk::open_prompt() {
    prompt_ = store_->filter().prefix;
    changed_ = true;
}

void Desk::prompt_append(char32_t c) {
    // A symbol's characters: letters, digits and the few signs some symbols carry.
    const bool symbol_char = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                             (c >= U'0' && c <= U'9') || c == U'.' || c == U'-' || c == U'/';
    if (!prompt_ || !symbol_char || prompt_->size() >= 16)
        return;
    prompt_->push_back(core::ascii_upper(static_cast<char>(c)));
    filter_symbols(*prompt_);
}

void Desk::prompt_erase() {
    if (!prompt_ || prompt_->empty())
        return;
    prompt_->pop_back();
    filter_symbols(*prompt_);
}

void Desk::close_prompt(KeepFilter keep) {
    if (!prompt_)
        return;
    filter_symbols(keep == KeepFilter::yes ? *prompt_ : std::string());
    prompt_.reset();
}

void Desk::filter_symbols(std::string prefix) {
    ViewFilter f = store_->filter();
    f.prefix = std::move(prefix);
    store_->set_filter(std::move(f));
    changed_ = true;
}

void Desk::show_help() {
    help_ = true;
    changed_ = true;
}

void Desk::hide_help() {
    if (!help_)
        return;
    help_ = false;
    changed_ = true;
}

void Desk::move_view(ViewMove move) {
    store_->move_view(move, page_);
    changed_ = true;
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
    changed_ = true;
}

void Desk::set_source_state_since(SourceState state,
                                  std::string_view since,
                                  std::string_view reason) {
    const std::string why = state == SourceState::Refused ? sanitize_for_terminal(reason) : "";
    if (state == state_ && since == state_since_ && why == refusal_)
        return;
    set_source_state(state, since);
    refusal_ = why;
    if (state != SourceState::Live && !since.empty())
        state_since_ = std::string(since);
    changed_ = true;
}

void Desk::set_gap(std::string_view text) {
    gap_ = sanitize_for_terminal(text);
    changed_ = true;
}

void Desk::set_clock_skew(std::string_view text) {
    if (text == skew_)
        return;
    skew_ = sanitize_for_terminal(text);
    changed_ = true;
}

void Desk::set_journal_failing(bool failing, std::string_view since) {
    if (failing == (journal_.kind == JournalState::Failing))
        return;
    journal_ = failing ? JournalState{JournalState::Failing, std::string(since)} : JournalState{};
    changed_ = true;
}

void Desk::set_journal_not_open(std::string_view why) {
    journal_ = JournalState{JournalState::NotOpen, sanitize_for_terminal(why)};
    changed_ = true;
}

} // namespace vantorel::tui
