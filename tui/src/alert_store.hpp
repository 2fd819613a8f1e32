// The rows the box can show: the newest alerts kept in memory, newest first, with the view into
// them and the drawn text of each row kept until something changes it.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/tui/display.hpp>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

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

    boost::circular_buffer<core::AlertRow> rows_; // newest at the front
    // The drawn text of the newest rows, newest first; empty: not drawn since it changed.
    mutable boost::circular_buffer<std::string> drawn_;
    mutable std::string scratch_;
    std::size_t max_rows_;
    larkspire::types::QualityTier min_tier_;
    std::size_t view_offset_ = 0;
    bool view_dropped_ = false;
};

} // namespace vantorel::tui
