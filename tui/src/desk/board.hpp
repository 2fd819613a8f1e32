// The symbol board's tally: each symbol's alerts since the start, counted by kind and tier, so
// that the board can show them through any of the view's filters. Its lines are worked out for
// the filter, the order and the time asked for.
#pragma once

#include "desk/alert_store.hpp"
#include "view/board.hpp"

#include <vantorel/core/alert_row.hpp>
#include <vantorel/tui/desk/desk.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorel::tui {

class SymbolBoard {
  public:
    // Counts a kept alert under its symbol (the symbol's letter case as the first alert had it).
    void add(const core::AlertRow& row, std::uint64_t number);
    // The symbol has breaking news now (its mark, and what `/` finds).
    void attach_news(const std::string& symbol,
                     const std::string& headline,
                     const std::vector<std::string>& keywords);

    // The lines of the symbols that `filter` lets through, counting only their alerts that it
    // lets through, in `order`; the activity's last bucket ends at `now`. `snoozed` tells
    // whether a symbol is snoozed now (it stays on the board, marked).
    template <class Snoozed>
    [[nodiscard]] std::vector<BoardLine> lines(const ViewFilter& filter,
                                               BoardOrder order,
                                               larkspire::types::UtcTime now,
                                               Snoozed&& snoozed) const {
        std::vector<BoardLine> out;
        std::vector<std::uint64_t> newest;
        for (const auto& [key, tally] : tallies_) {
            BoardLine line;
            std::uint64_t last_number = 0;
            if (!line_of(tally, filter, now, line, last_number))
                continue;
            line.snoozed = snoozed(tally.symbol);
            out.push_back(std::move(line));
            newest.push_back(last_number);
        }
        sort(out, newest, order);
        return out;
    }
    // How many symbols it has counted.
    [[nodiscard]] std::size_t symbols() const { return tallies_.size(); }

    // The most symbols counted: beyond them, the one whose last alert is the oldest is
    // forgotten (a feed of endless distinct symbols must not take the memory).
    static constexpr std::size_t MAX_SYMBOLS = 10'000;

  private:
    static constexpr std::size_t CELLS = 7 * 3; // kind by tier
    struct Cell {
        std::uint32_t count = 0;
        std::uint32_t tier_a = 0;
        larkspire::types::LocalTime first, last;
        std::uint64_t last_number = 0;
        double price = 0, move_percent = 0, volume_ratio = 0;
        // Alerts per five minutes: bucket b counts the slot `slot[b]` (minutes since the epoch
        // over five), the newest ACTIVITY_BUCKETS slots.
        std::array<std::uint32_t, ACTIVITY_BUCKETS> bucket{};
        std::array<std::int64_t, ACTIVITY_BUCKETS> slot{};
    };
    struct Tally {
        std::string symbol;
        bool watched = false;
        bool news = false;
        std::optional<std::string> company, headline;
        std::vector<std::string> keywords;
        std::uint64_t last_number = 0;
        std::array<Cell, CELLS> cells{};
    };

    static bool line_of(const Tally& tally,
                        const ViewFilter& filter,
                        larkspire::types::UtcTime now,
                        BoardLine& line,
                        std::uint64_t& last_number);
    static void
    sort(std::vector<BoardLine>& lines, std::vector<std::uint64_t>& newest, BoardOrder order);
    void forget_oldest();

    std::unordered_map<std::string, Tally> tallies_; // by upper-case symbol
};

} // namespace vantorel::tui
