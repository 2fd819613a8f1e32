#include <larkspire/types/alerts.hpp>
#include <larkspire/types/detail/json_read.hpp>

#include <fmt/format.h>

namespace larkspire::types {

namespace detail {
namespace {

using simdjson::dom::element;

// --- details: one object, its variant named by the key "type" ---

constexpr KeySet HOD_KEYS{std::array<std::string_view, 6>{"previous_hod", "percent_above_hod",
                                                          "break_count", "bar_timestamp",
                                                          "first_break_ts", "acceleration_ratio"}};
constexpr KeySet LOD_KEYS{std::array<std::string_view, 5>{
    "previous_lod", "percent_below_lod", "break_count", "bar_timestamp", "first_break_ts"}};
constexpr KeySet VOLUME_KEYS{std::array<std::string_view, 7>{
    "acceleration_ratio", "early_volume_avg", "recent_volume_avg", "recent_volume_total",
    "window_seconds", "price_change_pct", "bar_timestamp"}};
constexpr KeySet TOP_KEYS{std::array<std::string_view, 7>{
    "tier", "gain_from_recent_low_pct", "hod", "hod_breaks", "signals", "rsi", "message"}};
constexpr KeySet BOTTOM_KEYS{std::array<std::string_view, 7>{
    "tier", "decline_from_recent_high_pct", "lod", "lod_breaks", "signals", "rsi", "message"}};
constexpr KeySet SQUEEZE_KEYS{std::array<std::string_view, 10>{
    "apex_bars", "apex_price", "high_slope", "low_slope", "spread_pct", "vwap", "apex_vs_vwap_pct",
    "candles_analyzed", "shape", "message"}};

ReadResult<AlertDetails> read_hod(simdjson::dom::object o) {
    auto r =
        read_record<HodBreak>(o, HOD_KEYS, bits(0, 1, 2),
                              [](HodBreak& d, int i, std::string_view k, element v) -> Status {
                                  switch (i) {
                                  case 0:
                                      return read_f64(v, k, d.previous_hod);
                                  case 1:
                                      return read_f64(v, k, d.percent_above_hod);
                                  case 2:
                                      return read_u32(v, k, d.break_count);
                                  case 3:
                                      return read_optional(v, k, d.bar_timestamp, read_timestamp);
                                  case 4:
                                      return read_optional(v, k, d.first_break_ts, read_timestamp);
                                  default:
                                      return read_optional(v, k, d.acceleration_ratio, read_f64);
                                  }
                              });
    if (!r)
        return r.error();
    return AlertDetails{std::move(*r)};
}

ReadResult<AlertDetails> read_lod(simdjson::dom::object o) {
    auto r =
        read_record<LodBreak>(o, LOD_KEYS, bits(0, 1, 2),
                              [](LodBreak& d, int i, std::string_view k, element v) -> Status {
                                  switch (i) {
                                  case 0:
                                      return read_f64(v, k, d.previous_lod);
                                  case 1:
                                      return read_f64(v, k, d.percent_below_lod);
                                  case 2:
                                      return read_u32(v, k, d.break_count);
                                  case 3:
                                      return read_optional(v, k, d.bar_timestamp, read_timestamp);
                                  default:
                                      return read_optional(v, k, d.first_break_ts, read_timestamp);
                                  }
                              });
    if (!r)
        return r.error();
    return AlertDetails{std::move(*r)};
}

ReadResult<AlertDetails> read_volume(simdjson::dom::object o) {
    auto r = read_record<VolumeAcceleration>(
        o, VOLUME_KEYS, bits(0, 1, 2, 3, 4),
        [](VolumeAcceleration& d, int i, std::string_view k, element v) -> Status {
            switch (i) {
            case 0:
                return read_f64(v, k, d.acceleration_ratio);
            case 1:
                return read_i64(v, k, d.early_volume_avg);
            case 2:
                return read_i64(v, k, d.recent_volume_avg);
            case 3:
                return read_i64(v, k, d.recent_volume_total);
            case 4:
                return read_u32(v, k, d.window_seconds);
            case 5:
                return read_optional(v, k, d.price_change_pct, read_f64);
            default:
                return read_optional(v, k, d.bar_timestamp, read_timestamp);
            }
        });
    if (!r)
        return r.error();
    return AlertDetails{std::move(*r)};
}

// Top and bottom reversals have the same shape under different names.
template <class Reversal, std::size_t N>
ReadResult<AlertDetails> read_reversal(simdjson::dom::object o, const KeySet<N>& keys) {
    auto r =
        read_record<Reversal>(o, keys, bits(0, 1, 2, 3, 4, 6),
                              [](Reversal& d, int i, std::string_view k, element v) -> Status {
                                  switch (i) {
                                  case 0:
                                      return read_string(v, k, d.tier);
                                  case 1:
                                      if constexpr (std::is_same_v<Reversal, TopReversal>)
                                          return read_f64(v, k, d.gain_from_recent_low_pct);
                                      else
                                          return read_f64(v, k, d.decline_from_recent_high_pct);
                                  case 2:
                                      if constexpr (std::is_same_v<Reversal, TopReversal>)
                                          return read_f64(v, k, d.hod);
                                      else
                                          return read_f64(v, k, d.lod);
                                  case 3:
                                      if constexpr (std::is_same_v<Reversal, TopReversal>)
                                          return read_usize(v, k, d.hod_breaks);
                                      else
                                          return read_usize(v, k, d.lod_breaks);
                                  case 4:
                                      return read_strings(v, k, d.signals);
                                  case 5:
                                      return read_optional(v, k, d.rsi, read_f64);
                                  default:
                                      return read_string(v, k, d.message);
                                  }
                              });
    if (!r)
        return r.error();
    return AlertDetails{std::move(*r)};
}

template <class Kind> ReadResult<AlertDetails> read_squeeze(simdjson::dom::object o) {
    auto r = read_record<SqueezeDetails>(
        o, SQUEEZE_KEYS, bits(0, 1, 2, 3, 4, 5, 6, 7, 8, 9),
        [](SqueezeDetails& d, int i, std::string_view k, element v) -> Status {
            switch (i) {
            case 0:
                return read_u32(v, k, d.apex_bars);
            case 1:
                return read_f64(v, k, d.apex_price);
            case 2:
                return read_f64(v, k, d.high_slope);
            case 3:
                return read_f64(v, k, d.low_slope);
            case 4:
                return read_f64(v, k, d.spread_pct);
            case 5:
                return read_f64(v, k, d.vwap);
            case 6:
                return read_f64(v, k, d.apex_vs_vwap_pct);
            case 7:
                return read_usize(v, k, d.candles_analyzed);
            case 8:
                return read_string(v, k, d.shape);
            default:
                return read_string(v, k, d.message);
            }
        });
    if (!r)
        return r.error();
    Kind kind;
    static_cast<SqueezeDetails&>(kind) = std::move(*r);
    return AlertDetails{std::move(kind)};
}

ReadResult<AlertDetails> read_details_object(simdjson::dom::object o) {
    // The tag first, wherever it stands; then the variant's keys from the same object.
    std::optional<std::size_t> tag;
    for (auto [key, v] : o) {
        if (key != "type")
            continue;
        if (tag)
            return duplicate_field("type");
        std::size_t index = 0;
        if (Status s = read_variant(v, "type", ALERT_TYPE_NAMES, index); !s)
            return s.error();
        tag = index;
    }
    if (!tag)
        return missing_field("type");
    switch (static_cast<AlertType>(*tag)) {
    case AlertType::HodBreak:
        return read_hod(o);
    case AlertType::LodBreak:
        return read_lod(o);
    case AlertType::VolumeAcceleration:
        return read_volume(o);
    case AlertType::TopReversal:
        return read_reversal<TopReversal>(o, TOP_KEYS);
    case AlertType::BottomReversal:
        return read_reversal<BottomReversal>(o, BOTTOM_KEYS);
    case AlertType::Squeeze:
        return read_squeeze<Squeeze>(o);
    case AlertType::MicroSqueeze:
        return read_squeeze<MicroSqueeze>(o);
    }
    return missing_field("type");
}

Status read_details(element value, AlertDetails& out) {
    simdjson::dom::object o;
    if (value.get_object().get(o))
        return invalid_type(value, "an object", "details");
    auto r = read_details_object(o);
    if (!r)
        return nested(r.error(), "details");
    out = std::move(*r);
    return {};
}

// --- the flat document: the keys of three records side by side ---

// Positions 0..6 belong to the evaluation, 7..32 to the enrichment, 33..41 to the raw alert;
// each range lists its record's keys in declaration order.
constexpr std::size_t ENRICHED_FIRST = 7;
constexpr std::size_t ALERT_FIRST = 33;
constexpr KeySet DOCUMENT_KEYS{std::array<std::string_view, 42>{
    // EvaluatedAlert
    "recommendation", "confidence_score", "total_points", "historical_win_rate", "sample_size",
    "reasoning", "evaluation_latency_us",
    // EnrichedAlert
    "quality_tier", "company_name", "industry", "sector", "avg_volume", "gap_percent",
    "previous_close", "session_open", "short_percent", "market_cap", "country", "float_shares",
    "true_hod", "watchlist_source", "reverse_split_date", "is_etf", "shortable_indicator",
    "shortable_shares", "dollar_volume", "has_breaking_news", "breaking_news_keywords",
    "news_sentiment", "latest_news_ts", "news_headline", "is_contract_news", "subscription_type",
    // Alert
    "symbol", "timestamp", "alert_type", "price", "volume", "volume_ratio", "session", "details",
    "data_source"}};
// Every name in its own slot: a key costs one hash and one comparison.
static_assert(DOCUMENT_KEYS.perfect() && HOD_KEYS.perfect() && LOD_KEYS.perfect() &&
              VOLUME_KEYS.perfect() && TOP_KEYS.perfect() && BOTTOM_KEYS.perfect() &&
              SQUEEZE_KEYS.perfect());
constexpr std::uint64_t EVALUATED_REQUIRED = bits(0, 1, 5, 6);
constexpr std::uint64_t ENRICHED_REQUIRED = bits(7);
constexpr std::uint64_t ALERT_REQUIRED = bits(33, 34, 35, 36, 37, 38, 39, 40);

Status read_evaluated_field(EvaluatedAlert& a, int i, std::string_view k, element v) {
    switch (i) {
    case 0:
        return read_enum(v, k, TRADE_RECOMMENDATION_NAMES, a.recommendation);
    case 1:
        return read_f64(v, k, a.confidence_score);
    case 2:
        return read_i32(v, k, a.total_points);
    case 3:
        return read_optional(v, k, a.historical_win_rate, read_f64);
    case 4:
        return read_optional(v, k, a.sample_size, read_i32);
    case 5:
        return read_strings(v, k, a.reasoning);
    default:
        return read_u64(v, k, a.evaluation_latency_us);
    }
}

Status read_enriched_field(EnrichedAlert& e, int i, std::string_view k, element v) {
    switch (i) {
    case 7:
        return read_enum(v, k, QUALITY_TIER_NAMES, e.quality_tier);
    case 8:
        return read_optional(v, k, e.company_name, read_string);
    case 9:
        return read_optional(v, k, e.industry, read_string);
    case 10:
        return read_optional(v, k, e.sector, read_string);
    case 11:
        return read_optional(v, k, e.avg_volume, read_i64);
    case 12:
        return read_optional(v, k, e.gap_percent, read_f64);
    case 13:
        return read_optional(v, k, e.previous_close, read_f64);
    case 14:
        return read_optional(v, k, e.session_open, read_f64);
    case 15:
        return read_optional(v, k, e.short_percent, read_f64);
    case 16:
        return read_optional(v, k, e.market_cap, read_f64);
    case 17:
        return read_optional(v, k, e.country, read_string);
    case 18:
        return read_optional(v, k, e.float_shares, read_i64);
    case 19:
        return read_optional(v, k, e.true_hod, read_f64);
    case 20:
        return read_optional(v, k, e.watchlist_source, read_string);
    case 21:
        return read_optional(v, k, e.reverse_split_date, read_timestamp);
    case 22:
        return read_optional(v, k, e.is_etf, read_bool);
    case 23:
        return read_optional(v, k, e.shortable_indicator, read_f64);
    case 24:
        return read_optional(v, k, e.shortable_shares, read_i64);
    case 25:
        return read_optional(v, k, e.dollar_volume, read_f64);
    case 26:
        return read_optional(v, k, e.has_breaking_news, read_bool);
    case 27:
        return read_optional(v, k, e.breaking_news_keywords, read_strings);
    case 28:
        return read_optional(v, k, e.news_sentiment, read_f32);
    case 29:
        return read_optional(v, k, e.latest_news_ts, read_timestamp);
    case 30:
        return read_optional(v, k, e.news_headline, read_string);
    case 31:
        return read_optional(v, k, e.is_contract_news, read_bool);
    default:
        return read_optional(v, k, e.subscription_type, read_string);
    }
}

Status read_alert_field(Alert& a, int i, std::string_view k, element v) {
    switch (i) {
    case 33:
        return read_string(v, k, a.symbol);
    case 34:
        return read_timestamp(v, k, a.timestamp);
    case 35:
        return read_enum(v, k, ALERT_TYPE_NAMES, a.alert_type);
    case 36:
        return read_f64(v, k, a.price);
    case 37:
        return read_i64(v, k, a.volume);
    case 38:
        return read_f64(v, k, a.volume_ratio);
    case 39:
        return read_enum(v, k, TRADING_SESSION_NAMES, a.session);
    case 40:
        return read_details(v, a.details);
    default:
        return read_optional(v, k, a.data_source, read_string);
    }
}

struct Pending {
    int index;
    std::string_view key;
    element value;
};

} // namespace

ReadResult<EvaluatedAlert> read_evaluated_alert(element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object))
        return ReadError{
            fmt::format("invalid type: {}, expected an evaluated alert object", describe(value))};

    // The evaluation's own keys are read as they come; the keys of the two inner records wait,
    // in arrival order, until the evaluation is complete, and are then read record by record.
    // So the first problem reported is the outer record's, as the records nest.
    thread_local std::vector<Pending> pending;
    pending.clear();
    // Filled in place: the record is large, and a move would cost as much as a field walk.
    ReadResult<EvaluatedAlert> result{boost::system::in_place_value};
    EvaluatedAlert& out = *result;
    std::uint64_t seen = 0;
    for (auto [key, v] : object) {
        int i = DOCUMENT_KEYS.find(key);
        if (i < 0)
            continue;
        if (static_cast<std::size_t>(i) >= ENRICHED_FIRST) {
            pending.push_back({i, key, v});
            continue;
        }
        std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit)
            return duplicate_field(key);
        seen |= bit;
        if (Status s = read_evaluated_field(out, i, key, v); !s)
            return s.error();
    }
    if (auto missing = DOCUMENT_KEYS.first_missing(EVALUATED_REQUIRED, seen))
        return missing_field(*missing);

    for (int level = 0; level < 2; ++level) {
        bool enriched = level == 0;
        for (const Pending& p : pending) {
            if ((static_cast<std::size_t>(p.index) < ALERT_FIRST) != enriched)
                continue;
            std::uint64_t bit = std::uint64_t{1} << p.index;
            if (seen & bit)
                return duplicate_field(p.key);
            seen |= bit;
            Status s = enriched ? read_enriched_field(out.enriched, p.index, p.key, p.value)
                                : read_alert_field(out.enriched.alert, p.index, p.key, p.value);
            if (!s)
                return s.error();
        }
        std::uint64_t required = enriched ? ENRICHED_REQUIRED : ALERT_REQUIRED;
        if (auto missing = DOCUMENT_KEYS.first_missing(required, seen))
            return missing_field(*missing);
    }
    return result;
}

} // namespace detail

ReadResult<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::string_view body) {
    auto root = detail::parse_json(detail::thread_parser(), body);
    if (!root)
        return root.error();
    return detail::read_evaluated_alert(*root);
}

} // namespace larkspire::types
