// Breaking-news context for a symbol, as the WebSocket server sends it.
#pragma once

#include <larkspire/types/read_error.hpp>
#include <larkspire/types/time.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::types {

struct NewsContextArticle {
    std::string provider;
    std::string article_id;
    std::string headline;
    UtcTime article_time{};
    std::vector<std::string> matched_keywords;
    friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;
};

struct NewsContext {
    std::string symbol;
    UtcTime timestamp{};
    bool has_breaking_news = false;
    std::vector<NewsContextArticle> articles;
    std::uint32_t lookback_minutes = 0;
    std::vector<std::string> keywords;
    std::optional<float> news_sentiment;
    friend bool operator==(const NewsContext&, const NewsContext&) = default;

    // Reads a news context from the text of one JSON object, with the same rules and messages
    // as the alert reader; an error in any article refuses the whole context.
    [[nodiscard]] static ReadResult<NewsContext> from_json(std::string_view json);
};

} // namespace larkspire::types
