// One symbol as the symbol board shows it: the small type that the desk's tally fills and the
// drawing draws.
#pragma once

#include <larkspire/types/time.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::tui {

// How many buckets the activity shows, and how long each is: the last hour in five minutes.
inline constexpr std::size_t ACTIVITY_BUCKETS = 12;
inline constexpr std::chrono::minutes ACTIVITY_BUCKET{5};

// One symbol as the board shows it.
struct BoardLine {
    std::string symbol;
    std::uint32_t alerts = 0;
    std::uint32_t tier_a = 0;
    std::uint8_t kinds = 0;                               // one bit per AlertType seen
    double price = 0, move_percent = 0, volume_ratio = 0; // of its newest alert
    larkspire::types::LocalTime first, last;              // its oldest and newest alert
    bool news = false;
    bool watched = false;
    bool snoozed = false;
    // Alerts per bucket, the oldest first, the last one ending now.
    std::array<std::uint32_t, ACTIVITY_BUCKETS> activity{};
    friend bool operator==(const BoardLine&, const BoardLine&) = default;
};

} // namespace vantorel::tui
