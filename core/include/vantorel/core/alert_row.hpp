// One alert as the terminal shows it: identity, prices, display texts already formatted,
// company and news fields, and the evaluation. Built from an evaluated alert on the broker
// path, read from JSON on the WebSocket path.
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/enums.hpp>
#include <larkspire/types/time.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

struct AlertRow {
    larkspire::types::LocalTime timestamp;
    std::optional<larkspire::types::LocalTime> bar_timestamp;
    std::string symbol;
    larkspire::types::AlertType alert_type = larkspire::types::AlertType::HodBreak;
    char32_t alert_type_code = U'H'; // one Unicode scalar, drawn in one column
    std::string alert_type_display;
    double price = 0;
    double move_amount = 0;
    double move_percent = 0;
    std::int64_t volume = 0;
    std::string volume_display;
    double volume_ratio = 0;
    larkspire::types::QualityTier tier = larkspire::types::QualityTier::C;
    std::string tier_display;
    std::string details;
    std::optional<std::string> country;
    std::optional<std::string> float_display;
    std::optional<std::int64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<larkspire::types::UtcTime> reverse_split_date;
    std::optional<std::string> market_cap_display;
    std::optional<std::string> company_name;
    std::optional<std::string> sector;
    std::optional<std::string> industry;
    std::optional<std::string> data_source;
    larkspire::types::TradeRecommendation recommendation =
        larkspire::types::TradeRecommendation::Caution;
    double confidence_score = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::vector<std::string> reversal_signals;
    std::vector<std::string> breaking_news_keywords;
    bool has_breaking_news = false;
    std::optional<float> news_sentiment;
    std::optional<std::string> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<std::string> subscription_type;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration_ratio;
    std::optional<double> break_velocity;
    std::optional<double> move_from_close;
    // Taken long after it was published (a back-fill, the backlog after an outage): shown
    // marked, never rung.
    bool late = false;
    // The symbol is on the trader's watchlist: the row stands out.
    bool watched = false;
    // Dated on another day than the one it was taken on (see dated_another_day): the row
    // shows its date in place of its time.
    bool other_day = false;
    // Alerts of this symbol and kind today, this one included, when an earlier one came within
    // the repeat window (the row shows "x3"); 0 otherwise.
    std::uint32_t repeats = 0;
    // A newer alert of the same symbol and kind came within the repeat window: the row is left
    // out when repeats are collapsed.
    bool superseded = false;
    friend bool operator==(const AlertRow&, const AlertRow&) = default;

    // A row from an enriched alert; the evaluation fields get CAUTION, 0, none, none, empty.
    [[nodiscard]] static AlertRow from_enriched(const larkspire::types::EnrichedAlert& alert);
    // A row from an evaluated alert, with its evaluation fields.
    [[nodiscard]] static AlertRow from_evaluated(const larkspire::types::EvaluatedAlert& alert);
    // The same, built in a place of its own, taking the alert's texts instead of copying them.
    [[nodiscard]] static std::unique_ptr<AlertRow> make(larkspire::types::EvaluatedAlert&& alert);
    // Reads a row from the text of one JSON object (the server's formatted row); unknown keys
    // are ignored. Fails as a whole on the first problem, with a message naming it.
    [[nodiscard]] static larkspire::types::ReadResult<AlertRow> from_json(std::string_view json);
};

// Float text: "{:.1}B", "{:.1}M", "{:.0}K" or the plain integer (zero and negatives too).
[[nodiscard]] std::string format_float(std::int64_t shares);

// Whether `timestamp` falls on another day than `now`, both in the timestamp's own offset (the
// one its time is shown in): an alert of yesterday, or one dated 1970 or 9999, must not look
// current.
[[nodiscard]] bool dated_another_day(const larkspire::types::LocalTime& timestamp,
                                     std::chrono::system_clock::time_point now);
// Market capitalisation text: "${:.1}B", "${:.0}M", "${:.0}K" or "${:.0}".
[[nodiscard]] std::string format_market_cap(double dollars);

} // namespace vantorel::core
