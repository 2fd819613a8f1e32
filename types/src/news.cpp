/*
 * Turns JSON text into a NewsContext by way of two tables that pair each key with a member and the
 * reader that fills it. from_json parses the text and passes the root to read_news_context, which
 * runs read_record over the outer table; its "articles" entry leads to read_articles, which does
 * the same for each element with the inner table. Failures travel back as return values.
 */
#include <larkspire/types/detail/json_read.hpp>
#include <larkspire/types/news.hpp>

#include <fmt/format.h>

namespace larkspire::types {

namespace detail {
namespace {

using Article = NewsContextArticle;
constexpr Fields ARTICLE_FIELDS{std::array{
    Field{"provider", REQUIRED, into<&Article::provider, read_string>},
    Field{"article_id", REQUIRED, into<&Article::article_id, read_string>},
    Field{"headline", REQUIRED, into<&Article::headline, read_string>},
    Field{"article_time", REQUIRED, into<&Article::article_time, read_timestamp>},
    Field{"matched_keywords", REQUIRED, into<&Article::matched_keywords, read_strings>},
}};

ReadResult<NewsContextArticle> read_article(const Value& value) {
    if (!value.json().is_object())
        return invalid_type(value, "an object", "article");
    return read_record(value, ARTICLE_FIELDS);
}

Status
read_articles(const Value& value, std::string_view key, std::vector<NewsContextArticle>& out) {
    simdjson::dom::array array;
    // get yields an error code, so a true condition means the value is not an array.
    if (value.json().get_array().get(array))
        return invalid_type(value, "a sequence", key);
    // Filled apart from out, which is assigned only once every element has been read; a bad
    // article leaves out as it was.
    std::vector<NewsContextArticle> articles;
    articles.reserve(array.size());
    std::size_t index = 0;
    for (simdjson::dom::element item : array) {
        auto article = read_article(value.at(item));
        // Adds the position to the error, counted from 0: a fault in the third article is reported
        // under `articles[2]`.
        if (!article)
            return nested(article.error(), fmt::format("{}[{}]", key, index));
        articles.push_back(std::move(*article));
        ++index;
    }
    out = std::move(articles);
    return {};
}

constexpr Fields CONTEXT_FIELDS{std::array{
    Field{"symbol", REQUIRED, into<&NewsContext::symbol, read_string>},
    Field{"timestamp", REQUIRED, into<&NewsContext::timestamp, read_timestamp>},
    Field{"has_breaking_news", REQUIRED, into<&NewsContext::has_breaking_news, read_bool>},
    Field{"articles", REQUIRED, into<&NewsContext::articles, read_articles>},
    Field{"lookback_minutes", REQUIRED, into<&NewsContext::lookback_minutes, read_u32>},
    Field{"keywords", REQUIRED, into<&NewsContext::keywords, read_strings>},
    Field{"news_sentiment", DEFAULTED, into<&NewsContext::news_sentiment, read_f32>},
}};
// Checked while compiling, so a change to the keys of either table that breaks this property stops
// the build.
static_assert(ARTICLE_FIELDS.keys().perfect() && CONTEXT_FIELDS.keys().perfect());

} // namespace

ReadResult<NewsContext> read_news_context(const Value& value) {
    if (!value.json().is_object())
        return ReadError{
            fmt::format("invalid type: {}, expected a news context object", describe(value))};
    return read_record(value, CONTEXT_FIELDS);
}

} // namespace detail

ReadResult<NewsContext> NewsContext::from_json(std::string_view json) {
    auto document = detail::parse_json(detail::thread_parser(), json);
    if (!document)
        return document.error();
    return detail::read_news_context(document->root());
}

} // namespace larkspire::types
