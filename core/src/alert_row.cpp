/*
 * Turns an alert record into a flat row for display, carrying the numbers over and formatting the
 * texts for volume, float, market cap and kind details once, as the row is built. from_enriched
 * enters at fill_enriched, which runs fill_kind_fields for the members that depend on the alert's
 * kind; from_evaluated and make enter at fill_evaluated, which runs fill_enriched first and then
 * adds the verdict. A compile-time OWNED flag decides whether strings and lists are copied from a
 * record that stays intact or moved out of one given up. The public number formatters and the
 * calendar-day test keep no state.
 */
#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/core/alert_row.hpp>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace vantorel::core {

namespace lt = larkspire::types;

namespace {

// "{:.1f}" and "{:.0f}" round the exact binary value to nearest, ties to even, which is the
// rounding the texts call for: 1.5 -> "2", 2.5 -> "2", 12.5 -> "12". The format strings are
// compiled (FMT_COMPILE): every alert writes several of these texts, and parsing the format
// at run time took half of their cost.
std::string format_volume(std::int64_t v) {
    auto x = static_cast<double>(v);
    if (v >= 1'000'000)
        return fmt::format(FMT_COMPILE("{:.1f}M"), x / 1e6);
    // The unit is picked before rounding, so a value just under a bound keeps the smaller unit:
    // 999,999 gives "1000K", while 1,000,000 gives "1.0M". Negative values fail both tests and are
    // written in full.
    if (v >= 1'000)
        return fmt::format(FMT_COMPILE("{:.0f}K"), x / 1e3);
    return fmt::format(FMT_COMPILE("{}"), v);
}

std::optional<lt::LocalTime> local(const std::optional<lt::UtcTime>& t) {
    if (!t)
        return std::nullopt;
    return lt::to_local(*t);
}

// Breaks per minute between the first break and the alert; the interval counts whole seconds.
std::optional<double> break_velocity(const lt::HodBreak& d, lt::UtcTime alert_time) {
    // A rate needs a second break and a known start, so a first break has no velocity.
    if (d.break_count <= 1 || !d.first_break_ts)
        return std::nullopt;
    // The cast drops the fraction of a second, so an alert within one second of the first break
    // counts as zero minutes and has no rate, as does one stamped earlier. Example: 6 breaks over
    // 90.7 seconds count 90 seconds, 1.5 minutes, and give 4.0.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(alert_time - *d.first_break_ts);
    double minutes = static_cast<double>(secs.count()) / 60.0;
    if (!(minutes > 0))
        return std::nullopt;
    return static_cast<double>(d.break_count) / minutes;
}

// What a row takes of a record's field: the field itself when the record is given up (OWNED:
// its strings then change hands instead of being copied), else a copy.
template <bool OWNED, class T> decltype(auto) take(T& field) {
    if constexpr (OWNED)
        return std::move(field);
    else
        return static_cast<const T&>(field);
}

template <bool OWNED, class Enriched> void fill_kind_fields(AlertRow& row, Enriched& enriched) {
    auto& alert = enriched.alert;
    std::visit(
        [&](auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, lt::HodBreak>) {
                row.move_amount = alert.price - d.previous_hod;
                row.move_percent = d.percent_above_hod;
                row.details = fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), d.previous_hod);
                row.bar_timestamp = local(d.bar_timestamp);
                row.break_count = d.break_count;
                row.acceleration_ratio = d.acceleration_ratio;
                row.break_velocity = break_velocity(d, alert.timestamp);
                // The test for a positive close keeps the division below defined; otherwise the
                // member stays as the row was constructed. Example: price 11 against a close of 10
                // gives 10.0 percent.
                if (enriched.previous_close && *enriched.previous_close > 0)
                    row.move_from_close =
                        (alert.price - *enriched.previous_close) / *enriched.previous_close * 100.0;
            } else if constexpr (std::is_same_v<D, lt::LodBreak>) {
                row.move_amount = alert.price - d.previous_lod;
                // The record holds the distance below the low as a percentage, and the sign is
                // turned so that a positive distance shows as a fall.
                row.move_percent = -d.percent_below_lod;
                row.details = fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), d.previous_lod);
                row.bar_timestamp = local(d.bar_timestamp);
            } else if constexpr (std::is_same_v<D, lt::VolumeAcceleration>) {
                row.move_amount = 0;
                row.move_percent = d.price_change_pct.value_or(0.0);
                row.details = fmt::format(FMT_COMPILE("{:.1f}x accel"), d.acceleration_ratio);
                row.bar_timestamp = local(d.bar_timestamp);
            } else if constexpr (std::is_same_v<D, lt::TopReversal>) {
                row.move_amount = alert.price - d.hod;
                row.move_percent = d.gain_from_recent_low_pct;
                // Counted before the take on the next line, which empties the list when the record
                // is given up.
                row.details = fmt::format(FMT_COMPILE("{} signals"), d.signals.size());
                row.reversal_signals = take<OWNED>(d.signals);
            } else if constexpr (std::is_same_v<D, lt::BottomReversal>) {
                // The order of the operands is the reverse of the top reversal's: a price of 4.50
                // over a low of 4.00 gives -0.50.
                row.move_amount = d.lod - alert.price;
                row.move_percent = -d.decline_from_recent_high_pct;
                row.details = fmt::format(FMT_COMPILE("{} signals"), d.signals.size());
                row.reversal_signals = take<OWNED>(d.signals);
            } else {
                // Kinds without a branch above share this one only if they derive from
                // SqueezeDetails; any other kind added to the variant stops the build here until
                // it gets a branch of its own.
                static_assert(std::is_base_of_v<lt::SqueezeDetails, D>);
                row.move_amount = d.apex_price - alert.price;
                row.move_percent = d.apex_vs_vwap_pct;
                row.details =
                    fmt::format(FMT_COMPILE("apex {}b, {:.1f}% spread"), d.apex_bars, d.spread_pct);
            }
        },
        alert.details);
}

} // namespace

// The same scheme as format_volume with a step for billions: 12,500,000 gives "12.5M" and 850,000
// gives "850K".
std::string format_float(std::int64_t shares) {
    auto x = static_cast<double>(shares);
    if (shares >= 1'000'000'000)
        return fmt::format(FMT_COMPILE("{:.1f}B"), x / 1e9);
    if (shares >= 1'000'000)
        return fmt::format(FMT_COMPILE("{:.1f}M"), x / 1e6);
    if (shares >= 1'000)
        return fmt::format(FMT_COMPILE("{:.0f}K"), x / 1e3);
    return fmt::format(FMT_COMPILE("{}"), shares);
}

// Millions carry no decimal here, unlike in format_float: 2,500,000 is a tie and gives "$2M",
// while 1.5e9 gives "$1.5B". A negative amount falls through to the last line and is written in
// whole dollars.
std::string format_market_cap(double dollars) {
    if (dollars >= 1e9)
        return fmt::format(FMT_COMPILE("${:.1f}B"), dollars / 1e9);
    if (dollars >= 1e6)
        return fmt::format(FMT_COMPILE("${:.0f}M"), dollars / 1e6);
    if (dollars >= 1e3)
        return fmt::format(FMT_COMPILE("${:.0f}K"), dollars / 1e3);
    // Not-a-number fails every comparison and lands here as well.
    return fmt::format(FMT_COMPILE("${:.0f}"), dollars);
}

namespace {

template <bool OWNED, class Enriched> void fill_enriched(AlertRow& row, Enriched& enriched) {
    auto& alert = enriched.alert;
    row.timestamp = lt::to_local(alert.timestamp);
    fill_kind_fields<OWNED>(row, enriched);

    row.volume = alert.volume;
    row.volume_display = format_volume(alert.volume);
    row.alert_type = alert.alert_type;
    const AlertKind& look = alert_kind(alert.alert_type);
    row.alert_type_code = static_cast<char32_t>(look.letter);
    row.alert_type_display = look.row_name;
    row.tier = enriched.quality_tier;
    row.tier_display = lt::to_string(enriched.quality_tier);

    if (enriched.float_shares) {
        std::string text = format_float(*enriched.float_shares);
        // The short percentage is shown only behind a known float: 12,500,000 shares with 18.2
        // percent short give "12.5M(18%)". The number itself is still stored below when the float
        // is absent.
        if (enriched.short_percent)
            text = fmt::format(FMT_COMPILE("{}({:.0f}%)"), text, *enriched.short_percent);
        row.float_display = std::move(text);
    }
    row.float_shares = enriched.float_shares;
    row.short_percent = enriched.short_percent;
    if (enriched.market_cap)
        row.market_cap_display = format_market_cap(*enriched.market_cap);

    // With OWNED set, the takes from here on move the strings out of the record, so code that
    // reads one of these fields from it must come before its take.
    row.symbol = take<OWNED>(alert.symbol);
    row.price = alert.price;
    row.volume_ratio = alert.volume_ratio;
    row.data_source = take<OWNED>(alert.data_source);
    row.country = take<OWNED>(enriched.country);
    row.company_name = take<OWNED>(enriched.company_name);
    row.sector = take<OWNED>(enriched.sector);
    row.industry = take<OWNED>(enriched.industry);
    row.news_headline = take<OWNED>(enriched.news_headline);
    row.subscription_type = take<OWNED>(enriched.subscription_type);
    row.news_sentiment = enriched.news_sentiment;
    row.reverse_split_date = enriched.reverse_split_date;

    if (enriched.breaking_news_keywords)
        row.breaking_news_keywords = take<OWNED>(*enriched.breaking_news_keywords);
    row.has_breaking_news = enriched.has_breaking_news.value_or(false);
    // Kept as text in UTC, whereas the row's own timestamp is converted to local time.
    if (enriched.latest_news_ts)
        row.latest_news_ts = lt::format_rfc3339_utc(*enriched.latest_news_ts);

    // An enriched alert has no verdict, so the row gets these neutral values; fill_evaluated
    // overwrites them afterwards.
    row.recommendation = lt::TradeRecommendation::Caution;
    row.confidence_score = 0;
}

template <bool OWNED, class Evaluated> void fill_evaluated(AlertRow& row, Evaluated& alert) {
    // Must come first: it sets the recommendation and the score to neutral values, which would
    // otherwise replace the ones assigned below.
    fill_enriched<OWNED>(row, alert.enriched);
    row.recommendation = alert.recommendation;
    row.confidence_score = alert.confidence_score;
    row.historical_win_rate = alert.historical_win_rate;
    row.sample_size = alert.sample_size;
    row.reasoning = take<OWNED>(alert.reasoning);
}

} // namespace

AlertRow AlertRow::from_enriched(const lt::EnrichedAlert& enriched) {
    AlertRow row;
    fill_enriched<false>(row, enriched);
    return row;
}

AlertRow AlertRow::from_evaluated(const lt::EvaluatedAlert& alert) {
    AlertRow row;
    fill_evaluated<false>(row, alert);
    return row;
}

std::unique_ptr<AlertRow> AlertRow::make(lt::EvaluatedAlert&& alert) {
    auto row = std::make_unique<AlertRow>();
    // Here the record is given up, so its strings and lists change hands; the caller must not rely
    // on their contents afterwards. The two builders above take a const record and copy.
    fill_evaluated<true>(*row, alert);
    return row;
}

// Tells whether the timestamp and now fall on different calendar days, both counted with the
// offset stored in the timestamp. Example: with an offset of -18000 seconds, 03:00 UTC is 22:00 of
// the day before and 06:00 UTC is 01:00 of the same date, so the two differ although their UTC
// dates agree.
bool dated_another_day(const larkspire::types::LocalTime& timestamp,
                       std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto offset = seconds(timestamp.offset_seconds);
    // The offset is added before cutting to days, so the cut falls at local midnight; floor rounds
    // down for times before 1970 too, where a plain cast would round towards zero.
    const auto shown = floor<days>(floor<seconds>(timestamp.instant) + offset);
    const auto today = floor<days>(floor<seconds>(now) + offset);
    return shown.time_since_epoch() != today.time_since_epoch();
}

} // namespace vantorel::core
