// The two small enumerations shared by every service of the alert system: the quality grade
// of an alert and the part of the trading day in which it was raised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace larkspire::types {

// Quality grade of an alert. The code is the position: A (0) is the best grade, C (2) the worst.
enum class QualityTier : std::uint8_t { A = 0, B = 1, C = 2 };

// Part of the trading day. "unknown" is an ordinary value the services send, not an absent one.
enum class TradingSession : std::uint8_t {
    Premarket = 0,
    Regular = 1,
    Afterhours = 2,
    Unknown = 3
};

// Wire spellings in value order; the position of a spelling is the value's code.
inline constexpr std::array<std::string_view, 3> QUALITY_TIER_NAMES{"A", "B", "C"};
inline constexpr std::array<std::string_view, 4> TRADING_SESSION_NAMES{"premarket", "regular",
                                                                       "afterhours", "unknown"};

// True when `tier` is at least as good as `minimum` (A is better than B, B better than C).
[[nodiscard]] constexpr bool at_least_as_good(QualityTier tier, QualityTier minimum) {
    return static_cast<std::uint8_t>(tier) <= static_cast<std::uint8_t>(minimum);
}

// The wire spelling, which is also the display text of a tier ("A", "B" or "C").
[[nodiscard]] constexpr std::string_view to_string(QualityTier tier) {
    return QUALITY_TIER_NAMES[static_cast<std::size_t>(tier)];
}
[[nodiscard]] constexpr std::string_view to_string(TradingSession session) {
    return TRADING_SESSION_NAMES[static_cast<std::size_t>(session)];
}

// Exact, case-sensitive match of a wire spelling; nothing for any other text.
[[nodiscard]] std::optional<QualityTier> quality_tier_from_wire(std::string_view text);
[[nodiscard]] std::optional<TradingSession> trading_session_from_wire(std::string_view text);

} // namespace larkspire::types
