/*
 * Reads an alert row from JSON by way of one table that ties each key to a row member and to the
 * reader that converts its value. AlertRow::from_json parses the text with the thread's parser and
 * passes the root to read_alert_row; a caller that already holds a parsed document starts there,
 * or at read_alert_row_into to fill a row it has placed itself. All three end in the same table,
 * so the accepted form and the messages agree. Errors are returned as values and passed up to the
 * caller.
 */
#include "alert_row_json.hpp"

#include <larkspire/types/detail/json_read.hpp>
#include <larkspire/types/utf8.hpp>

#include <fmt/format.h>

namespace vantorel::core {

namespace lt = larkspire::types;
namespace ld = larkspire::types::detail;

namespace detail {
namespace {

// A timestamp string, converted to the local time zone.
ld::Status read_local(const ld::Value& v, std::string_view key, lt::LocalTime& out) {
    lt::UtcTime instant{};
    // On a bad timestamp the reader's own error goes up and the target is left as it was.
    if (ld::Status s = ld::read_timestamp(v, key, instant); !s)
        return s;
    out = lt::to_local(instant);
    return {};
}

// A string of exactly one character: one Unicode scalar ("H", or "μ" in two bytes).
ld::Status read_code(const ld::Value& v, std::string_view key, char32_t& out) {
    std::string_view s;
    // A true result is an error code here: the value is not a string.
    if (v.json().get_string().get(s))
        return ld::invalid_type(v, "a character", key);
    const auto d = lt::utf8::decode(s);
    // The one decoded character must span the whole string: "μ" decodes with length 2 of 2 and
    // passes, while "HL" decodes "H" with length 1 of 2 and is refused.
    if (d.status != lt::utf8::Status::Scalar || d.length != s.size())
        return lt::ReadError{fmt::format("invalid value: {}, expected a single character for `{}`",
                                         ld::describe(v), key)};
    out = d.scalar;
    return {};
}

using ld::DEFAULTED;
using ld::Field;
using ld::into;
using ld::REQUIRED;
// Each key has the same name as its member, and a member without an entry is not read from JSON.
// The display texts are taken as sent, not formatted again from the numbers beside them. The
// choice of reader matters for times: timestamp and bar_timestamp are converted to local time,
// reverse_split_date stays a UTC instant, and latest_news_ts is plain text, as the row builder
// stores it. The integer readers differ in width and sign, so an entry must fit its member.
constexpr ld::Fields ROW_FIELDS{std::array{
    Field{"timestamp", REQUIRED, into<&AlertRow::timestamp, read_local>},
    Field{"bar_timestamp", DEFAULTED, into<&AlertRow::bar_timestamp, read_local>},
    Field{"symbol", REQUIRED, into<&AlertRow::symbol, ld::read_string>},
    Field{"alert_type", REQUIRED, into<&AlertRow::alert_type, ld::read_enum<lt::AlertType>>},
    Field{"alert_type_code", REQUIRED, into<&AlertRow::alert_type_code, read_code>},
    Field{"alert_type_display", REQUIRED, into<&AlertRow::alert_type_display, ld::read_string>},
    Field{"price", REQUIRED, into<&AlertRow::price, ld::read_f64>},
    Field{"move_amount", REQUIRED, into<&AlertRow::move_amount, ld::read_f64>},
    Field{"move_percent", REQUIRED, into<&AlertRow::move_percent, ld::read_f64>},
    Field{"volume", REQUIRED, into<&AlertRow::volume, ld::read_i64>},
    Field{"volume_display", REQUIRED, into<&AlertRow::volume_display, ld::read_string>},
    Field{"volume_ratio", REQUIRED, into<&AlertRow::volume_ratio, ld::read_f64>},
    Field{"tier", REQUIRED, into<&AlertRow::tier, ld::read_enum<lt::QualityTier>>},
    Field{"tier_display", REQUIRED, into<&AlertRow::tier_display, ld::read_string>},
    Field{"details", REQUIRED, into<&AlertRow::details, ld::read_string>},
    Field{"country", DEFAULTED, into<&AlertRow::country, ld::read_string>},
    Field{"float_display", DEFAULTED, into<&AlertRow::float_display, ld::read_string>},
    Field{"float_shares", DEFAULTED, into<&AlertRow::float_shares, ld::read_i64>},
    Field{"short_percent", DEFAULTED, into<&AlertRow::short_percent, ld::read_f64>},
    Field{"reverse_split_date", DEFAULTED, into<&AlertRow::reverse_split_date, ld::read_timestamp>},
    Field{"market_cap_display", DEFAULTED, into<&AlertRow::market_cap_display, ld::read_string>},
    Field{"company_name", DEFAULTED, into<&AlertRow::company_name, ld::read_string>},
    Field{"sector", DEFAULTED, into<&AlertRow::sector, ld::read_string>},
    Field{"industry", DEFAULTED, into<&AlertRow::industry, ld::read_string>},
    Field{"data_source", DEFAULTED, into<&AlertRow::data_source, ld::read_string>},
    Field{"recommendation", REQUIRED,
          into<&AlertRow::recommendation, ld::read_enum<lt::TradeRecommendation>>},
    Field{"confidence_score", REQUIRED, into<&AlertRow::confidence_score, ld::read_f64>},
    Field{"historical_win_rate", DEFAULTED, into<&AlertRow::historical_win_rate, ld::read_f64>},
    Field{"sample_size", DEFAULTED, into<&AlertRow::sample_size, ld::read_i32>},
    Field{"reasoning", REQUIRED, into<&AlertRow::reasoning, ld::read_strings>},
    Field{"reversal_signals", DEFAULTED, into<&AlertRow::reversal_signals, ld::read_strings>},
    Field{"breaking_news_keywords", DEFAULTED,
          into<&AlertRow::breaking_news_keywords, ld::read_strings>},
    Field{"has_breaking_news", DEFAULTED, into<&AlertRow::has_breaking_news, ld::read_bool>},
    Field{"news_sentiment", DEFAULTED, into<&AlertRow::news_sentiment, ld::read_f32>},
    Field{"latest_news_ts", DEFAULTED, into<&AlertRow::latest_news_ts, ld::read_string>},
    Field{"news_headline", DEFAULTED, into<&AlertRow::news_headline, ld::read_string>},
    Field{"subscription_type", DEFAULTED, into<&AlertRow::subscription_type, ld::read_string>},
    Field{"break_count", DEFAULTED, into<&AlertRow::break_count, ld::read_u32>},
    Field{"acceleration_ratio", DEFAULTED, into<&AlertRow::acceleration_ratio, ld::read_f64>},
    Field{"break_velocity", DEFAULTED, into<&AlertRow::break_velocity, ld::read_f64>},
    Field{"move_from_close", DEFAULTED, into<&AlertRow::move_from_close, ld::read_f64>},
}};
// Evaluated at compile time, so a change to the keys that breaks this property of the table stops
// the build instead of showing up while messages are read.
static_assert(ROW_FIELDS.keys().perfect());

} // namespace

lt::ReadResult<void> read_alert_row_into(AlertRow& row, const ld::Value& value) {
    // Checked before the table is used, so that an array, string or null gets a message that
    // speaks of an alert row.
    if (!value.json().is_object())
        return lt::ReadError{
            fmt::format("invalid type: {}, expected an alert row object", ld::describe(value))};
    return ld::read_record_into(row, value, ROW_FIELDS);
}

lt::ReadResult<AlertRow> read_alert_row(const ld::Value& value) {
    AlertRow row;
    // The error is moved out and the local row is dropped, so a caller of this form never sees a
    // partly filled row.
    if (auto s = read_alert_row_into(row, value); !s)
        return std::move(s).error();
    return row;
}

} // namespace detail

lt::ReadResult<AlertRow> AlertRow::from_json(std::string_view json) {
    // The parser belongs to the thread and is shared by its calls, so the row is read completely
    // before this function returns and the document goes out of scope. A syntax error returns
    // before a row is made.
    auto document = ld::parse_json(ld::thread_parser(), json);
    if (!document)
        return document.error();
    return detail::read_alert_row(document->root());
}

} // namespace vantorel::core
