/*
 * Pins the ranking of quality tiers and the exact text from which tiers and trading sessions are
 * read and to which they are written.
 */
#include <larkspire/types/enums.hpp>

#include <gtest/gtest.h>

namespace larkspire::types {

TEST(QualityTier, OrdersAFirst) {
    EXPECT_TRUE(at_least_as_good(QualityTier::B, QualityTier::C));
    EXPECT_FALSE(at_least_as_good(QualityTier::B, QualityTier::A));
    // A tier counts as good as itself, so the check means "no worse than", not "strictly better".
    EXPECT_TRUE(at_least_as_good(QualityTier::A, QualityTier::A));
    EXPECT_FALSE(at_least_as_good(QualityTier::C, QualityTier::B));
}

TEST(QualityTier, WireSpellingIsCaseSensitive) {
    EXPECT_EQ(quality_tier_from_wire("A"), QualityTier::A);
    EXPECT_EQ(quality_tier_from_wire("C"), QualityTier::C);
    EXPECT_EQ(quality_tier_from_wire("a"), std::nullopt);
    EXPECT_EQ(quality_tier_from_wire("AB"), std::nullopt);
    EXPECT_EQ(to_string(QualityTier::B), "B");
}

TEST(TradingSession, WireSpellingIsCaseSensitive) {
    EXPECT_EQ(trading_session_from_wire("premarket"), TradingSession::Premarket);
    // `unknown` is a wire word with its own enumerator; text outside the known spellings gives
    // nullopt, not Unknown.
    EXPECT_EQ(trading_session_from_wire("unknown"), TradingSession::Unknown);
    EXPECT_EQ(trading_session_from_wire("Premarket"), std::nullopt);
    EXPECT_EQ(static_cast<int>(TradingSession::Unknown), 3);
    EXPECT_EQ(to_string(TradingSession::Afterhours), "afterhours");
}

} // namespace larkspire::types
