#include "alert_store.hpp"

#include <algorithm>

namespace vantorel::tui {

AlertStore::AlertStore(std::size_t max_rows,
                       larkspire::types::QualityTier min_tier,
                       std::size_t presize,
                       std::size_t cached)
    : rows_(std::min(max_rows, presize)), drawn_(std::min(max_rows, cached)), max_rows_(max_rows),
      min_tier_(min_tier) {}

bool AlertStore::add(core::AlertRow&& row, std::size_t page) {
    if (!larkspire::types::at_least_as_good(row.tier, min_tier_))
        return false;
    if (max_rows_ == 0)
        return true; // kept for no time at all: the row is discarded at once
    bool dropped = false;
    if (rows_.full()) {
        if (rows_.capacity() < max_rows_) {
            rows_.set_capacity(std::min(max_rows_, rows_.capacity() * 2));
        } else {
            rows_.pop_back(); // the oldest
            dropped = true;
        }
    }
    rows_.push_front(std::move(row));
    if (drawn_.capacity() > 0)
        drawn_.push_front(std::string()); // drawn when a frame shows it
    if (view_offset_ > 0) {
        // The view stays on the rows it shows, those still stored: a dropped oldest row leaves
        // its line empty, and the footer says so. When none of them is left, it shows the oldest
        // rows there are.
        if (dropped && view_offset_ + page >= rows_.size())
            view_dropped_ = true;
        ++view_offset_;
        if (view_offset_ >= rows_.size())
            view_offset_ = oldest_view(page);
    }
    return true;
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
    view_dropped_ = view_dropped_ && view_offset_ > 0 && view_offset_ + page > rows_.size();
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
    return rows_.size() > page ? rows_.size() - page : 0;
}

} // namespace vantorel::tui
