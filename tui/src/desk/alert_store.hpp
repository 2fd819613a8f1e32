// The rows the box can show: the newest alerts kept in memory, newest first, with the view into
// them (held still, or live), the selected row, and the drawn text of each row kept until
// something changes it.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/desk/desk.hpp>

#include <boost/circular_buffer.hpp>
#include <boost/iterator/indirect_iterator.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

// `text` with its ASCII letters in upper case, as symbols are kept to be matched in any case.
[[nodiscard]] std::string upper_case(std::string_view text);
// Whether `a` and `b` are the same text but for the case of their ASCII letters.
[[nodiscard]] bool same_any_case(std::string_view a, std::string_view b);

// What the box shows of the stored rows: never drops one, only hides it.
struct ViewFilter {
    larkspire::types::QualityTier min_tier = larkspire::types::QualityTier::C;
    std::uint8_t kinds = core::ALL_KINDS; // one bit per AlertType
    // What `/` searches for (any letter case): the start of the symbol, or anywhere in the
    // company's name, the headline or a news keyword. "" any.
    std::string search;
    // One symbol exactly (any letter case), as the symbol board picks it; "" any.
    std::string symbol;
    bool watched_only = false;
    // Rows that a newer alert of their symbol and kind followed within the repeat window.
    bool collapse = false;
    std::vector<std::string> snoozed; // symbols hidden for a while, upper case

    [[nodiscard]] bool active() const {
        return min_tier != larkspire::types::QualityTier::C || kinds != core::ALL_KINDS ||
               !search.empty() || !symbol.empty() || watched_only || collapse || !snoozed.empty();
    }
    [[nodiscard]] bool matches(const core::AlertRow& row) const;
    // The parts of `matches`: the filters that go by the symbol (the one symbol, the watched
    // ones, `watched` telling whether it is on the watchlist); whether it is snoozed; the
    // search, in the symbol's start, the company's name, the headline and the keywords.
    [[nodiscard]] bool matches_symbol(std::string_view symbol, bool watched) const;
    [[nodiscard]] bool is_snoozed(std::string_view symbol) const;
    [[nodiscard]] bool matches_text(std::string_view symbol,
                                    const std::optional<std::string>& company,
                                    const std::optional<std::string>& headline,
                                    const std::vector<std::string>& keywords) const;
    // The active filters in the footer's words, snoozed symbols apart: "tiers A-B, kinds H,L,
    // matching fda, watched, repeats collapsed".
    [[nodiscard]] std::string describe() const;
};

// Index `at` of `count` rows (count > 0) moved by `move`, a box being `page` rows: a row or a box
// toward the oldest (higher) or the newest (0), or to the oldest; `Live` leaves it where it is.
[[nodiscard]] std::size_t
moved_index(std::size_t at, ViewMove move, std::size_t count, std::size_t page);

// The stored rows, newest first, as rows: each is kept where its source built it, and the store
// holds it by its pointer.
class StoredRows {
  public:
    using Slots = boost::circular_buffer<std::unique_ptr<core::AlertRow>>;
    using const_iterator = boost::indirect_iterator<Slots::const_iterator>;

    explicit StoredRows(const Slots& slots) : slots_(&slots) {}
    [[nodiscard]] std::size_t size() const { return slots_->size(); }
    [[nodiscard]] bool empty() const { return slots_->empty(); }
    [[nodiscard]] const core::AlertRow& operator[](std::size_t i) const { return *(*slots_)[i]; }
    [[nodiscard]] const core::AlertRow& front() const { return *slots_->front(); }
    [[nodiscard]] const core::AlertRow& back() const { return *slots_->back(); }
    [[nodiscard]] const_iterator begin() const { return const_iterator(slots_->begin()); }
    [[nodiscard]] const_iterator end() const { return const_iterator(slots_->end()); }

  private:
    const Slots* slots_;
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
    // false when its tier is below the minimum. A view held still (a row selected, the view
    // frozen or moved into older rows) stays on the rows it shows while they are stored (`page`
    // rows) and counts what arrived meanwhile; when the full store drops some of them, the view
    // says so (dropped()).
    bool add(std::unique_ptr<core::AlertRow> row, std::size_t page, std::string document = {});
    // Keeps each row's document as it arrived (for the alert program on demand); called before
    // the first row is added.
    void keep_documents() { keep_documents_ = true; }
    // The document of stored row `i` (newest 0); empty when none was kept.
    [[nodiscard]] std::string_view document(std::size_t i) const {
        return i < documents_.size() ? std::string_view(documents_[i]) : std::string_view();
    }
    // The stored index of `row`, one of the stored rows.
    [[nodiscard]] std::size_t index_of(const core::AlertRow& row) const;
    // Whether a row of this tier is kept at all.
    [[nodiscard]] bool keeps(larkspire::types::QualityTier tier) const {
        return larkspire::types::at_least_as_good(tier, min_tier_);
    }
    // The number the next row added gets: rows are numbered as they come, from 0.
    [[nodiscard]] std::uint64_t next_number() const { return next_number_; }
    // Marks the row numbered `number`, while stored, as followed by a newer repeat.
    void supersede(std::uint64_t number);

    // Attaches news to every stored row of `symbol`; true when one had that symbol. An absent
    // sentiment leaves a row's sentiment as it was.
    bool attach_news(const std::string& symbol,
                     const std::string& headline,
                     const std::optional<std::string>& news_time,
                     const std::vector<std::string>& keywords,
                     std::optional<float> sentiment);

    // Moves the selection, `page` being the rows of one box: down a row or a box toward the
    // oldest, up toward the newest, to the oldest row, or back to the live view without a
    // selection. With none yet, the first move selects the view's top row (a move by a box or
    // to the oldest goes on from there). The view scrolls to keep the selection in it, and holds
    // still while one is selected.
    void move_selection(ViewMove move, std::size_t page);
    // Selects the visible row `i` (the view holds still, scrolled to show it); false when there
    // is none.
    bool select(std::size_t i, std::size_t page);
    // Holds the view still without a selection, or lets it go live again.
    void freeze(bool frozen);
    // Keeps the view within the stored rows after the box changed size.
    void clamp_view(std::size_t page);

    // Shows only the stored rows that `filter` lets through. A selected row they still show
    // stays selected, in view; otherwise the view goes live.
    void set_filter(ViewFilter filter, std::size_t page);
    [[nodiscard]] const ViewFilter& filter() const { return filter_; }
    // The rows the filter lets through, newest first: how many, and the stored index of each.
    [[nodiscard]] std::size_t visible() const;
    [[nodiscard]] std::size_t visible_row(std::size_t i) const;

    [[nodiscard]] StoredRows rows() const { return StoredRows(rows_); }
    [[nodiscard]] std::size_t size() const { return rows_.size(); }
    // Visible rows between the newest and the first row the box shows; 0 in the live view.
    [[nodiscard]] std::size_t view_offset() const { return view_offset_; }
    // Whether the view holds still (a selection, frozen, or moved into older rows), and whether
    // it was frozen; the visible rows that arrived since it began to.
    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] bool frozen() const { return frozen_; }
    [[nodiscard]] std::size_t arrived() const { return arrived_; }
    // The selected row, as an index into the visible rows (0 the newest); none in the live view.
    [[nodiscard]] std::optional<std::size_t> selected() const { return selected_; }
    // The selected row itself.
    [[nodiscard]] const core::AlertRow* selected_row() const;
    // Rows the view showed were dropped from the full store since it was moved.
    [[nodiscard]] bool dropped() const { return view_dropped_; }

    // The drawn text of stored row `i` (newest 0), made by `draw` when there is none: a burst
    // of alerts draws only the rows its frames show, and a frame of unchanged rows only copies
    // them. Valid until the next call.
    template <class Draw> std::string_view drawn(std::size_t i, Draw&& draw) const {
        if (i >= drawn_.size()) {
            scratch_ = draw(*rows_[i]); // an older row, shown in a view: drawn each time
            return scratch_;
        }
        if (drawn_[i].empty())
            drawn_[i] = draw(*rows_[i]);
        return drawn_[i];
    }
    // Forgets every drawn text: the box's width changed.
    void forget_drawn();

  private:
    [[nodiscard]] std::size_t oldest_view(std::size_t page) const;
    // The stored indices of the rows the filter lets through, made again when rows changed.
    const std::vector<std::size_t>& shown() const;
    // The visible index of the stored row `stored`, if the filter lets it through.
    [[nodiscard]] std::optional<std::size_t> visible_index(std::size_t stored) const;
    // The number of the visible row `i`.
    [[nodiscard]] std::uint64_t number_of(std::size_t i) const {
        return next_number_ - 1 - visible_row(i);
    }
    // Scrolls the view so that the selection is in it.
    void keep_selection_in_view(std::size_t page);
    void go_live();

    StoredRows::Slots rows_;                        // newest at the front
    boost::circular_buffer<std::string> documents_; // beside rows_, while kept
    bool keep_documents_ = false;
    // The drawn text of the newest rows, newest first; empty: not drawn since it changed.
    mutable boost::circular_buffer<std::string> drawn_;
    mutable std::string scratch_;
    std::size_t max_rows_;
    larkspire::types::QualityTier min_tier_;
    std::uint64_t next_number_ = 0; // the stored row i (newest 0) is numbered next_number_-1-i
    std::size_t view_offset_ = 0;
    bool held_ = false;
    bool frozen_ = false;
    std::size_t arrived_ = 0;
    std::optional<std::size_t> selected_;
    std::uint64_t selected_number_ = 0;
    bool view_dropped_ = false;
    ViewFilter filter_;
    mutable std::vector<std::size_t> shown_;
    mutable bool shown_stale_ = true;
};

} // namespace vantorel::tui
