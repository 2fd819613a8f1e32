#include <larkspire/types/detail/json_read.hpp>
#include <larkspire/types/news.hpp>

#include <fmt/format.h>

namespace larkspire::types {

namespace detail {
namespace {

using simdjson::dom::element;

constexpr KeySet ARTICLE_KEYS{std::array<std::string_view, 5>{"provider", "article_id", "headline",
                                                              "article_time", "matched_keywords"}};
constexpr KeySet CONTEXT_KEYS{
    std::array<std::string_view, 7>{"symbol", "timestamp", "has_breaking_news", "articles",
                                    "lookback_minutes", "keywords", "news_sentiment"}};
static_assert(ARTICLE_KEYS.perfect() && CONTEXT_KEYS.perfect());

ReadResult<NewsContextArticle> read_article(element value) {
    simdjson::dom::object o;
    if (value.get_object().get(o))
        return invalid_type(value, "an object", "article");
    return read_record<NewsContextArticle>(
        o, ARTICLE_KEYS, bits(0, 1, 2, 3, 4),
        [](NewsContextArticle& a, int i, std::string_view k, element v) -> Status {
            switch (i) {
            case 0:
                return read_string(v, k, a.provider);
            case 1:
                return read_string(v, k, a.article_id);
            case 2:
                return read_string(v, k, a.headline);
            case 3:
                return read_timestamp(v, k, a.article_time);
            default:
                return read_strings(v, k, a.matched_keywords);
            }
        });
}

Status read_articles(element value, std::string_view key, std::vector<NewsContextArticle>& out) {
    simdjson::dom::array array;
    if (value.get_array().get(array))
        return invalid_type(value, "a sequence", key);
    std::vector<NewsContextArticle> articles;
    articles.reserve(array.size());
    std::size_t index = 0;
    for (element item : array) {
        auto article = read_article(item);
        if (!article)
            return nested(article.error(), fmt::format("{}[{}]", key, index));
        articles.push_back(std::move(*article));
        ++index;
    }
    out = std::move(articles);
    return {};
}

} // namespace

ReadResult<NewsContext> read_news_context(element value) {
    simdjson::dom::object o;
    if (value.get_object().get(o))
        return ReadError{
            fmt::format("invalid type: {}, expected a news context object", describe(value))};
    return read_record<NewsContext>(
        o, CONTEXT_KEYS, bits(0, 1, 2, 3, 4, 5),
        [](NewsContext& c, int i, std::string_view k, element v) -> Status {
            switch (i) {
            case 0:
                return read_string(v, k, c.symbol);
            case 1:
                return read_timestamp(v, k, c.timestamp);
            case 2:
                return read_bool(v, k, c.has_breaking_news);
            case 3:
                return read_articles(v, k, c.articles);
            case 4:
                return read_u32(v, k, c.lookback_minutes);
            case 5:
                return read_strings(v, k, c.keywords);
            default:
                return read_optional(v, k, c.news_sentiment, read_f32);
            }
        });
}

} // namespace detail

ReadResult<NewsContext> NewsContext::from_json(std::string_view json) {
    auto root = detail::parse_json(detail::thread_parser(), json);
    if (!root)
        return root.error();
    return detail::read_news_context(*root);
}

} // namespace larkspire::types
