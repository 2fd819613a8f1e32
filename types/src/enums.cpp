/*
 * Finds the enum value for a wire spelling by its position in a table of names.
 */
#include <larkspire/types/enums.hpp>

namespace larkspire::types {

namespace {
// Index i becomes enumerator value i, so a table must follow its enum's numbering from zero.
// Matching is exact, including case.
template <class Enum, std::size_t N>
std::optional<Enum> find_spelling(const std::array<std::string_view, N>& names,
                                  std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}
} // namespace

std::optional<QualityTier> quality_tier_from_wire(std::string_view text) {
    return find_spelling<QualityTier>(QUALITY_TIER_NAMES, text);
}

std::optional<TradingSession> trading_session_from_wire(std::string_view text) {
    return find_spelling<TradingSession>(TRADING_SESSION_NAMES, text);
}

} // namespace larkspire::types
