// Evaluated alerts as the scanning services publish them: one flat JSON object holding the keys
// of three record levels (the raw alert, its enrichment, its evaluation) and a nested,
// internally tagged `details` object.
#pragma once

#include <larkspire/types/enums.hpp>
#include <larkspire/types/json_text.hpp>
#include <larkspire/types/read_error.hpp>
#include <larkspire/types/time.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkspire::types {

enum class AlertType : std::uint8_t {
    HodBreak = 0,
    LodBreak = 1,
    VolumeAcceleration = 2,
    TopReversal = 3,
    BottomReversal = 4,
    Squeeze = 5,
    MicroSqueeze = 6,
};
inline constexpr std::array<std::string_view, 7> ALERT_TYPE_NAMES{
    "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
    "bottom_reversal", "squeeze",   "micro_squeeze"};

enum class TradeRecommendation : std::uint8_t { Take = 0, Caution = 1, Pass = 2 };
inline constexpr std::array<std::string_view, 3> TRADE_RECOMMENDATION_NAMES{"TAKE", "CAUTION",
                                                                            "PASS"};

[[nodiscard]] constexpr std::string_view to_string(AlertType t) {
    return ALERT_TYPE_NAMES[static_cast<std::size_t>(t)];
}
[[nodiscard]] constexpr std::string_view to_string(TradeRecommendation r) {
    return TRADE_RECOMMENDATION_NAMES[static_cast<std::size_t>(r)];
}

struct HodBreak {
    double previous_hod = 0;
    double percent_above_hod = 0;
    std::uint32_t break_count = 0;
    std::optional<UtcTime> bar_timestamp;
    std::optional<UtcTime> first_break_ts;
    std::optional<double> acceleration_ratio;
    friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

struct LodBreak {
    double previous_lod = 0;
    double percent_below_lod = 0;
    std::uint32_t break_count = 0;
    std::optional<UtcTime> bar_timestamp;
    std::optional<UtcTime> first_break_ts;
    friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

struct VolumeAcceleration {
    double acceleration_ratio = 0;
    std::int64_t early_volume_avg = 0;
    std::int64_t recent_volume_avg = 0;
    std::int64_t recent_volume_total = 0;
    std::uint32_t window_seconds = 0;
    std::optional<double> price_change_pct;
    std::optional<UtcTime> bar_timestamp;
    friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

struct TopReversal {
    std::string tier; // the reversal detector's own grade, unrelated to QualityTier
    double gain_from_recent_low_pct = 0;
    double hod = 0;
    std::size_t hod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
    friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

struct BottomReversal {
    std::string tier;
    double decline_from_recent_high_pct = 0;
    double lod = 0;
    std::size_t lod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
    friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

// The keys of a narrowing price range, shared by the two squeeze kinds.
struct SqueezeDetails {
    std::uint32_t apex_bars = 0;
    double apex_price = 0;
    double high_slope = 0;
    double low_slope = 0;
    double spread_pct = 0;
    double vwap = 0;
    double apex_vs_vwap_pct = 0;
    std::size_t candles_analyzed = 0;
    std::string shape;
    std::string message;
    friend bool operator==(const SqueezeDetails&, const SqueezeDetails&) = default;
};
struct Squeeze : SqueezeDetails {};
struct MicroSqueeze : SqueezeDetails {};

// Kind-specific measurements; the alternative's index is the tag's position in
// ALERT_TYPE_NAMES. The tag is read independently of the alert's `alert_type`.
using AlertDetails = std::variant<HodBreak,
                                  LodBreak,
                                  VolumeAcceleration,
                                  TopReversal,
                                  BottomReversal,
                                  Squeeze,
                                  MicroSqueeze>;

struct Alert {
    std::string symbol;
    UtcTime timestamp{};
    AlertType alert_type = AlertType::HodBreak;
    double price = 0;
    std::int64_t volume = 0;
    double volume_ratio = 0;
    TradingSession session = TradingSession::Unknown;
    AlertDetails details;
    std::optional<std::string> data_source;
    friend bool operator==(const Alert&, const Alert&) = default;
};

struct EnrichedAlert {
    Alert alert;
    QualityTier quality_tier = QualityTier::C;
    std::optional<std::string> company_name;
    std::optional<std::string> industry;
    std::optional<std::string> sector;
    std::optional<std::int64_t> avg_volume;
    std::optional<double> gap_percent;
    std::optional<double> previous_close;
    std::optional<double> session_open;
    std::optional<double> short_percent;
    std::optional<double> market_cap;
    std::optional<std::string> country;
    std::optional<std::int64_t> float_shares;
    std::optional<double> true_hod;
    std::optional<std::string> watchlist_source;
    std::optional<UtcTime> reverse_split_date;
    std::optional<bool> is_etf;
    std::optional<double> shortable_indicator;
    std::optional<std::int64_t> shortable_shares;
    std::optional<double> dollar_volume;
    std::optional<bool> has_breaking_news;
    std::optional<std::vector<std::string>> breaking_news_keywords;
    std::optional<float> news_sentiment;
    std::optional<UtcTime> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<bool> is_contract_news;
    std::optional<std::string> subscription_type;
    friend bool operator==(const EnrichedAlert&, const EnrichedAlert&) = default;
};

struct EvaluatedAlert {
    EnrichedAlert enriched;
    TradeRecommendation recommendation = TradeRecommendation::Caution;
    double confidence_score = 0;
    std::int32_t total_points = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::uint64_t evaluation_latency_us = 0;
    friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;

    // Reads one evaluated-alert document. Refuses the whole document on the first problem, with
    // a message naming it: a syntax error with line and column, "missing field `k`",
    // "duplicate field `k`", "invalid type: ... expected ...", "invalid value: ...",
    // "unknown variant `x`, expected one of ...", or the timestamp reader's message. A body whose
    // buffer has JSON_PADDING bytes of room after it is read where it lies, another copied first.
    [[nodiscard]] static ReadResult<EvaluatedAlert> from_json_bytes(JsonText body);
};

} // namespace larkspire::types
