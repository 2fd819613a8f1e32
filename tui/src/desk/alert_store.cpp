#include "desk/alert_store.hpp"

#include <vantorel/core/alert_kinds.hpp>

#include <algorithm>

namespace vantorel::tui {

AlertStore::AlertStore(std::size_t max_rows,
                       larkspire::types::QualityTier min_tier,
                       std::size_t presize,
                       std::size_t cached)
    : rows_(std::min(max_rows, presize)), drawn_(std::min(max_rows, cached)), max_rows_(max_rows),
      min_tier_(min_tier) {}

bool ViewFilter::matches(const core::AlertRow& row) const {
    if (!larkspire::types::at_least_as_good(row.tier, min_tier))
        return false;
    if ((kinds >> static_cast<unsigned>(row.alert_type) & 1u) == 0)
        return false;
    if (watched_only && !row.watched)
        return false;
    if (prefix.size() > row.symbol.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (core::ascii_upper(row.symbol[i]) != core::ascii_upper(prefix[i]))
            return false;
    return true;
}

std::string ViewFilter::describe() const {
    std::string out;
    const auto add = [&](std::string_view part) {
        if (!out.empty())
            out += ", ";
        out += part;
    };
    if (min_tier == larkspire::types::QualityTier::A)
        add("tier A");
    else if (min_tier == larkspire::types::QualityTier::B)
        add("tiers A-B");
    if (kinds != core::ALL_KINDS) {
        std::string letters = "kinds ";
        for (const auto& k : core::ALERT_KINDS)
            if (kinds >> static_cast<unsigned>(k.type) & 1u) {
                if (letters.size() > 6)
                    letters += ',';
                letters += k.letter;
            }
        add(letters);
    }
    if (!prefix.empty())
        add("symbol " + prefix + "*");
    if (watched_only)
        add("watched");
    return out;
}

bool AlertStore::add(core::AlertRow&& row, std::size_t page) {
    if (!larkspire::types::at_least_as_good(row.tier, min_tier_))
        return false;
    if (max_rows_ == 0)
        return true; // kept for no time at all: the row is discarded at once
    const bool seen = filter_.matches(row);
    bool dropped = false; // a row the view could show went
    if (rows_.full()) {
        if (rows_.capacity() < max_rows_) {
            rows_.set_capacity(std::min(max_rows_, rows_.capacity() * 2));
        } else {
            dropped = filter_.matches(rows_.back());
            rows_.pop_back(); // the oldest
        }
    }
    rows_.push_front(std::move(row));
    shown_stale_ = true;
    if (drawn_.capacity() > 0)
        drawn_.push_front(std::string()); // drawn when a frame shows it
    if (view_offset_ > 0) {
        // The view stays on the rows it shows, those still stored: a dropped oldest row leaves
        // its line empty, and the footer says so. When none of them is left, it shows the oldest
        // rows there are.
        const std::size_t count = visible();
        if (dropped && view_offset_ + page >= count)
            view_dropped_ = true;
        if (seen)
            ++view_offset_;
        if (view_offset_ >= count)
            view_offset_ = oldest_view(page);
    }
    return true;
}

void AlertStore::set_filter(ViewFilter filter) {
    filter_ = std::move(filter);
    shown_stale_ = true;
    view_offset_ = 0;
    view_dropped_ = false;
}

const std::vector<std::size_t>& AlertStore::shown() const {
    if (shown_stale_) {
        shown_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (filter_.matches(rows_[i]))
                shown_.push_back(i);
        shown_stale_ = false;
    }
    return shown_;
}

std::size_t AlertStore::visible() const { return filter_.active() ? shown().size() : rows_.size(); }

std::size_t AlertStore::visible_row(std::size_t i) const {
    return filter_.active() ? shown()[i] : i;
}

bool AlertStore::attach_news(const std::string& symbol,
                             const std::string& headline,
                             const std::optional<std::string>& news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment) {
    bool any = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto& row = rows_[i];
        if (row.symbol != symbol)
            continue;
        any = true;
        row.has_breaking_news = true;
        row.news_headline = headline;
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = keywords;
        if (sentiment)
            row.news_sentiment = sentiment;
        if (i < drawn_.size())
            drawn_[i].clear();
    }
    return any;
}

void AlertStore::move_view(ViewMove move, std::size_t page) {
    const std::size_t step = std::max<std::size_t>(1, page);
    const std::size_t oldest = oldest_view(page);
    const std::size_t before = view_offset_;
    switch (move) {
    case ViewMove::OlderRow:
        view_offset_ += 1;
        break;
    case ViewMove::NewerRow:
        view_offset_ -= std::min<std::size_t>(view_offset_, 1);
        break;
    case ViewMove::OlderPage:
        view_offset_ += step;
        break;
    case ViewMove::NewerPage:
        view_offset_ -= std::min(view_offset_, step);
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
    view_dropped_ = view_dropped_ && view_offset_ > 0 && view_offset_ + page > visible();
}

void AlertStore::clamp_view(std::size_t page) {
    view_offset_ = std::min(view_offset_, oldest_view(page));
    if (view_offset_ == 0)
        view_dropped_ = false;
}

void AlertStore::forget_drawn() {
    for (auto& text : drawn_)
        text.clear();
}

std::size_t AlertStore::oldest_view(std::size_t page) const {
    const std::size_t count = visible();
    return count > page ? count - page : 0;
}

} // namespace vantorel::tui
