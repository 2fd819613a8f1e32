/*
 * Feeds JSON text to NewsContext::from_json and checks both outcomes: a filled context, or an
 * error that says what was wrong and where. Many inputs come from context(), which builds a small
 * valid document with three places to vary, so a test states just what it changes. Tests that must
 * drop or retype one of the keys it always writes spell out the document themselves.
 */
#include <larkspire/types/news.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace larkspire::types {
namespace {

using testing::HasSubstr;

constexpr std::string_view ARTICLE =
    R"({"provider":"wire","article_id":"a-1","headline":"Nod for trial",)"
    R"("article_time":"2025-03-14T15:25:31+01:00","matched_keywords":["fda"]})";

// All three arguments are pasted in as raw JSON. `extra` lands just before the closing brace, so
// it must start with a comma, and repeating a key already written here produces a duplicate.
std::string context(std::string_view articles = "[]",
                    std::string_view extra = "",
                    std::string_view lookback = "30") {
    return std::string(R"({"symbol":"ABCD","timestamp":"2025-03-14T14:32:07Z",)") +
           R"("has_breaking_news":false,"articles":)" + std::string(articles) +
           R"(,"lookback_minutes":)" + std::string(lookback) + R"(,"keywords":[])" +
           std::string(extra) + "}";
}

TEST(NewsContextReader, ReadsAnEmptyContext) {
    auto r = NewsContext::from_json(context());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->symbol, "ABCD");
    EXPECT_FALSE(r->has_breaking_news);
    EXPECT_TRUE(r->articles.empty());
    EXPECT_TRUE(r->keywords.empty());
    EXPECT_EQ(r->lookback_minutes, 30u);
    // The base document has no `news_sentiment` key; leaving it out is allowed, and reads the same
    // as an explicit null.
    EXPECT_EQ(r->news_sentiment, std::nullopt);
}

TEST(NewsContextReader, ReadsArticlesInOrderIgnoringUnknownKeys) {
    std::string second = R"({"provider":"p2","extra":{"x":1},"article_id":"b","headline":"h2",)"
                         R"("article_time":"2025-03-14T14:00:00Z","matched_keywords":[]})";
    // Unknown keys appear at both levels: `extra` inside the second article, whose nested object
    // must be skipped whole, and `v` in the context itself.
    auto r = NewsContext::from_json(
        context("[" + std::string(ARTICLE) + "," + second + "]", R"(,"news_sentiment":1,"v":2)"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->articles.size(), 2u);
    const auto& a = r->articles[0];
    EXPECT_EQ(a.provider, "wire");
    EXPECT_EQ(a.article_id, "a-1");
    EXPECT_EQ(a.headline, "Nod for trial");
    // ARTICLE writes 15:25:31+01:00, which is the same instant as 14:25:31Z.
    EXPECT_EQ(a.article_time, parse_rfc3339("2025-03-14T14:25:31Z").value());
    EXPECT_EQ(a.matched_keywords, std::vector<std::string>{"fda"});
    EXPECT_EQ(r->articles[1].provider, "p2");
    // The JSON holds the integer 1: a float member accepts it, whereas the integer
    // `lookback_minutes` refuses 30.0.
    EXPECT_EQ(r->news_sentiment, 1.0f);
}

// Every key with a value no other key of its kind has: a key read into another member shows as
// a difference.
TEST(NewsContextReader, ReadsEachKeyIntoItsOwnMember) {
    auto r = NewsContext::from_json(
        R"({"symbol":"symbol-a","timestamp":"2025-03-14T14:32:07Z","has_breaking_news":true,)"
        R"("articles":[{"provider":"provider-b","article_id":"id-c","headline":"headline-d",)"
        R"("article_time":"2025-03-14T14:25:31Z","matched_keywords":["matched-e"]}],)"
        R"("lookback_minutes":45,"keywords":["keyword-f"],"news_sentiment":0.25})");
    ASSERT_TRUE(r) << r.error().message;
    // C++20 requires designated initialisers in declaration order, so this list must be kept in
    // step if the members are reordered.
    const NewsContext expected{
        .symbol = "symbol-a",
        .timestamp = parse_rfc3339("2025-03-14T14:32:07Z").value(),
        .has_breaking_news = true,
        .articles = {{.provider = "provider-b",
                      .article_id = "id-c",
                      .headline = "headline-d",
                      .article_time = parse_rfc3339("2025-03-14T14:25:31Z").value(),
                      .matched_keywords = {"matched-e"}}},
        .lookback_minutes = 45,
        .keywords = {"keyword-f"},
        .news_sentiment = 0.25f,
    };
    EXPECT_EQ(*r, expected);
}

TEST(NewsContextReader, ReadsNullSentimentAsNone) {
    auto r = NewsContext::from_json(context("[]", R"(,"news_sentiment":null)"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->news_sentiment, std::nullopt);
}

TEST(NewsContextReader, RefusesTheWholeContextNamingTheProblem) {
    // Placed after a valid article, so the expected index `articles[1]` shows that counting starts
    // at 0 and that one bad article refuses the whole context.
    std::string no_id =
        R"({"provider":"wire","headline":"h","article_time":"2025-03-14T14:00:00Z",)"
        R"("matched_keywords":[]})";
    struct Case {
        std::string json;
        std::string_view message;
    };
    // Some rows hold several problems and fix which one is reported. A timestamp without offset is
    // reported although other required keys are absent, so values are checked before missing keys.
    // With several keys missing, `has_breaking_news` is the one named. A repeated key is refused
    // as a duplicate even when its second value is null, which would be the wrong type.
    const Case cases[] = {
        {context("[" + std::string(ARTICLE) + "," + no_id + "]"),
         "missing field `article_id` in `articles[1]`"},
        {context("[]", "", "4294967296"),
         "invalid value: integer `4294967296`, expected u32 for `lookback_minutes`"},
        {context("[]", "", "-1"),
         "invalid value: integer `-1`, expected u32 for `lookback_minutes`"},
        {context("[]", "", "30.0"),
         "invalid type: floating point `30.0`, expected u32 for `lookback_minutes`"},
        {context("[]", R"(,"symbol":"X")"), "duplicate field `symbol`"},
        {context("{}"), "invalid type: map, expected a sequence for `articles`"},
        {context("[3]"), "invalid type: integer `3`, expected an object for `article` in "
                         "`articles[0]`"},
        {context("[]", R"(,"news_sentiment":"high")"),
         "invalid type: string \"high\", expected f32 for `news_sentiment`"},
        {R"({"symbol":"A","timestamp":"2025-03-14T14:32:07Z","keywords":[]})",
         "missing field `has_breaking_news`"},
        {R"({"timestamp":"2025-03-14T14:32:07","symbol":"A"})",
         "missing UTC offset (Z, +hh:mm, -hh:mm or UTC) for `timestamp`"},
        {context("[]", R"(,"has_breaking_news":null)"), "duplicate field `has_breaking_news`"},
        {"[]", "invalid type: sequence, expected a news context object"},
        {context() + "x", "trailing characters at line 1 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = NewsContext::from_json(c.json);
        ASSERT_FALSE(r);
        // Only a fragment is compared: the row with trailing text leaves out the column, which
        // depends on the length of what context() builds.
        EXPECT_THAT(r.error().message, HasSubstr(c.message));
    }
}

TEST(NewsContextReader, RefusesNullForRequiredKeys) {
    // Written out in full because context() already sets `has_breaking_news`; a null added through
    // `extra` would be reported as a duplicate and never reach the type check.
    std::string json =
        R"({"symbol":"ABCD","timestamp":"2025-03-14T14:32:07Z",)"
        R"("has_breaking_news":null,"articles":[],"lookback_minutes":30,"keywords":[]})";
    auto r = NewsContext::from_json(json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: null, expected a boolean for `has_breaking_news`");
}

} // namespace
} // namespace larkspire::types
