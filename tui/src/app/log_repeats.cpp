/*
 * Turns each logged line into the lines to write, keeping one Run in runs_ for each pair of level
 * and text. take settles the ended minutes of other lines, then writes or counts the line at hand;
 * finish hands out the remaining counts. No timer runs here, so a count waits for the next call.
 * Nothing here locks either: calls must not overlap.
 */
#include "app/log_repeats.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantorel::tui::detail {

RepeatLimiter::Line RepeatLimiter::count_of(const Key& key, const Run& run, time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - run.since).count();
    return Line{key.first, fmt::format("{} (the same line {} more {} in {} s)", key.second,
                                       run.more, run.more == 1 ? "time" : "times", seconds)};
}

std::vector<RepeatLimiter::Line>
RepeatLimiter::take(spdlog::level::level_enum level, std::string_view text, time_point now) {
    std::vector<Line> out;
    Key key{level, std::string(text)};
    // The other lines whose minute has ended: their counts go first; a line that was counted
    // goes on being counted, one that was not is let go.
    for (auto it = runs_.begin(); it != runs_.end();) {
        if (it->first == key || now - it->second.since < WINDOW) {
            ++it;
        } else if (it->second.more > 0) {
            out.push_back(count_of(it->first, it->second, now));
            // With no allowance, repeats in the new minute are only counted; if none come, the run
            // is erased later.
            it->second = Run{now, 0, 0};
            ++it;
        } else {
            it = runs_.erase(it);
        }
    }
    if (const auto it = runs_.find(key); it != runs_.end()) {
        Run& run = it->second;
        if (now - run.since >= WINDOW) {
            if (run.more == 0) {
                runs_.erase(it); // quiet for a minute: afresh, below
            } else {
                out.push_back(count_of(key, run, now));
                // The present line is not written, so it starts the new count at 1.
                run = Run{now, 0, 1};
                return out;
            }
        } else {
            if (run.allowance > 0) {
                --run.allowance;
                out.push_back(Line{level, std::move(key.second)});
            } else {
                ++run.more;
            }
            return out;
        }
    }
    // Making room before the insertion keeps runs_ at MAX_FOLLOWED entries at most.
    if (runs_.size() >= MAX_FOLLOWED) {
        const auto oldest =
            std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
                return a.second.since < b.second.since;
            });
        if (oldest->second.more > 0)
            out.push_back(count_of(oldest->first, oldest->second, now));
        runs_.erase(oldest);
    }
    // Copies the text, since the next line moves the key away.
    out.push_back(Line{level, key.second});
    runs_.emplace(std::move(key), Run{now, BURST - 1, 0});
    return out;
}

std::vector<RepeatLimiter::Line> RepeatLimiter::finish(time_point now) {
    std::vector<Line> out;
    for (const auto& [key, run] : runs_)
        if (run.more > 0)
            out.push_back(count_of(key, run, now));
    runs_.clear();
    return out;
}

} // namespace vantorel::tui::detail
