#include "alert_row_json.hpp"

#include <larkspire/types/detail/json_read.hpp>

#include <fmt/format.h>

#include <optional>

namespace vantorel::core {

namespace lt = larkspire::types;
namespace ld = larkspire::types::detail;

namespace detail {
namespace {

using simdjson::dom::element;

// The row's fields in declaration order; the position is the case in read_row_field.
constexpr ld::KeySet ROW_KEYS{std::array<std::string_view, 41>{"timestamp",
                                                               "bar_timestamp",
                                                               "symbol",
                                                               "alert_type",
                                                               "alert_type_code",
                                                               "alert_type_display",
                                                               "price",
                                                               "move_amount",
                                                               "move_percent",
                                                               "volume",
                                                               "volume_display",
                                                               "volume_ratio",
                                                               "tier",
                                                               "tier_display",
                                                               "details",
                                                               "country",
                                                               "float_display",
                                                               "float_shares",
                                                               "short_percent",
                                                               "reverse_split_date",
                                                               "market_cap_display",
                                                               "company_name",
                                                               "sector",
                                                               "industry",
                                                               "data_source",
                                                               "recommendation",
                                                               "confidence_score",
                                                               "historical_win_rate",
                                                               "sample_size",
                                                               "reasoning",
                                                               "reversal_signals",
                                                               "breaking_news_keywords",
                                                               "has_breaking_news",
                                                               "news_sentiment",
                                                               "latest_news_ts",
                                                               "news_headline",
                                                               "subscription_type",
                                                               "break_count",
                                                               "acceleration_ratio",
                                                               "break_velocity",
                                                               "move_from_close"}};
static_assert(ROW_KEYS.perfect());
constexpr std::uint64_t ROW_REQUIRED =
    ld::bits(0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 25, 26, 29);

// A timestamp string, converted to the local time zone.
ld::Status read_local(element v, std::string_view key, lt::LocalTime& out) {
    lt::UtcTime instant{};
    if (ld::Status s = ld::read_timestamp(v, key, instant); !s)
        return s;
    out = lt::to_local(instant);
    return {};
}

// The Unicode scalar that the valid UTF-8 text `s` consists of, or nothing when it holds none or
// several.
std::optional<char32_t> single_scalar(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (s.size() != length)
        return std::nullopt;
    char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        scalar = (scalar << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return scalar;
}

// A string of exactly one character: one Unicode scalar ("H", or "μ" in two bytes).
ld::Status read_code(element v, std::string_view key, char32_t& out) {
    std::string_view s;
    if (v.get_string().get(s))
        return ld::invalid_type(v, "a character", key);
    const auto scalar = single_scalar(s);
    if (!scalar)
        return lt::ReadError{fmt::format("invalid value: {}, expected a single character for `{}`",
                                         ld::describe(v), key)};
    out = *scalar;
    return {};
}

ld::Status read_row_field(AlertRow& r, int i, std::string_view k, element v) {
    using ld::read_optional;
    switch (i) {
    case 0:
        return read_local(v, k, r.timestamp);
    case 1:
        return read_optional(v, k, r.bar_timestamp, read_local);
    case 2:
        return ld::read_string(v, k, r.symbol);
    case 3:
        return ld::read_enum(v, k, lt::ALERT_TYPE_NAMES, r.alert_type);
    case 4:
        return read_code(v, k, r.alert_type_code);
    case 5:
        return ld::read_string(v, k, r.alert_type_display);
    case 6:
        return ld::read_f64(v, k, r.price);
    case 7:
        return ld::read_f64(v, k, r.move_amount);
    case 8:
        return ld::read_f64(v, k, r.move_percent);
    case 9:
        return ld::read_i64(v, k, r.volume);
    case 10:
        return ld::read_string(v, k, r.volume_display);
    case 11:
        return ld::read_f64(v, k, r.volume_ratio);
    case 12:
        return ld::read_enum(v, k, lt::QUALITY_TIER_NAMES, r.tier);
    case 13:
        return ld::read_string(v, k, r.tier_display);
    case 14:
        return ld::read_string(v, k, r.details);
    case 15:
        return read_optional(v, k, r.country, ld::read_string);
    case 16:
        return read_optional(v, k, r.float_display, ld::read_string);
    case 17:
        return read_optional(v, k, r.float_shares, ld::read_i64);
    case 18:
        return read_optional(v, k, r.short_percent, ld::read_f64);
    case 19:
        return read_optional(v, k, r.reverse_split_date, ld::read_timestamp);
    case 20:
        return read_optional(v, k, r.market_cap_display, ld::read_string);
    case 21:
        return read_optional(v, k, r.company_name, ld::read_string);
    case 22:
        return read_optional(v, k, r.sector, ld::read_string);
    case 23:
        return read_optional(v, k, r.industry, ld::read_string);
    case 24:
        return read_optional(v, k, r.data_source, ld::read_string);
    case 25:
        return ld::read_enum(v, k, lt::TRADE_RECOMMENDATION_NAMES, r.recommendation);
    case 26:
        return ld::read_f64(v, k, r.confidence_score);
    case 27:
        return read_optional(v, k, r.historical_win_rate, ld::read_f64);
    case 28:
        return read_optional(v, k, r.sample_size, ld::read_i32);
    case 29:
        return ld::read_strings(v, k, r.reasoning);
    case 30:
        return ld::read_strings(v, k, r.reversal_signals);
    case 31:
        return ld::read_strings(v, k, r.breaking_news_keywords);
    case 32:
        return ld::read_bool(v, k, r.has_breaking_news);
    case 33:
        return read_optional(v, k, r.news_sentiment, ld::read_f32);
    case 34:
        return read_optional(v, k, r.latest_news_ts, ld::read_string);
    case 35:
        return read_optional(v, k, r.news_headline, ld::read_string);
    case 36:
        return read_optional(v, k, r.subscription_type, ld::read_string);
    case 37:
        return read_optional(v, k, r.break_count, ld::read_u32);
    case 38:
        return read_optional(v, k, r.acceleration_ratio, ld::read_f64);
    case 39:
        return read_optional(v, k, r.break_velocity, ld::read_f64);
    default:
        return read_optional(v, k, r.move_from_close, ld::read_f64);
    }
}

} // namespace

lt::ReadResult<void> read_alert_row_into(AlertRow& row, element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object))
        return lt::ReadError{
            fmt::format("invalid type: {}, expected an alert row object", ld::describe(value))};
    return ld::read_record_into(row, object, ROW_KEYS, ROW_REQUIRED, read_row_field);
}

lt::ReadResult<AlertRow> read_alert_row(element value) {
    AlertRow row;
    if (auto s = read_alert_row_into(row, value); !s)
        return std::move(s.error());
    return row;
}

} // namespace detail

lt::ReadResult<AlertRow> AlertRow::from_json(std::string_view json) {
    auto root = ld::parse_json(ld::thread_parser(), json);
    if (!root)
        return root.error();
    return detail::read_alert_row(*root);
}

} // namespace vantorel::core
