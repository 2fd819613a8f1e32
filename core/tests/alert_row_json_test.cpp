/*
 * Checks how AlertRow::from_json turns JSON text into a row, and the message it gives for text it
 * refuses. row_json supplies a row with the required keys alone, and tests add keys to it or swap
 * one of its values; others parse a full literal, a sample file or a fragment that fails early.
 * Each test checks that the result is of the expected kind before reading the row or the error.
 * The tests share no state, so their order is free.
 */
#include <vantorel/core/alert_row.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <test_paths.hpp>

namespace vantorel::core {
namespace {

namespace lt = larkspire::types;
using testing::HasSubstr;

// The required keys of a row; `extra` is spliced in before the closing brace.
std::string row_json(std::string_view extra = "") {
    // `extra` has to bring its own leading comma, as in `,"break_count":-1`, because the text
    // before it ends with the reasoning array. It is not checked against the keys already there,
    // so naming one of them again yields a duplicate key, which one of the refusal cases relies
    // on.
    return std::string(R"({"timestamp":"2025-03-14T14:32:07Z","symbol":"ABCD",)"
                       R"("alert_type":"lod_break","alert_type_code":"L",)"
                       R"("alert_type_display":"LOD Break","price":5,"move_amount":-0.25,)"
                       R"("move_percent":-2.5,"volume":1500,"volume_display":"2K",)"
                       R"("volume_ratio":3.5,"tier":"B","tier_display":"B",)"
                       R"("details":"Lvl: $5.25","recommendation":"PASS",)"
                       R"("confidence_score":0.1,"reasoning":[])") +
           std::string(extra) + "}";
}

TEST(AlertRowFromJson, ReadsTheRequiredKeysWithDefaults) {
    // The unknown key holds an object with an array inside, so ignoring it means passing over a
    // whole nested value, not just a scalar.
    auto r = AlertRow::from_json(row_json(R"(,"unknown":{"x":[1]})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->symbol, "ABCD");
    EXPECT_EQ(r->alert_type, lt::AlertType::LodBreak);
    EXPECT_EQ(r->alert_type_code, 'L');
    // The row has `5` without a fraction: an integer is accepted for a floating-point member,
    // while the reverse, `1500.0` for volume, is refused further down.
    EXPECT_EQ(r->price, 5.0);
    EXPECT_EQ(r->volume, 1500);
    EXPECT_EQ(r->volume_display, "2K");
    EXPECT_EQ(r->tier, lt::QualityTier::B);
    EXPECT_EQ(r->recommendation, lt::TradeRecommendation::Pass);
    // An absent list or flag becomes empty or false, whereas the absent keys checked after them
    // come out as nullopt.
    EXPECT_TRUE(r->reversal_signals.empty());
    EXPECT_TRUE(r->breaking_news_keywords.empty());
    EXPECT_FALSE(r->has_breaking_news);
    EXPECT_EQ(r->bar_timestamp, std::nullopt);
    EXPECT_EQ(r->float_display, std::nullopt);
    EXPECT_EQ(r->break_count, std::nullopt);
    auto instant = lt::parse_rfc3339("2025-03-14T14:32:07Z").value();
    EXPECT_EQ(r->timestamp, lt::to_local(instant));
}

// Every key with a value no other key of its kind has: a key read into another member shows as
// a difference.
TEST(AlertRowFromJson, ReadsEachKeyIntoItsOwnMember) {
    constexpr std::string_view json = R"({
      "timestamp": "2025-03-14T14:32:07.25Z", "bar_timestamp": "2025-03-14T14:32:00Z",
      "symbol": "DSTN", "alert_type": "volume_acceleration", "alert_type_code": "μ",
      "alert_type_display": "display-a", "price": 1.01, "move_amount": 1.02,
      "move_percent": 1.03, "volume": 1004, "volume_display": "volume-b", "volume_ratio": 1.05,
      "tier": "B", "tier_display": "tier-c", "details": "details-d", "country": "country-e",
      "float_display": "float-f", "float_shares": 1006, "short_percent": 1.07,
      "reverse_split_date": "2024-11-04T00:00:00Z", "market_cap_display": "cap-g",
      "company_name": "name-h", "sector": "sector-i", "industry": "industry-j",
      "data_source": "source-k", "recommendation": "PASS", "confidence_score": 1.08,
      "historical_win_rate": 1.09, "sample_size": 1010, "reasoning": ["reason-l"],
      "reversal_signals": ["signal-m"], "breaking_news_keywords": ["keyword-n"],
      "has_breaking_news": true, "news_sentiment": 0.25, "latest_news_ts": "news-time-o",
      "news_headline": "headline-p", "subscription_type": "plan-q", "break_count": 1011,
      "acceleration_ratio": 1.12, "break_velocity": 1.13, "move_from_close": 1.14
    })";
    // The expected local times are computed rather than written out, so the test fixes no zone or
    // offset of its own.
    auto local = [](std::string_view text) {
        return lt::to_local(lt::parse_rfc3339(text).value());
    };
    // Designated initializers have to follow the order of declaration, so a member moved in
    // AlertRow must move here too. reverse_split_date is compared as the parsed instant, without
    // to_local, unlike the two timestamps.
    const AlertRow expected{
        .timestamp = local("2025-03-14T14:32:07.25Z"),
        .bar_timestamp = local("2025-03-14T14:32:00Z"),
        .symbol = "DSTN",
        .alert_type = lt::AlertType::VolumeAcceleration,
        .alert_type_code = U'μ',
        .alert_type_display = "display-a",
        .price = 1.01,
        .move_amount = 1.02,
        .move_percent = 1.03,
        .volume = 1004,
        .volume_display = "volume-b",
        .volume_ratio = 1.05,
        .tier = lt::QualityTier::B,
        .tier_display = "tier-c",
        .details = "details-d",
        .country = "country-e",
        .float_display = "float-f",
        .float_shares = 1006,
        .short_percent = 1.07,
        .reverse_split_date = lt::parse_rfc3339("2024-11-04T00:00:00Z").value(),
        .market_cap_display = "cap-g",
        .company_name = "name-h",
        .sector = "sector-i",
        .industry = "industry-j",
        .data_source = "source-k",
        .recommendation = lt::TradeRecommendation::Pass,
        .confidence_score = 1.08,
        .historical_win_rate = 1.09,
        .sample_size = 1010,
        .reasoning = {"reason-l"},
        .reversal_signals = {"signal-m"},
        .breaking_news_keywords = {"keyword-n"},
        .has_breaking_news = true,
        .news_sentiment = 0.25f,
        .latest_news_ts = "news-time-o",
        .news_headline = "headline-p",
        .subscription_type = "plan-q",
        .break_count = 1011,
        .acceleration_ratio = 1.12,
        .break_velocity = 1.13,
        .move_from_close = 1.14,
    };
    auto r = AlertRow::from_json(json);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, expected);
}

// One character is one Unicode scalar, whatever its UTF-8 length.
TEST(AlertRowFromJson, ReadsATypeCodeOfOneScalarOfAnyLength) {
    const std::pair<std::string_view, char32_t> cases[] = {
        {R"("M")", U'M'}, {R"("μ")", U'μ'},   {R"("\u00b5")", U'\u00b5'},
        {R"("→")", U'→'}, {R"("😀")", U'😀'}, {R"("\ud83d\ude00")", U'😀'}};
    for (const auto& [code, scalar] : cases) {
        SCOPED_TRACE(code);
        std::string json = row_json();
        // The 3 characters replaced are the letter with both its quotes, since each `code` brings
        // its own. Searching with the quotes finds alert_type_code and not "LOD Break", where no
        // quote follows the L.
        json.replace(json.find(R"("L")"), 3, code);
        auto r = AlertRow::from_json(json);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->alert_type_code, scalar);
    }
}

TEST(AlertRowFromJson, ReadsEveryKeyOfTheSampleRowAsSent) {
    // A file that cannot be opened puts no characters into `text`, so the parser would then get an
    // empty string instead of the sample.
    std::ifstream in(std::string(vantorel::test::samples_dir()) + "/alert_row.json");
    std::stringstream text;
    text << in.rdbuf();
    auto r = AlertRow::from_json(text.str());
    ASSERT_TRUE(r) << r.error().message;
    // Only the instant is compared, so the local form of the time plays no part here.
    EXPECT_EQ(r->bar_timestamp->instant, lt::parse_rfc3339("2025-03-14T14:32:00Z").value());
    EXPECT_EQ(r->reverse_split_date, lt::parse_rfc3339("2024-11-04T00:00:00Z").value());
    // Comparing with a plain value also demands that the key was read, since an empty optional
    // equals no value.
    EXPECT_EQ(r->float_display, "12.3M(15%)");
    EXPECT_EQ(r->market_cap_display, "$84M");
    EXPECT_EQ(r->float_shares, 12345678);
    EXPECT_EQ(r->sample_size, 212);
    EXPECT_EQ(r->breaking_news_keywords, (std::vector<std::string>{"fda", "approval"}));
    EXPECT_TRUE(r->has_breaking_news);
    // The literal needs its `f`: 0.82 has no exact binary form, so the float nearest to it differs
    // from the double 0.82.
    EXPECT_EQ(r->news_sentiment, 0.82f);
    // Texts are taken as they are, not recomputed.
    EXPECT_EQ(r->latest_news_ts, "2025-03-14T14:25:31+00:00");
    EXPECT_EQ(r->break_count, 4u);
    EXPECT_EQ(r->break_velocity, 1.0);
    EXPECT_EQ(r->move_from_close, 23.29);
}

TEST(AlertRowFromJson, RefusesTheRowNamingTheProblem) {
    struct Case {
        // Owned, because row_json returns a temporary that a view would outlive; the messages are
        // literals, so a view is enough for them.
        std::string json;
        std::string_view message;
    };
    // The cases also pin the order of the checks. A repeated key is refused before its value is
    // judged: the second alert_type_code is "HL", yet the message is about the duplicate. A bad
    // value is reported ahead of missing keys, so a fragment with one key is enough. Of several
    // missing keys one is named: `{}` gives timestamp, and with symbol and timestamp present it is
    // alert_type. 2147483648 is one past the largest i32, and `1500.0` is refused for volume
    // although its value is whole.
    const Case cases[] = {
        {row_json(R"(,"reversal_signals":null)"),
         "invalid type: null, expected a sequence for `reversal_signals`"},
        {row_json(R"(,"has_breaking_news":null)"),
         "invalid type: null, expected a boolean for `has_breaking_news`"},
        {row_json(R"(,"alert_type_code":"HL")"), "duplicate field `alert_type_code`"},
        {R"({"alert_type_code":"HL"})",
         "invalid value: string \"HL\", expected a single character for `alert_type_code`"},
        {R"({"alert_type_code":""})", "invalid value: string \"\", expected a single"},
        {R"({"alert_type_code":"μS"})",
         "invalid value: string \"μS\", expected a single character"},
        {R"({"alert_type_code":72})",
         "invalid type: integer `72`, expected a character for `alert_type_code`"},
        {R"({"tier":"a"})", "unknown variant `a`, expected one of `A`, `B`, `C` for `tier`"},
        {R"({"volume":1500.0})",
         "invalid type: floating point `1500.0`, expected i64 for `volume`"},
        {row_json(R"(,"sample_size":2147483648)"),
         "invalid value: integer `2147483648`, expected i32 for `sample_size`"},
        {row_json(R"(,"break_count":-1)"),
         "invalid value: integer `-1`, expected u32 for `break_count`"},
        {row_json(R"(,"bar_timestamp":"2025-03-14T14:32:00")"),
         "missing UTC offset (Z, +hh:mm, -hh:mm or UTC) for `bar_timestamp`"},
        {R"({"symbol":"A","timestamp":"2025-03-14T14:32:07Z"})", "missing field `alert_type`"},
        {R"({})", "missing field `timestamp`"},
        {"[]", "invalid type: sequence, expected an alert row object"},
        {row_json() + "]", "trailing characters at line 1 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = AlertRow::from_json(c.json);
        // A row that parses has no error to read, so the test stops here and leaves the later
        // cases unrun.
        ASSERT_FALSE(r);
        // A substring is enough, as some entries give only part of the message; the one for
        // trailing characters leaves out the column, which depends on the length of the row.
        EXPECT_THAT(r.error().message, HasSubstr(c.message));
    }
}

TEST(AlertRowFromJson, AcceptsNullForOptionalKeys) {
    // Null counts as absent for these keys, unlike reversal_signals and has_breaking_news, which
    // may be left out but are refused as null. float_shares, news_sentiment and latest_news_ts are
    // only required to parse; their values are not read back.
    auto r = AlertRow::from_json(row_json(
        R"(,"bar_timestamp":null,"country":null,"float_shares":null,"news_sentiment":null,)"
        R"("break_count":null,"latest_news_ts":null)"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->bar_timestamp, std::nullopt);
    EXPECT_EQ(r->country, std::nullopt);
    EXPECT_EQ(r->break_count, std::nullopt);
}

} // namespace
} // namespace vantorel::core
