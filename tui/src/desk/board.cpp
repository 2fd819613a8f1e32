/*
 * Counts alerts per symbol and turns the counts into the lines of the symbol board. An alert lands
 * in the one cell of its kind and tier, so a filter can leave cells out later without the alerts
 * being read again. `lines` runs `line_of` over the tallies to add up the cells that pass, then
 * hands the result to `sort`. Alert numbers, not timestamps, decide which symbol is newest and
 * which is forgotten, so `add` needs numbers that rise in order of arrival.
 */
#include "desk/board.hpp"

#include <vantorel/core/alert_kinds.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

namespace vantorel::tui {

namespace {

using larkspire::types::QualityTier;

// The five-minute slot an instant falls in, counted from the epoch.
std::int64_t slot_of(larkspire::types::UtcTime t) {
    using namespace std::chrono;
    const auto minutes_since =
        static_cast<std::int64_t>(floor<minutes>(t).time_since_epoch().count());
    const std::int64_t per = ACTIVITY_BUCKET.count();
    // Rounds down before the epoch too: with five-minute slots, minute -1 gives (-1 - 5 + 1) / 5 =
    // -1, where plain division would put it in slot 0.
    return minutes_since >= 0 ? minutes_since / per : (minutes_since - per + 1) / per;
}

} // namespace

void SymbolBoard::add(const core::AlertRow& row, std::uint64_t number) {
    auto [it, fresh] = tallies_.try_emplace(upper_case(row.symbol));
    Tally& t = it->second;
    // Set before `forget_oldest` can run, which compares these numbers: a new tally still at 0
    // would be the one erased, leaving `t` dangling.
    t.last_number = number;
    if (fresh) {
        t.symbol = row.symbol;
        if (tallies_.size() > MAX_SYMBOLS)
            forget_oldest(); // never the one just made: it has the newest alert
    }
    t.watched = row.watched;
    if (row.company_name)
        t.company = row.company_name;
    if (row.has_breaking_news) {
        t.news = true;
        if (row.news_headline)
            t.headline = row.news_headline;
        if (!row.breaking_news_keywords.empty())
            t.keywords = row.breaking_news_keywords;
    }
    Cell& c =
        t.cells[static_cast<std::size_t>(row.alert_type) * 3 + static_cast<std::size_t>(row.tier)];
    // Alerts may come out of time order, so both ends are compared. On equal times the later
    // arrival supplies the price and the ratios.
    if (c.count == 0 || row.timestamp.instant < c.first.instant)
        c.first = row.timestamp;
    if (c.count == 0 || row.timestamp.instant >= c.last.instant) {
        c.last = row.timestamp;
        c.price = row.price;
        c.move_percent = row.move_percent;
        c.volume_ratio = row.volume_ratio;
    }
    ++c.count;
    c.last_number = number;
    const std::int64_t slot = slot_of(row.timestamp.instant);
    // The slot picks its bucket round a ring; adding 12 keeps the index from going negative for
    // slots before the epoch.
    const auto b = static_cast<std::size_t>(((slot % 12) + 12) % 12);
    if (c.slot[b] != slot) {
        // The alert is already in the cell's count; only the activity leaves it out.
        if (c.slot[b] > slot)
            return; // older than the hour the bucket holds
        c.slot[b] = slot;
        c.bucket[b] = 0;
    }
    ++c.bucket[b];
}

void SymbolBoard::attach_news(const std::string& symbol,
                              const std::string& headline,
                              const std::vector<std::string>& keywords) {
    const auto it = tallies_.find(upper_case(symbol));
    if (it == tallies_.end() || it->second.symbol != symbol)
        return; // news attaches to the rows of exactly this symbol
    it->second.news = true;
    it->second.headline = headline;
    it->second.keywords = keywords;
}

bool SymbolBoard::line_of(const Tally& t,
                          const ViewFilter& filter,
                          larkspire::types::UtcTime now,
                          BoardLine& line,
                          std::uint64_t& last_number) {
    // Only the symbol and text filters are asked here; kinds and tiers choose cells below. Snoozes
    // and collapsed repeats play no part in the counts.
    if (!filter.matches_symbol(t.symbol, t.watched) ||
        !filter.matches_text(t.symbol, t.company, t.headline, t.keywords))
        return false;
    const std::int64_t now_slot = slot_of(now);
    bool any = false;
    for (std::size_t kind = 0; kind < 7; ++kind) {
        if ((filter.kinds >> kind & 1u) == 0)
            continue;
        for (std::size_t tier = 0; tier < 3; ++tier) {
            if (!larkspire::types::at_least_as_good(static_cast<QualityTier>(tier),
                                                    filter.min_tier))
                continue;
            const Cell& c = t.cells[kind * 3 + tier];
            if (c.count == 0)
                continue;
            line.alerts += c.count;
            if (tier == static_cast<std::size_t>(QualityTier::A))
                line.tier_a += c.count;
            line.kinds = static_cast<std::uint8_t>(line.kinds | (1u << kind));
            if (!any || c.first.instant < line.first.instant)
                line.first = c.first;
            // Between cells the latest arrival wins, by number, while `first` goes by time. `any`
            // makes the first passing cell count whatever the defaults hold.
            if (!any || c.last_number > last_number) {
                last_number = c.last_number;
                line.last = c.last;
                line.price = c.price;
                line.move_percent = c.move_percent;
                line.volume_ratio = c.volume_ratio;
            }
            for (std::size_t b = 0; b < ACTIVITY_BUCKETS; ++b) {
                // The age in slots counts back from the end: with now in slot 100, a bucket of
                // slot 98 has age 2 and adds to the third entry from the last. Slots in the future
                // or too old are skipped.
                const std::int64_t age = now_slot - c.slot[b];
                if (c.bucket[b] > 0 && age >= 0 && age < std::int64_t(ACTIVITY_BUCKETS))
                    line.activity[ACTIVITY_BUCKETS - 1 - static_cast<std::size_t>(age)] +=
                        c.bucket[b];
            }
            any = true;
        }
    }
    if (!any)
        return false;
    line.symbol = t.symbol;
    line.watched = t.watched;
    line.news = t.news;
    return true;
}

void SymbolBoard::sort(std::vector<BoardLine>& lines,
                       std::vector<std::uint64_t>& newest,
                       BoardOrder order) {
    // Sorts indices rather than lines, so that `newest[i]` still belongs to `lines[i]` while keys
    // are compared. `newest` itself keeps its old order afterwards.
    std::vector<std::size_t> at(lines.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    // Ties go to the newest activity, which is also the first order.
    const auto by = [&](auto key) {
        std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
            const auto ka = key(a), kb = key(b);
            return ka != kb ? ka > kb : newest[a] > newest[b];
        });
    };
    switch (order) {
    case BoardOrder::LastAlert:
        by([&](std::size_t i) { return newest[i]; });
        break;
    case BoardOrder::Count:
        by([&](std::size_t i) { return lines[i].alerts; });
        break;
    case BoardOrder::Move:
        by([&](std::size_t i) { return std::fabs(lines[i].move_percent); });
        break;
    case BoardOrder::TierA:
        by([&](std::size_t i) { return lines[i].tier_a; });
        break;
    }
    std::vector<BoardLine> sorted;
    sorted.reserve(lines.size());
    for (const std::size_t i : at)
        sorted.push_back(std::move(lines[i]));
    lines = std::move(sorted);
}

// Looks through all tallies, which must not be empty. `add` calls it only when a new symbol goes
// past the limit, so one erase is enough.
void SymbolBoard::forget_oldest() {
    auto oldest = tallies_.begin();
    for (auto it = tallies_.begin(); it != tallies_.end(); ++it)
        if (it->second.last_number < oldest->second.last_number)
            oldest = it;
    tallies_.erase(oldest);
}

} // namespace vantorel::tui
