/*
 * Checks EvaluatedAlert::from_json_bytes from two sides: documents it must accept, compared with
 * expected members, and documents it must refuse, compared by error message. AlertJson starts from
 * a valid baseline document, and its chained calls replace, drop or append keys before str()
 * renders the text. Values handed to it are raw JSON, so a string carries its own quotes inside
 * the C++ literal. Accepted documents go through read_ok; most refused ones are rows of
 * refusal_cases(), which the parameterised suite runs one by one.
 */
#include "alert_json.hpp"

#include <larkspire/types/alerts.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <test_paths.hpp>

namespace larkspire::types {
namespace {

using testing::HasSubstr;
using testing_support::AlertJson;
using namespace std::chrono_literals;

// Unwraps the parse result without a check, so callers pass only complete timestamps with an
// offset.
UtcTime utc(std::string_view text) { return parse_rfc3339(text).value(); }

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a refusal the
// caller therefore goes on with a default alert, and its own expectations may fail too; the first
// failure, which prints the message and the document, is the one to read.
EvaluatedAlert read_ok(const std::string& json) {
    auto r = EvaluatedAlert::from_json_bytes(json);
    EXPECT_TRUE(r) << (r ? "" : r.error().message) << "\n" << json;
    return r ? *r : EvaluatedAlert{};
}

// The baseline holds no optional key, so each nullopt below shows that absence is accepted. The
// reasoning key is replaced by an empty array because it has to be present but may hold nothing.
TEST(EvaluatedAlertReader, ReadsTheRequiredKeysAloneWithDefaults) {
    auto a = read_ok(AlertJson().set("reasoning", "[]").str());
    EXPECT_EQ(a.recommendation, TradeRecommendation::Take);
    EXPECT_EQ(a.confidence_score, 0.75);
    // Unlike the optional members, this one is a plain integer: an absent key leaves 0, while an
    // explicit null is refused, as the TotalPointsNull row shows.
    EXPECT_EQ(a.total_points, 0);
    EXPECT_TRUE(a.reasoning.empty());
    EXPECT_EQ(a.evaluation_latency_us, 120u);
    EXPECT_EQ(a.historical_win_rate, std::nullopt);
    EXPECT_EQ(a.sample_size, std::nullopt);
    const auto& e = a.enriched;
    EXPECT_EQ(e.quality_tier, QualityTier::A);
    EXPECT_EQ(e.company_name, std::nullopt);
    EXPECT_EQ(e.has_breaking_news, std::nullopt);
    EXPECT_EQ(e.breaking_news_keywords, std::nullopt);
    EXPECT_EQ(e.news_sentiment, std::nullopt);
    EXPECT_EQ(e.latest_news_ts, std::nullopt);
    const auto& al = e.alert;
    EXPECT_EQ(al.symbol, "ABCD");
    EXPECT_EQ(al.timestamp, utc("2025-03-14T14:32:07Z"));
    EXPECT_EQ(al.alert_type, AlertType::HodBreak);
    EXPECT_EQ(al.volume, 3456789);
    EXPECT_EQ(al.session, TradingSession::Regular);
    EXPECT_EQ(al.data_source, std::nullopt);
    // Stops the test here on another alternative, since std::get would otherwise throw.
    ASSERT_TRUE(std::holds_alternative<HodBreak>(al.details));
    const auto& d = std::get<HodBreak>(al.details);
    EXPECT_EQ(d.previous_hod, 4.62);
    EXPECT_EQ(d.break_count, 4u);
    EXPECT_EQ(d.first_break_ts, std::nullopt);
}

TEST(EvaluatedAlertReader, ReadsEveryKeyOfTheSampleDocument) {
    std::ifstream in(std::string(vantorel::test::samples_dir()) + "/evaluated_alert.json");
    std::stringstream text;
    // If the sample cannot be opened, nothing is inserted and the text stays empty. The failure
    // then appears in read_ok as an end-of-input error, not as a file error.
    text << in.rdbuf();
    auto a = read_ok(text.str());
    EXPECT_EQ(a.total_points, 7);
    EXPECT_EQ(a.sample_size, 212);
    EXPECT_EQ(a.historical_win_rate, 0.64);
    EXPECT_EQ(a.reasoning.size(), 4u);
    EXPECT_EQ(a.evaluation_latency_us, 1843u);
    const auto& e = a.enriched;
    EXPECT_EQ(e.company_name, "Quillbrook Therapeutics Inc.");
    EXPECT_EQ(e.avg_volume, 812345);
    EXPECT_EQ(e.market_cap, 84500000.0);
    EXPECT_EQ(e.float_shares, 12345678);
    EXPECT_EQ(e.reverse_split_date, utc("2024-11-04T00:00:00Z"));
    EXPECT_EQ(e.is_etf, false);
    EXPECT_EQ(e.shortable_shares, 250000);
    EXPECT_EQ(e.has_breaking_news, true);
    EXPECT_EQ(e.breaking_news_keywords, (std::vector<std::string>{"fda", "approval", "phase 3"}));
    // The member is a float, so the literal needs its suffix: the double 0.82 is a different
    // number from the float nearest to it.
    EXPECT_EQ(e.news_sentiment, 0.82f);
    EXPECT_EQ(e.is_contract_news, false);
    EXPECT_EQ(e.subscription_type, "premium");
    EXPECT_EQ(e.alert.data_source, "sip_trades");
    // The microseconds are added to the whole second, so a reader that dropped the fraction of the
    // timestamp would fail here.
    EXPECT_EQ(e.alert.timestamp, utc("2025-03-14T14:32:07Z") + 123456us);
    const auto& d = std::get<HodBreak>(e.alert.details);
    EXPECT_EQ(d.bar_timestamp, utc("2025-03-14T14:32:00Z"));
    EXPECT_EQ(d.first_break_ts, utc("2025-03-14T14:28:07Z"));
    EXPECT_EQ(d.acceleration_ratio, 2.8);
}

// Every key of the three record levels with a value no other key of its kind has, in an order
// that mixes the levels: a key read into another member shows as a difference.
constexpr std::string_view DISTINCT_DOCUMENT = R"({
  "symbol": "DSTN", "recommendation": "PASS", "quality_tier": "B",
  "timestamp": "2025-03-14T14:32:07.25Z", "alert_type": "top_reversal", "price": 1.01,
  "volume": 1002, "volume_ratio": 1.03, "session": "afterhours",
  "details": {"type": "hod_break", "previous_hod": 2.01, "percent_above_hod": 2.02,
              "break_count": 2003, "bar_timestamp": "2025-03-14T14:32:00Z",
              "first_break_ts": "2025-03-14T14:28:00Z", "acceleration_ratio": 2.06},
  "data_source": "source-a",
  "company_name": "name-b", "industry": "industry-c", "sector": "sector-d", "avg_volume": 3001,
  "gap_percent": 3.02, "previous_close": 3.03, "session_open": 3.04, "short_percent": 3.05,
  "market_cap": 3.06, "country": "country-e", "float_shares": 3007, "true_hod": 3.08,
  "watchlist_source": "watchlist-f", "reverse_split_date": "2024-11-04T00:00:00Z",
  "is_etf": true, "shortable_indicator": 3.11, "shortable_shares": 3012,
  "dollar_volume": 3.13, "has_breaking_news": false, "breaking_news_keywords": ["keyword-g"],
  "news_sentiment": 0.25, "latest_news_ts": "2025-03-14T14:25:31Z",
  "news_headline": "headline-h", "is_contract_news": null, "subscription_type": "plan-i",
  "confidence_score": 4.01, "total_points": 4002, "historical_win_rate": 4.03,
  "sample_size": 4004, "reasoning": ["reason-j", "reason-k"], "evaluation_latency_us": 4006
})";

// The hand-written counterpart of DISTINCT_DOCUMENT; a key added to one needs the same value in
// the other. The leading digit of a number tells its level: 1 for the alert, 2 for its details, 3
// for the enrichment, 4 for the evaluation. A 3007 in the wrong member thus points straight to
// float_shares. The three flags cannot all differ as booleans, so they use true, false and null.
EvaluatedAlert distinct_alert() {
    // Designated initialisers must follow declaration order, so reordering the members of these
    // records means reordering this expression as well.
    return EvaluatedAlert{
        .enriched =
            {
                .alert = {.symbol = "DSTN",
                          .timestamp = utc("2025-03-14T14:32:07.25Z"),
                          .alert_type = AlertType::TopReversal,
                          .price = 1.01,
                          .volume = 1002,
                          .volume_ratio = 1.03,
                          .session = TradingSession::Afterhours,
                          .details = HodBreak{.previous_hod = 2.01,
                                              .percent_above_hod = 2.02,
                                              .break_count = 2003,
                                              .bar_timestamp = utc("2025-03-14T14:32:00Z"),
                                              .first_break_ts = utc("2025-03-14T14:28:00Z"),
                                              .acceleration_ratio = 2.06},
                          .data_source = "source-a"},
                .quality_tier = QualityTier::B,
                .company_name = "name-b",
                .industry = "industry-c",
                .sector = "sector-d",
                .avg_volume = 3001,
                .gap_percent = 3.02,
                .previous_close = 3.03,
                .session_open = 3.04,
                .short_percent = 3.05,
                .market_cap = 3.06,
                .country = "country-e",
                .float_shares = 3007,
                .true_hod = 3.08,
                .watchlist_source = "watchlist-f",
                .reverse_split_date = utc("2024-11-04T00:00:00Z"),
                .is_etf = true,
                .shortable_indicator = 3.11,
                .shortable_shares = 3012,
                .dollar_volume = 3.13,
                .has_breaking_news = false,
                .breaking_news_keywords = std::vector<std::string>{"keyword-g"},
                .news_sentiment = 0.25f,
                .latest_news_ts = utc("2025-03-14T14:25:31Z"),
                .news_headline = "headline-h",
                .is_contract_news = std::nullopt,
                .subscription_type = "plan-i",
            },
        .recommendation = TradeRecommendation::Pass,
        .confidence_score = 4.01,
        .total_points = 4002,
        .historical_win_rate = 4.03,
        .sample_size = 4004,
        .reasoning = {"reason-j", "reason-k"},
        .evaluation_latency_us = 4006,
    };
}

TEST(EvaluatedAlertReader, ReadsEachKeyIntoItsOwnMember) {
    const EvaluatedAlert expected = distinct_alert();
    const EvaluatedAlert read = read_ok(std::string(DISTINCT_DOCUMENT));
    // Compared from the inside out, because each record contains the one before. If all three
    // lines fail, look in the alert; if only the last fails, the fault is in the evaluation's own
    // members.
    EXPECT_EQ(read.enriched.alert, expected.enriched.alert);
    EXPECT_EQ(read.enriched, expected.enriched);
    EXPECT_EQ(read, expected);
}

// The same for the other kinds of details, each key with a value of its own.
TEST(EvaluatedAlertReader, ReadsEachDetailsKeyIntoItsOwnMember) {
    struct Case {
        std::string_view details;
        AlertDetails expected;
    };
    // The whole part of each number marks the kind, from 5 for lod_break to 10 for micro_squeeze,
    // and the letters in the strings run on from case to case, so a misplaced value can be traced
    // to its key. Squeeze and MicroSqueeze take a second pair of braces because their fields are
    // initialised through an inner aggregate.
    const Case cases[] = {
        {R"({"type":"lod_break","previous_lod":5.01,"percent_below_lod":5.02,"break_count":5003,)"
         R"("bar_timestamp":"2025-03-14T14:31:00Z","first_break_ts":"2025-03-14T14:29:00Z"})",
         LodBreak{.previous_lod = 5.01,
                  .percent_below_lod = 5.02,
                  .break_count = 5003,
                  .bar_timestamp = utc("2025-03-14T14:31:00Z"),
                  .first_break_ts = utc("2025-03-14T14:29:00Z")}},
        {R"({"type":"volume_acceleration","acceleration_ratio":6.01,"early_volume_avg":6002,)"
         R"("recent_volume_avg":6003,"recent_volume_total":6004,"window_seconds":6005,)"
         R"("price_change_pct":6.06,"bar_timestamp":"2025-03-14T14:30:00Z"})",
         VolumeAcceleration{.acceleration_ratio = 6.01,
                            .early_volume_avg = 6002,
                            .recent_volume_avg = 6003,
                            .recent_volume_total = 6004,
                            .window_seconds = 6005,
                            .price_change_pct = 6.06,
                            .bar_timestamp = utc("2025-03-14T14:30:00Z")}},
        {R"({"type":"top_reversal","tier":"tier-a","gain_from_recent_low_pct":7.01,"hod":7.02,)"
         R"("hod_breaks":7003,"signals":["signal-b"],"rsi":7.04,"message":"message-c"})",
         TopReversal{.tier = "tier-a",
                     .gain_from_recent_low_pct = 7.01,
                     .hod = 7.02,
                     .hod_breaks = 7003,
                     .signals = {"signal-b"},
                     .rsi = 7.04,
                     .message = "message-c"}},
        {R"({"type":"bottom_reversal","tier":"tier-d","decline_from_recent_high_pct":8.01,)"
         R"("lod":8.02,"lod_breaks":8003,"signals":["signal-e"],"rsi":8.04,"message":"message-f"})",
         BottomReversal{.tier = "tier-d",
                        .decline_from_recent_high_pct = 8.01,
                        .lod = 8.02,
                        .lod_breaks = 8003,
                        .signals = {"signal-e"},
                        .rsi = 8.04,
                        .message = "message-f"}},
        {R"({"type":"squeeze","apex_bars":9001,"apex_price":9.02,"high_slope":9.03,)"
         R"("low_slope":9.04,"spread_pct":9.05,"vwap":9.06,"apex_vs_vwap_pct":9.07,)"
         R"("candles_analyzed":9008,"shape":"shape-g","message":"message-h"})",
         Squeeze{{.apex_bars = 9001,
                  .apex_price = 9.02,
                  .high_slope = 9.03,
                  .low_slope = 9.04,
                  .spread_pct = 9.05,
                  .vwap = 9.06,
                  .apex_vs_vwap_pct = 9.07,
                  .candles_analyzed = 9008,
                  .shape = "shape-g",
                  .message = "message-h"}}},
        {R"({"type":"micro_squeeze","apex_bars":10001,"apex_price":10.02,"high_slope":10.03,)"
         R"("low_slope":10.04,"spread_pct":10.05,"vwap":10.06,"apex_vs_vwap_pct":10.07,)"
         R"("candles_analyzed":10008,"shape":"shape-i","message":"message-j"})",
         MicroSqueeze{{.apex_bars = 10001,
                       .apex_price = 10.02,
                       .high_slope = 10.03,
                       .low_slope = 10.04,
                       .spread_pct = 10.05,
                       .vwap = 10.06,
                       .apex_vs_vwap_pct = 10.07,
                       .candles_analyzed = 10008,
                       .shape = "shape-i",
                       .message = "message-j"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details);
        // The builder's own details are dropped first, so that the raw object of the case is the
        // only value under that key. The alert_type stays hod_break throughout.
        auto a = read_ok(AlertJson().no_details().set("details", c.details).str());
        // Variant equality compares the alternative as well as its members, so a wrong kind fails
        // even if its fields look alike.
        EXPECT_EQ(a.enriched.alert.details, c.expected);
    }
}

// Leniency ends at the kind of a value: an integer may fill a floating-point member, null may
// stand for an absent optional, and signed counts may be negative because the reader checks range,
// not meaning.
TEST(EvaluatedAlertReader, AcceptsTheLenientFormsOfItsKinds) {
    auto a = read_ok(AlertJson()
                         .set("price", "12")
                         .set("volume", "-5")
                         .set("timestamp", R"("2025-03-14 16:32:07+02:00")")
                         .set("has_breaking_news", "null")
                         .set("news_sentiment", "1")
                         .set("total_points", "-3")
                         .set("evaluation_latency_us", "18446744073709551615")
                         .str());
    EXPECT_EQ(a.enriched.alert.price, 12.0);
    EXPECT_EQ(a.enriched.alert.volume, -5);
    // The input has a space in place of the T and an offset of +02:00: 16:32:07 less two hours is
    // 14:32:07 UTC.
    EXPECT_EQ(a.enriched.alert.timestamp, utc("2025-03-14T14:32:07Z"));
    EXPECT_EQ(a.enriched.has_breaking_news, std::nullopt);
    EXPECT_EQ(a.enriched.news_sentiment, 1.0f);
    EXPECT_EQ(a.total_points, -3);
    // The largest unsigned 64-bit value, which would not survive a detour through a signed integer
    // or a double.
    EXPECT_EQ(a.evaluation_latency_us, 18446744073709551615u);
}

// Covers an unknown object, an unknown key inside details, and a key that differs from a known one
// only in case. If "Symbol" were matched to symbol, the document would be refused, either as a
// duplicate or because 17 is not a string.
TEST(EvaluatedAlertReader, IgnoresUnknownKeysAtEveryLevel) {
    auto plain = read_ok(AlertJson().str());
    auto extra = read_ok(AlertJson()
                             .set("scanner_version", R"({"major":3,"tags":[1,"x",null]})")
                             .set("Symbol", "17")
                             .detail("vendor_note", "[true]")
                             .str());
    EXPECT_EQ(extra.enriched.alert.symbol, plain.enriched.alert.symbol);
    EXPECT_EQ(extra.enriched.alert.details, plain.enriched.alert.details);
}

// Integers beyond 64 bits: ignored under keys no record names, read as the nearest double by a
// number field, refused as out of range by an integer field.
TEST(EvaluatedAlertReader, ReadsIntegersBeyond64BitsAsTheirKeysAllow) {
    // Passed on without JSON quotes, so the document holds a 30-digit integer and not a string.
    constexpr auto WIDE = "123456789012345678901234567890";
    auto plain = read_ok(AlertJson().str());
    // The wide integers also sit inside an array within an ignored object, so they must be
    // tolerated at depth and not just directly under a key.
    auto extra =
        read_ok(AlertJson()
                    .set("scanner_sequence", WIDE)
                    .set("scanner_stats", R"({"n":[-99999999999999999999,18446744073709551616]})")
                    .detail("vendor_counter", "18446744073709551616")
                    .str());
    EXPECT_EQ(extra.enriched.alert.details, plain.enriched.alert.details);
    EXPECT_EQ(extra.enriched.alert.volume, plain.enriched.alert.volume);

    // This is 2 to the power 64, one more than the unsigned maximum. A double holds it exactly, so
    // comparing for equality is sound.
    EXPECT_EQ(read_ok(AlertJson().set("price", "18446744073709551616").str()).enriched.alert.price,
              18446744073709551616.0);

    // The volume rows lie just outside a 64-bit range: one above the unsigned maximum and one
    // below the signed minimum. The break_count row has a second wide integer under an unknown
    // key, which must not disturb the error for the known one. For symbol the complaint is about
    // type, not value, because no integer of any size would fit a string.
    const std::pair<AlertJson, std::string_view> refused[] = {
        {AlertJson().set("volume", "18446744073709551616"),
         "invalid value: integer `18446744073709551616`, expected i64 for `volume`"},
        {AlertJson().set("volume", "-9223372036854775809"),
         "invalid value: integer `-9223372036854775809`, expected i64 for `volume`"},
        {AlertJson().set("evaluation_latency_us", WIDE),
         "invalid value: integer `123456789012345678901234567890`, expected u64 for "
         "`evaluation_latency_us`"},
        {AlertJson().detail("break_count", WIDE).set("scanner_sequence", WIDE),
         "invalid value: integer `123456789012345678901234567890`, expected u32 for "
         "`break_count` in `details`"},
        {AlertJson().set("symbol", WIDE),
         "invalid type: integer `123456789012345678901234567890`, expected a string for `symbol`"},
    };
    for (const auto& [doc, message] : refused) {
        const std::string json = doc.str();
        SCOPED_TRACE(json);
        auto r = EvaluatedAlert::from_json_bytes(json);
        // An accepted document ends the whole test, since there would be no error to read on the
        // next line.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, message);
    }
}

// The baseline's alert_type remains hod_break while details() swaps in the keys of a squeeze. The
// tag comes last on purpose: the reader has to find it wherever it stands before it can tell which
// fields to expect.
TEST(EvaluatedAlertReader, ReadsTheDetailsTagIndependentlyOfTheAlertType) {
    auto a = read_ok(AlertJson()
                         .details({{"apex_bars", "3"},
                                   {"apex_price", "5.1"},
                                   {"high_slope", "-0.2"},
                                   {"low_slope", "0.1"},
                                   {"spread_pct", "1.5"},
                                   {"vwap", "4.9"},
                                   {"apex_vs_vwap_pct", "4.1"},
                                   {"candles_analyzed", "40"},
                                   {"shape", R"("wedge")"},
                                   {"message", R"("tight")"},
                                   {"type", R"("squeeze")"}})
                         .str());
    EXPECT_EQ(a.enriched.alert.alert_type, AlertType::HodBreak);
    ASSERT_TRUE(std::holds_alternative<Squeeze>(a.enriched.alert.details));
    const auto& s = std::get<Squeeze>(a.enriched.alert.details);
    EXPECT_EQ(s.apex_bars, 3u);
    EXPECT_EQ(s.candles_analyzed, 40u);
    EXPECT_EQ(s.shape, "wedge");
}

// Each variant with its required keys only: the tag picks the alternative.
TEST(EvaluatedAlertReader, ReadsEachDetailsVariant) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Shared by squeeze and micro_squeeze and therefore without a tag. The same ten keys must give
    // index 5 or 6 depending on the tag alone.
    const Pairs squeeze = {{"apex_bars", "3"},        {"apex_price", "5"},
                           {"high_slope", "0"},       {"low_slope", "0"},
                           {"spread_pct", "1"},       {"vwap", "5"},
                           {"apex_vs_vwap_pct", "0"}, {"candles_analyzed", "9"},
                           {"shape", R"("w")"},       {"message", R"("m")"}};
    // The index is the position of the alternative in AlertDetails, so reordering that variant
    // means renumbering the cases.
    struct Case {
        std::string tag;
        Pairs keys;
        std::size_t index;
    };
    // The two reversal cases also cover both ways to have no rsi: top_reversal leaves the key out
    // and bottom_reversal sets it to null. Their signals show that an empty array is as good as a
    // filled one.
    const std::vector<Case> cases = {
        {"hod_break", {{"previous_hod", "1"}, {"percent_above_hod", "2"}, {"break_count", "0"}}, 0},
        {"lod_break", {{"previous_lod", "1"}, {"percent_below_lod", "2"}, {"break_count", "0"}}, 1},
        {"volume_acceleration",
         {{"acceleration_ratio", "2"},
          {"early_volume_avg", "1"},
          {"recent_volume_avg", "2"},
          {"recent_volume_total", "3"},
          {"window_seconds", "60"}},
         2},
        {"top_reversal",
         {{"tier", R"("x")"},
          {"gain_from_recent_low_pct", "1"},
          {"hod", "2"},
          {"hod_breaks", "3"},
          {"signals", "[]"},
          {"message", R"("m")"}},
         3},
        {"bottom_reversal",
         {{"tier", R"("x")"},
          {"decline_from_recent_high_pct", "1"},
          {"lod", "2"},
          {"lod_breaks", "3"},
          {"signals", R"(["a","b"])"},
          {"rsi", "null"},
          {"message", R"("m")"}},
         4},
        {"squeeze", squeeze, 5},
        {"micro_squeeze", squeeze, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        Pairs keys = c.keys;
        // The tag is added to a copy of the keys and wrapped in quotes, because the builder
        // expects raw JSON.
        keys.emplace_back("type", "\"" + c.tag + "\"");
        auto a = read_ok(AlertJson().details(keys).str());
        EXPECT_EQ(a.enriched.alert.details.index(), c.index);
    }
}

// One refused document. The name becomes part of a gtest test name, so it must be unique and use
// only letters, digits and underscores. The message is a fragment to be found in the error, not
// necessarily all of it. Both views must point at text that outlives the table, as string literals
// do; json is built at run time and so is owned.
struct RefusalCase {
    std::string_view name;
    std::string json;
    std::string_view message;
};

// Duplicates at the top level come from append(), which adds a second occurrence where set() would
// replace the first. Inside details they are slipped in through a raw value: giving break_count
// the text 1,"type":"hod_break" renders a second type key after it. Rows with several faults fix
// the order of reporting: with a wrong symbol and no recommendation or reasoning, the message
// names recommendation, because the evaluation's keys are checked before the alert's and in
// declaration order.
std::vector<RefusalCase> refusal_cases() {
    using J = AlertJson;
    // Nearly all keys of the variant are absent, so the message shows which one is reported first:
    // apex_price, the next after apex_bars.
    std::string squeeze_details_missing =
        J().details({{"type", R"("micro_squeeze")"}, {"apex_bars", "1"}}).str();
    // Range rows use the first value outside the type, such as 4294967296 for u32, whose maximum
    // is 4294967295. A number written with a fraction or exponent is refused by an integer field
    // even if it is whole, and 1e6 is shown as 1000000.0. HodBreaksNegative lacks most required
    // keys, yet the bad value is reported before the missing ones. The two rows with an offsetless
    // timestamp each check another part of one message. SecondValue leaves out the column number,
    // which depends on the length of the baseline.
    return {
        // integer kinds
        {"VolumeWithFraction", J().set("volume", "1500000.0").str(),
         "invalid type: floating point `1500000.0`, expected i64 for `volume`"},
        {"VolumeWithExponent", J().set("volume", "1e6").str(),
         "invalid type: floating point `1000000.0`, expected i64 for `volume`"},
        {"VolumeAboveInt64", J().set("volume", "9223372036854775808").str(),
         "invalid value: integer `9223372036854775808`, expected i64 for `volume`"},
        {"BreakCountNegative", J().detail("break_count", "-1").str(),
         "invalid value: integer `-1`, expected u32 for `break_count` in `details`"},
        {"BreakCountAboveUint32", J().detail("break_count", "4294967296").str(),
         "invalid value: integer `4294967296`, expected u32 for `break_count` in `details`"},
        {"HodBreaksNegative",
         J().details({{"type", R"("top_reversal")"}, {"hod_breaks", "-1"}}).str(),
         "invalid value: integer `-1`, expected usize for `hod_breaks` in `details`"},
        {"TotalPointsAboveInt32", J().set("total_points", "2147483648").str(),
         "invalid value: integer `2147483648`, expected i32 for `total_points`"},
        {"LatencyNegative", J().set("evaluation_latency_us", "-1").str(),
         "invalid value: integer `-1`, expected u64 for `evaluation_latency_us`"},
        {"SampleSizeFraction", J().set("sample_size", "1.5").str(),
         "invalid type: floating point `1.5`, expected i32 for `sample_size`"},
        // null and wrong kinds
        {"TotalPointsNull", J().set("total_points", "null").str(),
         "invalid type: null, expected i32 for `total_points`"},
        {"SymbolNull", J().set("symbol", "null").str(),
         "invalid type: null, expected a string for `symbol`"},
        {"PriceString", J().set("price", R"("4.87")").str(),
         "invalid type: string \"4.87\", expected f64 for `price`"},
        {"BreakingNewsString", J().set("has_breaking_news", R"("true")").str(),
         "invalid type: string \"true\", expected a boolean for `has_breaking_news`"},
        {"ReasoningItemNotString", J().set("reasoning", R"(["a", 1])").str(),
         "invalid type: integer `1`, expected a string for `reasoning[1]`"},
        {"ReasoningObject", J().set("reasoning", "{}").str(),
         "invalid type: map, expected a sequence for `reasoning`"},
        {"DetailsArray", J().no_details().set("details", "[]").str(),
         "invalid type: sequence, expected an object for `details`"},
        // timestamps
        {"TimestampWithoutOffset", J().set("timestamp", R"("2025-03-14T14:32:07")").str(),
         "missing UTC offset"},
        {"TimestampNamesItsKey", J().set("timestamp", R"("2025-03-14T14:32:07")").str(),
         "for `timestamp`"},
        {"BadFirstBreak", J().detail("first_break_ts", R"("yesterday")").str(),
         "invalid timestamp \"yesterday\": expected a date YYYY-MM-DD for `first_break_ts` in "
         "`details`"},
        // enumerations
        {"TierLowerCase", J().set("quality_tier", R"("a")").str(),
         "unknown variant `a`, expected one of `A`, `B`, `C` for `quality_tier`"},
        {"RecommendationLowerCase", J().set("recommendation", R"("take")").str(),
         "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
        {"SessionCapitalised", J().set("session", R"("Premarket")").str(),
         "unknown variant `Premarket`, expected one of `premarket`, `regular`, `afterhours`, "
         "`unknown` for `session`"},
        {"AlertTypeNumber", J().set("alert_type", "0").str(),
         "invalid type: integer `0`, expected a variant name for `alert_type`"},
        // details tag
        {"DetailsWithoutTag", J().remove_detail("type").str(), "missing field `type` in `details`"},
        {"DetailsUnknownTag", J().detail("type", R"("sideways")").str(),
         "unknown variant `sideways`, expected one of `hod_break`, `lod_break`, "
         "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze` "
         "for `type` in `details`"},
        {"DetailsMissingVariantKey", J().remove_detail("percent_above_hod").str(),
         "missing field `percent_above_hod` in `details`"},
        {"SqueezeFirstMissingInDeclarationOrder", squeeze_details_missing,
         "missing field `apex_price` in `details`"},
        // duplicates, at each level
        {"DuplicateEvaluationKey", J().append("confidence_score", "1").str(),
         "duplicate field `confidence_score`"},
        {"DuplicateEnrichmentKey", J().append("quality_tier", R"("B")").str(),
         "duplicate field `quality_tier`"},
        {"DuplicateAlertKey", J().append("symbol", R"("ABCD")").str(), "duplicate field `symbol`"},
        {"DuplicateTag", J().detail("break_count", R"(1,"type":"hod_break")").str(),
         "duplicate field `type` in `details`"},
        {"DuplicateDetailsKey", J().detail("percent_above_hod", R"(1,"break_count":2)").str(),
         "duplicate field `break_count` in `details`"},
        // which problem comes first: the evaluation, then the enrichment, then the alert
        {"MissingEvaluationBeforeBadSymbol",
         J().set("symbol", "5").remove("reasoning").remove("recommendation").str(),
         "missing field `recommendation`"},
        {"MissingTierBeforeMissingSymbol", J().remove("symbol").remove("quality_tier").str(),
         "missing field `quality_tier`"},
        {"AlertKeysInDeclarationOrder", J().remove("session").remove("timestamp").str(),
         "missing field `timestamp`"},
        // the document as a whole
        {"TopLevelArray", "[" + J().str() + "]",
         "invalid type: sequence, expected an evaluated alert object"},
        {"SecondValue", J().str() + " {}", "trailing characters at line 1 column"},
        {"SyntaxErrorPosition", "{\n  \"symbol\": \"ABCD\",\n  \"price\": }",
         "expected value at line 3 column 12"},
        {"Empty", "", "EOF while parsing a value at line 1 column 1"},
    };
}

// Needs no state of its own; it ties the row type to TEST_P, where GetParam() returns the current
// row.
class EvaluatedAlertRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(EvaluatedAlertRefusals, NameWhatIsWrong) {
    auto r = EvaluatedAlert::from_json_bytes(GetParam().json);
    ASSERT_FALSE(r) << GetParam().json;
    EXPECT_THAT(r.error().message, HasSubstr(GetParam().message)) << GetParam().json;
}

// The last argument names each instance after its row instead of its index, so a failure reads as
// NameWhatIsWrong/VolumeNull would, with the row's own name at the end.
INSTANTIATE_TEST_SUITE_P(EvaluatedAlertReader,
                         EvaluatedAlertRefusals,
                         testing::ValuesIn(refusal_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Every required key, removed alone, is named.
TEST(EvaluatedAlertReader, NamesEachMissingRequiredKey) {
    // A new required key belongs in this list. Absent from it are total_points, which falls back
    // to 0, and details, which the builder removes by a call of its own and which is checked after
    // the loop.
    for (std::string_view key : {"recommendation", "confidence_score", "reasoning",
                                 "evaluation_latency_us", "quality_tier", "symbol", "timestamp",
                                 "alert_type", "price", "volume", "volume_ratio", "session"}) {
        SCOPED_TRACE(key);
        // The text is a temporary that is gone after this statement, so the error read below has
        // to own its message.
        auto r = EvaluatedAlert::from_json_bytes(AlertJson().remove(key).str());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "missing field `" + std::string(key) + "`");
    }
    auto r = EvaluatedAlert::from_json_bytes(AlertJson().no_details().str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing field `details`");
}

} // namespace
} // namespace larkspire::types
