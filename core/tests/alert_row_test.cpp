#include <vantorel/core/alert_row.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <test_paths.hpp>
#include <tuple>

namespace vantorel::core {
namespace {

namespace lt = larkspire::types;
using namespace std::chrono_literals;

lt::UtcTime utc(std::string_view text) { return lt::parse_rfc3339(text).value(); }

const lt::UtcTime ALERT_TIME = utc("2025-03-14T14:32:07Z");

// One valid enriched alert with HOD-break details; each test bends it in one place.
lt::EnrichedAlert enriched(lt::AlertDetails details = lt::HodBreak{4.62, 5.41, 4, {}, {}, {}}) {
    lt::EnrichedAlert e;
    e.alert.symbol = "ABCD";
    e.alert.timestamp = ALERT_TIME;
    e.alert.alert_type = lt::AlertType::HodBreak;
    e.alert.price = 5.0;
    e.alert.volume = 3'456'789;
    e.alert.volume_ratio = 7.4;
    e.alert.session = lt::TradingSession::Regular;
    e.alert.details = std::move(details);
    e.quality_tier = lt::QualityTier::B;
    return e;
}

TEST(FormatFloat, ShortensWithTiesToEven) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {999, "999"},
        {1'000, "1K"},
        {1'500, "2K"},
        {2'500, "2K"},
        {999'999, "1000K"},
        {1'000'000, "1.0M"},
        {2'345'678, "2.3M"},
        {12'345'678, "12.3M"},
        {1'000'000'000, "1.0B"},
        {1'250'000'000, "1.2B"},
        {-5'000, "-5000"},
        {0, "0"},
    };
    for (auto [n, text] : cases)
        EXPECT_EQ(format_float(n), text) << n;
}

TEST(FormatMarketCap, ShortensWithTiesToEven) {
    const std::pair<double, std::string_view> cases[] = {
        {999.4, "$999"},      {999.5, "$1000"},     {1'000, "$1K"},           {12'500'000, "$12M"},
        {13'500'000, "$14M"}, {84'500'000, "$84M"}, {2'000'000'000, "$2.0B"}, {0, "$0"},
        {-2'500, "$-2500"},
    };
    for (auto [x, text] : cases)
        EXPECT_EQ(format_market_cap(x), text) << x;
    EXPECT_EQ(format_market_cap(std::nan("")).substr(0, 1), "$");
}

TEST(AlertRowFromEnriched, WritesTheVolumeText) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {999, "999"},       {1'000, "1K"},       {1'500, "2K"},
        {999'999, "1000K"}, {3'456'789, "3.5M"}, {2'500'000'000, "2500.0M"},
        {-7, "-7"},
    };
    for (auto [v, text] : cases) {
        SCOPED_TRACE(v);
        auto e = enriched();
        e.alert.volume = v;
        auto row = AlertRow::from_enriched(e);
        EXPECT_EQ(row.volume, v);
        EXPECT_EQ(row.volume_display, text);
    }
}

// The kind-specific fields follow the variant of the details.
TEST(AlertRowFromEnriched, FillsTheFieldsOfEachDetailsVariant) {
    const auto bar = utc("2025-03-14T14:32:00Z");
    lt::Squeeze squeeze;
    squeeze.apex_bars = 7;
    squeeze.apex_price = 5.5;
    squeeze.spread_pct = 1.25;
    squeeze.apex_vs_vwap_pct = 3.0;
    lt::MicroSqueeze micro;
    static_cast<lt::SqueezeDetails&>(micro) = squeeze;
    struct Case {
        std::string_view name;
        lt::AlertDetails details;
        double move_amount, move_percent;
        std::string_view text;
        bool has_bar;
        std::vector<std::string> signals;
    };
    const Case cases[] = {
        {"hod", lt::HodBreak{4.5, 5.41, 2, bar, {}, {}}, 0.5, 5.41, "Lvl: $4.50", true, {}},
        {"lod", lt::LodBreak{5.25, 2.5, 5, bar, {}}, -0.25, -2.5, "Lvl: $5.25", true, {}},
        {"volume",
         lt::VolumeAcceleration{3.14, 1, 2, 3, 60, 1.5, bar},
         0,
         1.5,
         "3.1x accel",
         true,
         {}},
        {"volume without change",
         lt::VolumeAcceleration{2.0, 1, 2, 3, 60, {}, {}},
         0,
         0,
         "2.0x accel",
         false,
         {}},
        {"top",
         lt::TopReversal{"strong", 12.5, 5.5, 3, {"rsi", "wick", "volume"}, 71.0, "m"},
         -0.5,
         12.5,
         "3 signals",
         false,
         {"rsi", "wick", "volume"}},
        {"top without signals",
         lt::TopReversal{"weak", 1.0, 5.0, 1, {}, {}, "m"},
         0,
         1.0,
         "0 signals",
         false,
         {}},
        {"bottom",
         lt::BottomReversal{"x", 8.0, 4.0, 2, {"a", "b"}, {}, "m"},
         -1.0,
         -8.0,
         "2 signals",
         false,
         {"a", "b"}},
        {"squeeze", squeeze, 0.5, 3.0, "apex 7b, 1.2% spread", false, {}},
        {"micro squeeze", micro, 0.5, 3.0, "apex 7b, 1.2% spread", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = AlertRow::from_enriched(enriched(c.details));
        EXPECT_DOUBLE_EQ(row.move_amount, c.move_amount);
        EXPECT_DOUBLE_EQ(row.move_percent, c.move_percent);
        EXPECT_EQ(row.details, c.text);
        EXPECT_EQ(row.bar_timestamp.has_value(), c.has_bar);
        if (row.bar_timestamp) {
            EXPECT_EQ(row.bar_timestamp->instant, bar);
        }
        EXPECT_EQ(row.reversal_signals, c.signals);
    }
}

TEST(AlertRowFromEnriched, ComputesBreakVelocityFromWholeSeconds) {
    struct Case {
        std::string_view name;
        std::uint32_t count;
        std::optional<lt::UtcTime> first;
        std::optional<double> velocity;
    };
    const Case cases[] = {
        {"two minutes", 4, ALERT_TIME - 2min, 2.0},
        {"thirty seconds", 4, ALERT_TIME - 30s, 8.0},
        {"fraction truncated", 4, ALERT_TIME - 30s - 999ms, 8.0},
        {"single break", 1, ALERT_TIME - 2min, std::nullopt},
        {"no first break", 4, std::nullopt, std::nullopt},
        {"under a second", 4, ALERT_TIME - 999ms, std::nullopt},
        {"after the alert", 4, ALERT_TIME + 1min, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row =
            AlertRow::from_enriched(enriched(lt::HodBreak{4.62, 5.41, c.count, {}, c.first, 2.8}));
        EXPECT_EQ(row.break_velocity, c.velocity);
        EXPECT_EQ(row.break_count, c.count);
        EXPECT_EQ(row.acceleration_ratio, 2.8);
    }
}

TEST(AlertRowFromEnriched, ComputesMoveFromCloseOnlyForAPositiveClose) {
    auto e = enriched();
    e.alert.price = 11;
    e.previous_close = 10;
    EXPECT_DOUBLE_EQ(AlertRow::from_enriched(e).move_from_close.value(), 10.0);
    for (double close : {0.0, -3.0}) {
        SCOPED_TRACE(close);
        e.previous_close = close;
        EXPECT_EQ(AlertRow::from_enriched(e).move_from_close, std::nullopt);
    }
    e.previous_close.reset();
    EXPECT_EQ(AlertRow::from_enriched(e).move_from_close, std::nullopt);
}

TEST(AlertRowFromEnriched, KeepsHighOfDayFieldsToHodBreakDetails) {
    auto e = enriched(lt::LodBreak{4.0, 1.0, 5, {}, ALERT_TIME - 1min});
    e.previous_close = 4.0;
    auto row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.break_count, std::nullopt);
    EXPECT_EQ(row.acceleration_ratio, std::nullopt);
    EXPECT_EQ(row.break_velocity, std::nullopt);
    EXPECT_EQ(row.move_from_close, std::nullopt);

    auto v = AlertRow::from_enriched(enriched(lt::VolumeAcceleration{2.8, 1, 2, 3, 60, {}, {}}));
    EXPECT_EQ(v.acceleration_ratio, std::nullopt);
}

TEST(AlertRowFromEnriched, LabelsByAlertTypeButMeasuresByDetails) {
    auto e = enriched(lt::HodBreak{4.5, 5.41, 3, {}, ALERT_TIME - 1min, {}});
    e.alert.alert_type = lt::AlertType::LodBreak;
    auto row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.alert_type, lt::AlertType::LodBreak);
    EXPECT_EQ(row.alert_type_code, 'L');
    EXPECT_EQ(row.alert_type_display, "LOD Break");
    EXPECT_DOUBLE_EQ(row.move_amount, 0.5);
    EXPECT_EQ(row.details, "Lvl: $4.50");
    EXPECT_EQ(row.break_count, 3u);
    EXPECT_EQ(row.break_velocity, 3.0);
}

TEST(AlertRowFromEnriched, UsesTheFixedKindTable) {
    const std::pair<char, std::string_view> expected[] = {
        {'H', "HOD Break"},       {'L', "LOD Break"}, {'V', "Volume Accel"}, {'T', "Top Reversal"},
        {'B', "Bottom Reversal"}, {'S', "Squeeze"},   {'M', "Micro Squeeze"}};
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i].second);
        auto e = enriched();
        e.alert.alert_type = static_cast<lt::AlertType>(i);
        auto row = AlertRow::from_enriched(e);
        EXPECT_EQ(row.alert_type_code, expected[i].first);
        EXPECT_EQ(row.alert_type_display, expected[i].second);
    }
}

TEST(AlertRowFromEnriched, WritesFloatAndMarketCapTexts) {
    auto e = enriched();
    EXPECT_EQ(AlertRow::from_enriched(e).float_display, std::nullopt);
    EXPECT_EQ(AlertRow::from_enriched(e).market_cap_display, std::nullopt);
    e.float_shares = 12'345'678;
    EXPECT_EQ(AlertRow::from_enriched(e).float_display, "12.3M");
    e.short_percent = 15.4;
    e.market_cap = 12'500'000;
    auto row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.float_display, "12.3M(15%)");
    EXPECT_EQ(row.float_shares, 12'345'678);
    EXPECT_EQ(row.short_percent, 15.4);
    EXPECT_EQ(row.market_cap_display, "$12M");
    // The short interest alone gives no float text.
    e.float_shares.reset();
    EXPECT_EQ(AlertRow::from_enriched(e).float_display, std::nullopt);
}

TEST(AlertRowFromEnriched, WritesLatestNewsTimeInUtcWithTheFewestDigits) {
    auto e = enriched();
    EXPECT_EQ(AlertRow::from_enriched(e).latest_news_ts, std::nullopt);
    e.latest_news_ts = utc("2025-03-14T16:25:31+02:00");
    EXPECT_EQ(AlertRow::from_enriched(e).latest_news_ts, "2025-03-14T14:25:31+00:00");
    *e.latest_news_ts += 5ms;
    EXPECT_EQ(AlertRow::from_enriched(e).latest_news_ts, "2025-03-14T14:25:31.005+00:00");
}

TEST(AlertRowFromEnriched, CopiesNewsAndCompanyFields) {
    auto e = enriched();
    EXPECT_FALSE(AlertRow::from_enriched(e).has_breaking_news);
    EXPECT_TRUE(AlertRow::from_enriched(e).breaking_news_keywords.empty());
    e.has_breaking_news = false;
    EXPECT_FALSE(AlertRow::from_enriched(e).has_breaking_news);
    e.has_breaking_news = true;
    e.breaking_news_keywords = std::vector<std::string>{"fda"};
    e.country = "US";
    e.company_name = "Co";
    e.sector = "Health";
    e.industry = "Bio";
    e.news_headline = "Nod";
    e.subscription_type = "premium";
    e.news_sentiment = 0.5f;
    e.reverse_split_date = utc("2024-11-04T00:00:00Z");
    e.alert.data_source = "sip";
    auto row = AlertRow::from_enriched(e);
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"fda"});
    EXPECT_EQ(row.country, "US");
    EXPECT_EQ(row.company_name, "Co");
    EXPECT_EQ(row.sector, "Health");
    EXPECT_EQ(row.industry, "Bio");
    EXPECT_EQ(row.news_headline, "Nod");
    EXPECT_EQ(row.subscription_type, "premium");
    EXPECT_EQ(row.news_sentiment, 0.5f);
    EXPECT_EQ(row.reverse_split_date, e.reverse_split_date);
    EXPECT_EQ(row.data_source, "sip");
    EXPECT_EQ(row.symbol, "ABCD");
    EXPECT_EQ(row.price, 5.0);
    EXPECT_EQ(row.volume_ratio, 7.4);
    EXPECT_EQ(row.tier, lt::QualityTier::B);
    EXPECT_EQ(row.tier_display, "B");
    EXPECT_EQ(row.timestamp, lt::to_local(ALERT_TIME));
}

TEST(AlertRowFromEvaluated, FillsTheEvaluationFields) {
    lt::EvaluatedAlert a;
    a.enriched = enriched();
    a.recommendation = lt::TradeRecommendation::Take;
    a.confidence_score = 0.78;
    a.total_points = 7;
    a.historical_win_rate = 0.64;
    a.sample_size = 212;
    a.reasoning = {"fresh news"};

    auto plain = AlertRow::from_enriched(a.enriched);
    EXPECT_EQ(plain.recommendation, lt::TradeRecommendation::Caution);
    EXPECT_EQ(plain.confidence_score, 0);
    EXPECT_EQ(plain.historical_win_rate, std::nullopt);
    EXPECT_EQ(plain.sample_size, std::nullopt);
    EXPECT_TRUE(plain.reasoning.empty());

    auto row = AlertRow::from_evaluated(a);
    EXPECT_EQ(row.recommendation, lt::TradeRecommendation::Take);
    EXPECT_EQ(row.confidence_score, 0.78);
    EXPECT_EQ(row.historical_win_rate, 0.64);
    EXPECT_EQ(row.sample_size, 212);
    EXPECT_EQ(row.reasoning, std::vector<std::string>{"fresh news"});
    EXPECT_EQ(row.details, plain.details);
}

// The whole road of a broker alert: the sample document read, then shown.
TEST(AlertRowFromEvaluated, BuildsTheRowOfTheSampleDocument) {
    std::ifstream in(std::string(vantorel::test::samples_dir()) + "/evaluated_alert.json");
    std::stringstream text;
    text << in.rdbuf();
    auto alert = lt::EvaluatedAlert::from_json_bytes(text.str());
    ASSERT_TRUE(alert) << alert.error().message;
    auto row = AlertRow::from_evaluated(*alert);
    EXPECT_EQ(row.volume_display, "3.5M");
    EXPECT_EQ(row.float_display, "12.3M(15%)");
    EXPECT_EQ(row.market_cap_display, "$84M");
    EXPECT_EQ(row.details, "Lvl: $4.62");
    EXPECT_EQ(row.tier_display, "A");
    EXPECT_EQ(row.break_count, 4u);
    EXPECT_EQ(row.break_velocity, 1.0); // 4 breaks in 240 whole seconds
    EXPECT_NEAR(row.move_from_close.value(), (4.87 - 3.95) / 3.95 * 100, 1e-12);
    EXPECT_EQ(row.latest_news_ts, "2025-03-14T14:25:31+00:00");
    EXPECT_EQ(row.reasoning.size(), 4u);
    EXPECT_EQ(row.recommendation, lt::TradeRecommendation::Take);
}

} // namespace
} // namespace vantorel::core

namespace vantorel::core {
namespace {

// The day an alert is dated on, against the day it is taken on, both in the alert's own offset:
// yesterday, a year of 9999 or 1970, and a time near midnight that is another day in UTC only.
TEST(AlertRow, DatedAnotherDayIsJudgedInTheAlertsOwnOffset) {
    const auto at = [](std::string_view text) {
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc(text));
    };
    const auto now = at("2025-03-14T14:32:07Z");
    const std::tuple<std::string_view, std::int32_t, bool> cases[] = {
        {"2025-03-14T00:00:00Z", 0, false},
        {"2025-03-13T23:59:59Z", 0, true},
        {"9999-12-31T23:59:59Z", 0, true},
        {"1970-01-01T00:00:00Z", 0, true},
        // 22:30 on the 13th in New York is the 14th in UTC: another day where it is shown.
        {"2025-03-14T02:30:00Z", -5 * 3600, true},
        {"2025-03-14T18:00:00Z", -5 * 3600, false},
    };
    for (const auto& [when, offset, other] : cases)
        EXPECT_EQ(dated_another_day(lt::LocalTime{utc(when), offset}, now), other) << when;
}

} // namespace
} // namespace vantorel::core
