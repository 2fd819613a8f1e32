/*
 * Stores alert rows newest first and works out which of them a filtered view shows, where that
 * view starts and which row is selected. A position in the store and a position in the view are
 * different numbers when a filter is active; shown() keeps the list that maps one to the other. A
 * row's number, unlike its position, stays the same as newer rows arrive, so the selection can be
 * found again through it. A live view sits at offset zero, while a held one shifts its offset and
 * selection as rows come and go.
 */
#include "desk/alert_store.hpp"

#include <vantorel/core/alert_kinds.hpp>

#include <algorithm>

namespace vantorel::tui {

// Starting capacities never exceed max_rows: with max_rows 500 and presize 1000, rows_ starts at
// 500. Growth of rows_ up to max_rows_ is left to add().
AlertStore::AlertStore(std::size_t max_rows,
                       larkspire::types::QualityTier min_tier,
                       std::size_t presize,
                       std::size_t cached)
    : rows_(std::min(max_rows, presize)), drawn_(std::min(max_rows, cached)), max_rows_(max_rows),
      min_tier_(min_tier) {}

namespace {

// Folds ASCII letters only, whatever the locale; the bytes of a multi-byte character are compared
// as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_any_case(std::string_view text, std::string_view start) {
    if (start.size() > text.size())
        return false;
    for (std::size_t i = 0; i < start.size(); ++i)
        if (lower(text[i]) != lower(start[i]))
            return false;
    return true;
}

// An empty part is found in every text. The loop adds to the position rather than subtracting the
// sizes, because the unsigned difference would wrap when part is longer than text.
bool contains_any_case(std::string_view text, std::string_view part) {
    if (part.empty())
        return true;
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
        if (starts_with_any_case(text.substr(at), part))
            return true;
    return false;
}

} // namespace

std::string upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = core::ascii_upper(c);
    return out;
}

// A prefix of equal length is the whole text, so the size test turns the prefix comparison into
// equality.
bool same_any_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_any_case(a, b);
}

bool ViewFilter::matches_symbol(std::string_view row_symbol, bool watched) const {
    if (watched_only && !watched)
        return false;
    return symbol.empty() || same_any_case(row_symbol, symbol);
}

bool ViewFilter::is_snoozed(std::string_view row_symbol) const {
    for (const auto& s : snoozed)
        if (same_any_case(row_symbol, s))
            return true;
    return false;
}

// The search must start the symbol but may stand anywhere in the company, the headline or a
// keyword: "ab" finds symbol ABC and not CAB, yet finds a headline containing "cab".
bool ViewFilter::matches_text(std::string_view row_symbol,
                              const std::optional<std::string>& company,
                              const std::optional<std::string>& headline,
                              const std::vector<std::string>& keywords) const {
    if (search.empty() || starts_with_any_case(row_symbol, search))
        return true;
    if (company && contains_any_case(*company, search))
        return true;
    if (headline && contains_any_case(*headline, search))
        return true;
    for (const auto& k : keywords)
        if (contains_any_case(k, search))
            return true;
    return false;
}

bool ViewFilter::matches(const core::AlertRow& row) const {
    if (!larkspire::types::at_least_as_good(row.tier, min_tier))
        return false;
    // Bit n of kinds admits the alert type whose value is n. The shift binds before the mask, so
    // type 3 tests bit 3.
    if ((kinds >> static_cast<unsigned>(row.alert_type) & 1u) == 0)
        return false;
    if (collapse && row.superseded)
        return false;
    if (!matches_symbol(row.symbol, row.watched) || is_snoozed(row.symbol))
        return false;
    return matches_text(row.symbol, row.company_name, row.news_headline,
                        row.breaking_news_keywords);
}

// Joins the active conditions with commas, as in "tiers A-B, symbol XYZ, watched". With nothing to
// name, the text is empty.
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
                // "kinds " is six characters long, so the comma is left out before the first
                // letter only.
                if (letters.size() > 6)
                    letters += ',';
                letters += k.letter;
            }
        add(letters);
    }
    if (!symbol.empty())
        add("symbol " + symbol);
    if (!search.empty())
        add("matching " + search);
    if (watched_only)
        add("watched");
    if (collapse)
        add("repeats collapsed");
    return out;
}

// Compares addresses, not contents: the row must be the stored object itself. The store's size is
// returned when it is not found.
std::size_t AlertStore::index_of(const core::AlertRow& row) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].get() == &row)
            return i;
    return rows_.size();
}

// Takes ownership of the row, which must not be null. False means the row is below the store's
// tier and used up no number; true is returned even when max_rows_ is zero and nothing is kept.
bool AlertStore::add(std::unique_ptr<core::AlertRow> row, std::size_t page, std::string document) {
    if (!larkspire::types::at_least_as_good(row->tier, min_tier_))
        return false;
    ++next_number_;
    if (max_rows_ == 0)
        return true; // kept for no time at all: the row is discarded at once
    // Whether the view shows the new row, and whether a row it could show goes: only a view
    // held still keeps count of either.
    const bool seen = held_ && filter_.matches(*row);
    bool dropped = false;
    if (rows_.full()) {
        if (rows_.capacity() < max_rows_) {
            // Doubles up to the limit: a capacity of 100 under a limit of 250 goes to 200, then
            // 250. Only after that do old rows make room for new ones.
            rows_.set_capacity(std::min(max_rows_, rows_.capacity() * 2));
            if (keep_documents_)
                documents_.set_capacity(rows_.capacity());
        } else {
            // The match must be read before pop_back, which destroys the row.
            dropped = held_ && filter_.matches(*rows_.back());
            rows_.pop_back(); // the oldest
            if (!documents_.empty())
                documents_.pop_back();
        }
    }
    rows_.push_front(std::move(row));
    if (keep_documents_) {
        // Beside its row, as long as it is stored (documents are kept from the first row on).
        if (documents_.capacity() < rows_.capacity())
            documents_.set_capacity(rows_.capacity());
        documents_.push_front(std::move(document));
    }
    shown_stale_ = true;
    if (drawn_.capacity() > 0)
        drawn_.push_front(std::string()); // drawn when a frame shows it
    if (held_) {
        // The view stays on the rows it shows, those still stored: a dropped oldest row leaves
        // its line empty, and the footer says so. When none of them is left, it shows the oldest
        // rows there are.
        const std::size_t count = visible();
        // Tested before the offset moves. With 50 visible rows, offset 40 and page 10, a shown
        // arrival that pushes out a shown row leaves count at 50, and 40 + 10 reaches it: the view
        // has lost its last line.
        if (dropped && view_offset_ + page >= count)
            view_dropped_ = true;
        if (seen) {
            // The new row took position 0, so the same rows are now one position further on;
            // offset and selection move together.
            ++view_offset_;
            ++arrived_;
            if (selected_)
                ++*selected_;
        }
        if (view_offset_ >= count)
            view_offset_ = oldest_view(page);
        if (selected_ && *selected_ >= count) {
            // The selected row was the oldest and went: the oldest there is now.
            selected_ = count > 0 ? std::optional<std::size_t>(count - 1) : std::nullopt;
            if (selected_)
                selected_number_ = number_of(*selected_);
            keep_selection_in_view(page);
        }
    }
    return true;
}

// Marks the row with this number as replaced by a newer repeat. With next_number_ 10 and three
// rows stored, numbers 9, 8 and 7 are at positions 0, 1 and 2, and number 6 is ignored. Testing
// number against next_number_ first keeps the unsigned subtraction from wrapping.
void AlertStore::supersede(std::uint64_t number) {
    if (number >= next_number_ || next_number_ - 1 - number >= rows_.size())
        return; // gone from the store
    const std::size_t stored = next_number_ - 1 - number;
    // Looked up before the flag is set: with collapse on, a list rebuilt afterwards would no
    // longer hold the row, and its old place in the view would be lost.
    const std::optional<std::size_t> was = visible_index(stored);
    rows_[stored]->superseded = true;
    if (!filter_.collapse || !was)
        return;
    shown_stale_ = true;
    // It goes from the view: the rows below it move up a line.
    if (held_ && *was < view_offset_)
        --view_offset_;
    if (selected_ && *was < *selected_)
        --*selected_;
    else if (selected_ && *was == *selected_)
        selected_ = 0, selected_number_ = number_of(0); // its newer repeat, now the newest
    if (selected_ && *selected_ < view_offset_)
        view_offset_ = *selected_;
}

void AlertStore::set_filter(ViewFilter filter, std::size_t page) {
    filter_ = std::move(filter);
    shown_stale_ = true;
    view_dropped_ = false;
    // A selected row that is still shown stays selected, in view.
    if (selected_ && selected_number_ < next_number_ &&
        next_number_ - 1 - selected_number_ < rows_.size()) {
        // The number gives the stored position, and the new filter decides whether that has a
        // place in the view. If it has none, the view goes live.
        if (const auto at = visible_index(next_number_ - 1 - selected_number_)) {
            selected_ = *at;
            view_offset_ = std::min(view_offset_, *at);
            keep_selection_in_view(page);
            return;
        }
    }
    go_live();
}

void AlertStore::go_live() {
    held_ = false;
    frozen_ = false;
    arrived_ = 0;
    selected_.reset();
    view_offset_ = 0;
    view_dropped_ = false;
}

// Holds the view without needing a selection. The count of arrivals restarts only when a live view
// becomes held, so freezing one already held keeps its count.
void AlertStore::freeze(bool frozen) {
    if (!frozen) {
        go_live();
        return;
    }
    if (!held_)
        arrived_ = 0;
    held_ = true;
    frozen_ = true;
}

// Rebuilt on demand, so several changes between two reads cost one pass over the rows. The
// positions come out in ascending order, which the binary search in visible_index relies on. The
// reference is to the cached list itself, whose contents change at the next rebuild.
const std::vector<std::size_t>& AlertStore::shown() const {
    if (shown_stale_) {
        shown_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (filter_.matches(*rows_[i]))
                shown_.push_back(i);
        shown_stale_ = false;
    }
    return shown_;
}

std::size_t AlertStore::visible() const { return filter_.active() ? shown().size() : rows_.size(); }

// Turns a view position into a stored one; i must be below visible(), as the list is read without
// a bounds check.
std::size_t AlertStore::visible_row(std::size_t i) const {
    return filter_.active() ? shown()[i] : i;
}

std::optional<std::size_t> AlertStore::visible_index(std::size_t stored) const {
    if (!filter_.active())
        return stored < rows_.size() ? std::optional<std::size_t>(stored) : std::nullopt;
    const auto& list = shown();
    const auto at = std::lower_bound(list.begin(), list.end(), stored);
    if (at == list.end() || *at != stored)
        return std::nullopt;
    return static_cast<std::size_t>(at - list.begin());
}

// The pointer is borrowed from the store and lasts only until add() drops that row. It is null
// without a selection.
const core::AlertRow* AlertStore::selected_row() const {
    return selected_ && *selected_ < visible() ? rows_[visible_row(*selected_)].get() : nullptr;
}

// Updates every stored row of the symbol, compared with case, and tells whether there was one. An
// absent sentiment leaves the earlier value, whereas the headline, time and keywords are always
// replaced.
bool AlertStore::attach_news(const std::string& symbol,
                             const std::string& headline,
                             const std::optional<std::string>& news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment) {
    bool any = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto& row = *rows_[i];
        if (row.symbol != symbol)
            continue;
        any = true;
        row.has_breaking_news = true;
        row.news_headline = headline;
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = keywords;
        if (sentiment)
            row.news_sentiment = sentiment;
        // Drawn texts share the rows' positions but may cover only the newest ones. Emptying the
        // text discards what was drawn from the old news.
        if (i < drawn_.size())
            drawn_[i].clear();
    }
    return any;
}

// Count must be at least 1, since count - 1 would wrap; move_selection returns early on an empty
// view. Moves stop at the ends: from 3, a newer page of 10 gives 3 - min(3, 10) = 0. A page of
// zero still moves one row.
std::size_t moved_index(std::size_t at, ViewMove move, std::size_t count, std::size_t page) {
    const std::size_t step = std::max<std::size_t>(1, page);
    switch (move) {
    case ViewMove::OlderRow:
        return std::min(at + 1, count - 1);
    case ViewMove::NewerRow:
        return at - std::min<std::size_t>(at, 1);
    case ViewMove::OlderPage:
        return std::min(at + step, count - 1);
    case ViewMove::NewerPage:
        return at - std::min(at, step);
    case ViewMove::Oldest:
        return count - 1;
    case ViewMove::Live:
        break;
    }
    return at;
}

void AlertStore::move_selection(ViewMove move, std::size_t page) {
    if (move == ViewMove::Live) {
        go_live();
        return;
    }
    const std::size_t count = visible();
    if (count == 0)
        return;
    if (!held_)
        arrived_ = 0;
    held_ = true;
    frozen_ = false;
    std::size_t at = 0;
    if (!selected_) {
        // The first move selects the view's top row; a move by a box, or to the oldest, goes
        // on from there.
        at = std::min(view_offset_, count - 1);
        // Live makes moved_index return the position unchanged, so the first single-row move only
        // selects.
        if (move == ViewMove::OlderRow || move == ViewMove::NewerRow)
            move = ViewMove::Live; // nothing further
    } else {
        at = std::min(*selected_, count - 1);
    }
    at = moved_index(at, move, count, page);
    selected_ = at;
    selected_number_ = number_of(at);
    const std::size_t before = view_offset_;
    keep_selection_in_view(page);
    // Nothing older than the oldest full box; a view whose oldest rows were dropped is already
    // past it, and moving older leaves it where it is.
    view_offset_ = std::min(view_offset_, std::max(oldest_view(page), before));
    // A view moved is a new view: its note on dropped rows goes, unless rows are still missing
    // from it.
    view_dropped_ = view_dropped_ && view_offset_ > 0 && view_offset_ + page > visible();
}

// Here i is a position in the view. One past its end returns false and changes nothing.
bool AlertStore::select(std::size_t i, std::size_t page) {
    if (i >= visible())
        return false;
    if (!held_)
        arrived_ = 0;
    held_ = true;
    frozen_ = false;
    selected_ = i;
    selected_number_ = number_of(i);
    keep_selection_in_view(page);
    return true;
}

// Scrolls no further than needed: with page 10 and offset 0, selecting row 12 gives offset 3,
// showing rows 3 to 12.
void AlertStore::keep_selection_in_view(std::size_t page) {
    if (!selected_)
        return;
    const std::size_t rows = std::max<std::size_t>(1, page);
    if (*selected_ < view_offset_)
        view_offset_ = *selected_;
    else if (*selected_ >= view_offset_ + rows)
        view_offset_ = *selected_ + 1 - rows;
}

// Refits the offset to the page given: 30 rows at offset 20 with a page of 20 go back to offset
// 10, filling the box.
void AlertStore::clamp_view(std::size_t page) {
    view_offset_ = std::min(view_offset_, oldest_view(page));
    keep_selection_in_view(page);
    if (view_offset_ == 0)
        view_dropped_ = false;
}

void AlertStore::forget_drawn() {
    for (auto& text : drawn_)
        text.clear();
}

// The offset that puts the oldest row on the last line: 25 rows and a page of 10 give 15. When all
// rows fit it is zero.
std::size_t AlertStore::oldest_view(std::size_t page) const {
    const std::size_t count = visible();
    return count > page ? count - page : 0;
}

} // namespace vantorel::tui
