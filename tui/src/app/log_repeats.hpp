// Which lines of the log are written when one line comes again and again (a ping logged for each
// of thousands, the same warning for every bad message): the log stays readable and bounded, and
// still says how often it happened. Internal to the front end.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::tui::detail {

class RepeatLimiter {
  public:
    using time_point = std::chrono::system_clock::time_point;

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
        friend bool operator==(const Line&, const Line&) = default;
    };

    // Of one line, the first BURST within WINDOW are written (a few reconnections in a minute
    // each keep their time); the rest are counted, and while the line keeps coming it is only
    // counted, one count each WINDOW.
    static constexpr std::chrono::seconds WINDOW{60};
    static constexpr std::size_t BURST = 5;
    // The most different lines followed at once; beyond, the one followed longest is let go
    // (its count written).
    static constexpr std::size_t MAX_FOLLOWED = 64;

    // What to write when `text` is logged at `level` at `now`: first the counts of the lines
    // whose minute has ended ("TEXT (the same line N more times in S s)"), then the line itself
    // unless it is counted. A line whose minute ended with some counted is counted through the
    // next minute too, so that a flood gives its first BURST lines and then one count a minute;
    // a line quiet for a whole minute starts afresh.
    [[nodiscard]] std::vector<Line>
    take(spdlog::level::level_enum level, std::string_view text, time_point now);

    // The counts not yet written, at `now` (the log's end).
    [[nodiscard]] std::vector<Line> finish(time_point now);

  private:
    struct Run {
        time_point since;          // the start of its minute
        std::size_t allowance = 0; // how many more of it this minute writes
        std::size_t more = 0;      // how many of it this minute counted
    };
    using Key = std::pair<spdlog::level::level_enum, std::string>;

    static Line count_of(const Key& key, const Run& run, time_point now);

    std::map<Key, Run> runs_;
};

} // namespace vantorel::tui::detail
