// The rows the box can show: the newest alerts kept in memory, newest first, with the view into
// them and the drawn text of each row kept until something changes it.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/desk/desk.hpp>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

// What the box shows of the stored rows: never drops one, only hides it.
struct ViewFilter {
    larkspire::types::QualityTier min_tier = larkspire::types::QualityTier::C;
    std::uint8_t kinds = core::ALL_KINDS; // one bit per AlertType
    std::string prefix;                   // the symbol starts with it (any letter case); "" any
    bool watched_only = false;

    [[nodiscard]] bool active() const {
        return min_tier != larkspire::types::QualityTier::C || kinds != core::ALL_KINDS ||
               !prefix.empty() || watched_only;
    }
    [[nodiscard]] bool matches(const core::AlertRow& row) const;
    // The active filters in the footer's words: "tiers A-B, kinds H,L, symbol QB*, watched".
    [[nodiscard]] std::string describe() const;
};

class AlertStore {
  public:
    // Keeps up to `max_rows` rows of tier `min_tier` or better, the drawn text of the newest
    // `cached` of them. Memory is reserved for `presize` rows at most at once; the store grows
    // by doubling as rows arrive.
    AlertStore(std::size_t max_rows,
               larkspire::types::QualityTier min_tier,
               std::size_t presize,
               std::size_t cached);

    // Keeps the row if its tier is good enough, newest first, dropping the oldest when full;
    // false when its tier is below the minimum. A view into older rows stays on the rows it
    // shows while they are stored (`page` rows); when the full store drops some of them, the
    // view says so (dropped()).
    bool add(core::AlertRow&& row, std::size_t page);

    // Attaches news to every stored row of `symbol`; true when one had that symbol. An absent
    // sentiment leaves a row's sentiment as it was.
    bool attach_news(const std::string& symbol,
                     const std::string& headline,
                     const std::optional<std::string>& news_time,
                     const std::vector<std::string>& keywords,
                     std::optional<float> sentiment);

    // Moves the view, `page` being the rows of one box: never older than the oldest full box.
    void move_view(ViewMove move, std::size_t page);
    // Keeps the view within the stored rows after the box changed size.
    void clamp_view(std::size_t page);

    // Shows only the stored rows that `filter` lets through, from the live view.
    void set_filter(ViewFilter filter);
    [[nodiscard]] const ViewFilter& filter() const { return filter_; }
    // The rows the filter lets through, newest first: how many, and the stored index of each.
    [[nodiscard]] std::size_t visible() const;
    [[nodiscard]] std::size_t visible_row(std::size_t i) const;

    [[nodiscard]] const boost::circular_buffer<core::AlertRow>& rows() const { return rows_; }
    [[nodiscard]] std::size_t size() const { return rows_.size(); }
    // Stored rows between the newest and the first row the view shows; 0 in the live view.
    [[nodiscard]] std::size_t view_offset() const { return view_offset_; }
    // Rows the view showed were dropped from the full store since it was moved.
    [[nodiscard]] bool dropped() const { return view_dropped_; }

    // The drawn text of stored row `i` (newest 0), made by `draw` when there is none: a burst
    // of alerts draws only the rows its frames show, and a frame of unchanged rows only copies
    // them. Valid until the next call.
    template <class Draw> std::string_view drawn(std::size_t i, Draw&& draw) const {
        if (i >= drawn_.size()) {
            scratch_ = draw(rows_[i]); // an older row, shown in a view: drawn each time
            return scratch_;
        }
        if (drawn_[i].empty())
            drawn_[i] = draw(rows_[i]);
        return drawn_[i];
    }
    // Forgets every drawn text: the box's width changed.
    void forget_drawn();

  private:
    [[nodiscard]] std::size_t oldest_view(std::size_t page) const;
    // The stored indices of the rows the filter lets through, made again when rows changed.
    const std::vector<std::size_t>& shown() const;

    boost::circular_buffer<core::AlertRow> rows_; // newest at the front
    // The drawn text of the newest rows, newest first; empty: not drawn since it changed.
    mutable boost::circular_buffer<std::string> drawn_;
    mutable std::string scratch_;
    std::size_t max_rows_;
    larkspire::types::QualityTier min_tier_;
    std::size_t view_offset_ = 0;
    bool view_dropped_ = false;
    ViewFilter filter_;
    mutable std::vector<std::size_t> shown_;
    mutable bool shown_stale_ = true;
};

} // namespace vantorel::tui
