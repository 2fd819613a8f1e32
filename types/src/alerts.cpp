/*
 * Turns one flat JSON object into nested records: an evaluation that holds an enriched alert,
 * which holds the raw alert and its variant details. from_json_bytes parses the text with the
 * thread's parser and hands the root to read_evaluated_alert, which looks each key up in one
 * combined key set and sends it to the table of the record that owns it. The details go through
 * read_details, where the key "type" picks the table. The parsed document must stay alive until
 * the record is filled, and a per-thread list holds the inner records' keys meanwhile. Reading
 * stops at the first refusal.
 */
#include <larkspire/types/alerts.hpp>
#include <larkspire/types/detail/json_read.hpp>

#include <fmt/format.h>

namespace larkspire::types {

namespace detail {
namespace {

// --- details: one object, its variant named by the key "type" ---

constexpr Fields HOD_FIELDS{std::array{
    Field{"previous_hod", REQUIRED, into<&HodBreak::previous_hod, read_f64>},
    Field{"percent_above_hod", REQUIRED, into<&HodBreak::percent_above_hod, read_f64>},
    Field{"break_count", REQUIRED, into<&HodBreak::break_count, read_u32>},
    Field{"bar_timestamp", DEFAULTED, into<&HodBreak::bar_timestamp, read_timestamp>},
    Field{"first_break_ts", DEFAULTED, into<&HodBreak::first_break_ts, read_timestamp>},
    Field{"acceleration_ratio", DEFAULTED, into<&HodBreak::acceleration_ratio, read_f64>},
}};

// Unlike the table above, this one has no `acceleration_ratio`: in a details object of this kind
// that key is ignored, not refused.
constexpr Fields LOD_FIELDS{std::array{
    Field{"previous_lod", REQUIRED, into<&LodBreak::previous_lod, read_f64>},
    Field{"percent_below_lod", REQUIRED, into<&LodBreak::percent_below_lod, read_f64>},
    Field{"break_count", REQUIRED, into<&LodBreak::break_count, read_u32>},
    Field{"bar_timestamp", DEFAULTED, into<&LodBreak::bar_timestamp, read_timestamp>},
    Field{"first_break_ts", DEFAULTED, into<&LodBreak::first_break_ts, read_timestamp>},
}};

using Volume = VolumeAcceleration;
// The averages and the total go through read_i64, so 1200 is read but 1200.5 or 1e3 is an invalid
// type; `acceleration_ratio` takes any JSON number.
constexpr Fields VOLUME_FIELDS{std::array{
    Field{"acceleration_ratio", REQUIRED, into<&Volume::acceleration_ratio, read_f64>},
    Field{"early_volume_avg", REQUIRED, into<&Volume::early_volume_avg, read_i64>},
    Field{"recent_volume_avg", REQUIRED, into<&Volume::recent_volume_avg, read_i64>},
    Field{"recent_volume_total", REQUIRED, into<&Volume::recent_volume_total, read_i64>},
    Field{"window_seconds", REQUIRED, into<&Volume::window_seconds, read_u32>},
    Field{"price_change_pct", DEFAULTED, into<&Volume::price_change_pct, read_f64>},
    Field{"bar_timestamp", DEFAULTED, into<&Volume::bar_timestamp, read_timestamp>},
}};

using Top = TopReversal;
// `tier` is plain text here: read_string takes any string, whereas `quality_tier` of the enriched
// alert must match one of a fixed list of spellings.
constexpr Fields TOP_FIELDS{std::array{
    Field{"tier", REQUIRED, into<&Top::tier, read_string>},
    Field{"gain_from_recent_low_pct", REQUIRED, into<&Top::gain_from_recent_low_pct, read_f64>},
    Field{"hod", REQUIRED, into<&Top::hod, read_f64>},
    Field{"hod_breaks", REQUIRED, into<&Top::hod_breaks, read_usize>},
    Field{"signals", REQUIRED, into<&Top::signals, read_strings>},
    Field{"rsi", DEFAULTED, into<&Top::rsi, read_f64>},
    Field{"message", REQUIRED, into<&Top::message, read_string>},
}};

using Bottom = BottomReversal;
// Keys of the opposite kind do not stand in for these: an object with `hod` instead of `lod` has
// `hod` ignored and `lod` reported missing.
constexpr Fields BOTTOM_FIELDS{std::array{
    Field{"tier", REQUIRED, into<&Bottom::tier, read_string>},
    Field{"decline_from_recent_high_pct", REQUIRED,
          into<&Bottom::decline_from_recent_high_pct, read_f64>},
    Field{"lod", REQUIRED, into<&Bottom::lod, read_f64>},
    Field{"lod_breaks", REQUIRED, into<&Bottom::lod_breaks, read_usize>},
    Field{"signals", REQUIRED, into<&Bottom::signals, read_strings>},
    Field{"rsi", DEFAULTED, into<&Bottom::rsi, read_f64>},
    Field{"message", REQUIRED, into<&Bottom::message, read_string>},
}};

// Both squeeze kinds.
using Range = SqueezeDetails;
// Typed on the base record because a pointer to an inherited member has the base as its class, and
// Field<T> takes only a reader whose record is T. One table thus serves both derived kinds. All
// ten keys are required.
constexpr Fields SQUEEZE_FIELDS{std::array{
    Field{"apex_bars", REQUIRED, into<&Range::apex_bars, read_u32>},
    Field{"apex_price", REQUIRED, into<&Range::apex_price, read_f64>},
    Field{"high_slope", REQUIRED, into<&Range::high_slope, read_f64>},
    Field{"low_slope", REQUIRED, into<&Range::low_slope, read_f64>},
    Field{"spread_pct", REQUIRED, into<&Range::spread_pct, read_f64>},
    Field{"vwap", REQUIRED, into<&Range::vwap, read_f64>},
    Field{"apex_vs_vwap_pct", REQUIRED, into<&Range::apex_vs_vwap_pct, read_f64>},
    Field{"candles_analyzed", REQUIRED, into<&Range::candles_analyzed, read_usize>},
    Field{"shape", REQUIRED, into<&Range::shape, read_string>},
    Field{"message", REQUIRED, into<&Range::message, read_string>},
}};

// The alternative `Kind` of the details, read through the table of its fields (a squeeze kind
// through that of the range it derives from).
template <class Kind, class T, std::size_t N>
ReadResult<AlertDetails> read_kind(const Value& o, const Fields<T, N>& fields) {
    // The variant is created holding a default-made `Kind`, so the std::get below cannot throw,
    // and keys that do not come keep that kind's defaults.
    ReadResult<AlertDetails> result{boost::system::in_place_value, std::in_place_type<Kind>};
    // T is given explicitly: for a squeeze the record argument is the derived type and the table
    // names the base, so deduction would find two different types and fail.
    if (Status s = read_record_into<T>(std::get<Kind>(*result), o, fields); !s)
        return s.error();
    return result;
}

// Walks the object twice, once for the tag and once in read_kind for the fields. A bad tag is
// therefore reported before a bad field, even when the field comes first in the text.
ReadResult<AlertDetails> read_details_object(const Value& o) {
    // The tag first, wherever it stands; then the variant's keys from the same object.
    std::optional<AlertType> tag;
    simdjson::dom::object members;
    if (o.json().get_object().get(members))
        return invalid_type(o, "an object", "");
    for (auto [key, v] : members) {
        if (key != "type")
            continue;
        // A repeated tag has to be caught here: no variant table names "type", so the second walk
        // skips it as an unknown key.
        if (tag)
            return duplicate_field("type");
        AlertType kind{};
        if (Status s = read_enum(o.at(v), "type", kind); !s)
            return s.error();
        tag = kind;
    }
    if (!tag)
        return missing_field("type");
    // The tag alone decides which keys count; those of other variants are ignored by the chosen
    // table.
    switch (*tag) {
    case AlertType::HodBreak:
        return read_kind<HodBreak>(o, HOD_FIELDS);
    case AlertType::LodBreak:
        return read_kind<LodBreak>(o, LOD_FIELDS);
    case AlertType::VolumeAcceleration:
        return read_kind<VolumeAcceleration>(o, VOLUME_FIELDS);
    case AlertType::TopReversal:
        return read_kind<TopReversal>(o, TOP_FIELDS);
    case AlertType::BottomReversal:
        return read_kind<BottomReversal>(o, BOTTOM_FIELDS);
    case AlertType::Squeeze:
        return read_kind<Squeeze>(o, SQUEEZE_FIELDS);
    case AlertType::MicroSqueeze:
        return read_kind<MicroSqueeze>(o, SQUEEZE_FIELDS);
    }
    // Reached only for a tag that no case handles. A new alert type needs its own case and table
    // above, or its details end here.
    return missing_field("type");
}

Status read_details(const Value& value, std::string_view key, AlertDetails& out) {
    // Checked before the call so that the refusal carries `key`; read_details_object knows no key
    // and would name an empty one.
    if (!value.json().is_object())
        return invalid_type(value, "an object", key);
    auto r = read_details_object(value);
    // Problems inside the object get their place appended, such as "missing field `type` in
    // `details`".
    if (!r)
        return nested(r.error(), key);
    // Assigned only after the whole object was read, so a refusal leaves `out` as it was.
    out = std::move(*r);
    return {};
}

// --- the flat document: the keys of three records side by side ---

constexpr Fields EVALUATED_FIELDS{std::array{
    Field{"recommendation", REQUIRED,
          into<&EvaluatedAlert::recommendation, read_enum<TradeRecommendation>>},
    Field{"confidence_score", REQUIRED, into<&EvaluatedAlert::confidence_score, read_f64>},
    Field{"total_points", DEFAULTED, into<&EvaluatedAlert::total_points, read_i32>},
    Field{"historical_win_rate", DEFAULTED, into<&EvaluatedAlert::historical_win_rate, read_f64>},
    Field{"sample_size", DEFAULTED, into<&EvaluatedAlert::sample_size, read_i32>},
    Field{"reasoning", REQUIRED, into<&EvaluatedAlert::reasoning, read_strings>},
    Field{"evaluation_latency_us", REQUIRED,
          into<&EvaluatedAlert::evaluation_latency_us, read_u64>},
}};

using Enriched = EnrichedAlert;
// Only `quality_tier` must come. The order matters: a key's position here, plus ENRICHED_FIRST, is
// its position in DOCUMENT_KEYS and its bit in the masks.
constexpr Fields ENRICHED_FIELDS{std::array{
    Field{"quality_tier", REQUIRED, into<&Enriched::quality_tier, read_enum<QualityTier>>},
    Field{"company_name", DEFAULTED, into<&Enriched::company_name, read_string>},
    Field{"industry", DEFAULTED, into<&Enriched::industry, read_string>},
    Field{"sector", DEFAULTED, into<&Enriched::sector, read_string>},
    Field{"avg_volume", DEFAULTED, into<&Enriched::avg_volume, read_i64>},
    Field{"gap_percent", DEFAULTED, into<&Enriched::gap_percent, read_f64>},
    Field{"previous_close", DEFAULTED, into<&Enriched::previous_close, read_f64>},
    Field{"session_open", DEFAULTED, into<&Enriched::session_open, read_f64>},
    Field{"short_percent", DEFAULTED, into<&Enriched::short_percent, read_f64>},
    Field{"market_cap", DEFAULTED, into<&Enriched::market_cap, read_f64>},
    Field{"country", DEFAULTED, into<&Enriched::country, read_string>},
    Field{"float_shares", DEFAULTED, into<&Enriched::float_shares, read_i64>},
    Field{"true_hod", DEFAULTED, into<&Enriched::true_hod, read_f64>},
    Field{"watchlist_source", DEFAULTED, into<&Enriched::watchlist_source, read_string>},
    Field{"reverse_split_date", DEFAULTED, into<&Enriched::reverse_split_date, read_timestamp>},
    Field{"is_etf", DEFAULTED, into<&Enriched::is_etf, read_bool>},
    Field{"shortable_indicator", DEFAULTED, into<&Enriched::shortable_indicator, read_f64>},
    Field{"shortable_shares", DEFAULTED, into<&Enriched::shortable_shares, read_i64>},
    Field{"dollar_volume", DEFAULTED, into<&Enriched::dollar_volume, read_f64>},
    Field{"has_breaking_news", DEFAULTED, into<&Enriched::has_breaking_news, read_bool>},
    Field{"breaking_news_keywords", DEFAULTED,
          into<&Enriched::breaking_news_keywords, read_strings>},
    Field{"news_sentiment", DEFAULTED, into<&Enriched::news_sentiment, read_f32>},
    Field{"latest_news_ts", DEFAULTED, into<&Enriched::latest_news_ts, read_timestamp>},
    Field{"news_headline", DEFAULTED, into<&Enriched::news_headline, read_string>},
    Field{"is_contract_news", DEFAULTED, into<&Enriched::is_contract_news, read_bool>},
    Field{"subscription_type", DEFAULTED, into<&Enriched::subscription_type, read_string>},
}};

// `details` is the one nested object of the document; the other keys lie flat beside those of the
// two outer records.
constexpr Fields ALERT_FIELDS{std::array{
    Field{"symbol", REQUIRED, into<&Alert::symbol, read_string>},
    Field{"timestamp", REQUIRED, into<&Alert::timestamp, read_timestamp>},
    Field{"alert_type", REQUIRED, into<&Alert::alert_type, read_enum<AlertType>>},
    Field{"price", REQUIRED, into<&Alert::price, read_f64>},
    Field{"volume", REQUIRED, into<&Alert::volume, read_i64>},
    Field{"volume_ratio", REQUIRED, into<&Alert::volume_ratio, read_f64>},
    Field{"session", REQUIRED, into<&Alert::session, read_enum<TradingSession>>},
    Field{"details", REQUIRED, into<&Alert::details, read_details>},
    Field{"data_source", DEFAULTED, into<&Alert::data_source, read_string>},
}};

// The document's keys: the evaluation's, then the enrichment's, then the raw alert's, each in
// its table's order. One key set for all three, so that a key costs one lookup.
constexpr std::size_t ENRICHED_FIRST = EVALUATED_FIELDS.size();
// With 7 evaluation keys and 26 enrichment keys, the raw alert starts at 33; its 9 keys end at 41,
// so 42 of the 64 positions a KeySet allows are taken.
constexpr std::size_t ALERT_FIRST = ENRICHED_FIRST + ENRICHED_FIELDS.size();
// The three loops must keep the order that ENRICHED_FIRST and ALERT_FIRST assume, since the reader
// subtracts those offsets to find a field. A name used in two tables would share a home slot with
// itself and fail the assertion below.
constexpr KeySet DOCUMENT_KEYS{[] {
    std::array<std::string_view, ALERT_FIRST + ALERT_FIELDS.size()> names{};
    auto to = names.begin();
    for (auto n : EVALUATED_FIELDS.names())
        *to++ = n;
    for (auto n : ENRICHED_FIELDS.names())
        *to++ = n;
    for (auto n : ALERT_FIELDS.names())
        *to++ = n;
    return names;
}()};
// The evaluation starts at position 0 and needs no shift: positions 0, 1, 5 and 6 are required,
// which gives 0x63. The enrichment's single required key becomes bit 7, and the raw alert's eight
// become bits 33 to 40.
constexpr std::uint64_t EVALUATED_REQUIRED = EVALUATED_FIELDS.required();
constexpr std::uint64_t ENRICHED_REQUIRED = ENRICHED_FIELDS.required() << ENRICHED_FIRST;
constexpr std::uint64_t ALERT_REQUIRED = ALERT_FIELDS.required() << ALERT_FIRST;
// Every name in its own slot: a key costs one hash and one comparison.
static_assert(DOCUMENT_KEYS.perfect() && HOD_FIELDS.keys().perfect() &&
              LOD_FIELDS.keys().perfect() && VOLUME_FIELDS.keys().perfect() &&
              TOP_FIELDS.keys().perfect() && BOTTOM_FIELDS.keys().perfect() &&
              SQUEEZE_FIELDS.keys().perfect());

// A key of an inner record set aside for later. `key` and `value` refer to the parsed document, so
// an entry is usable only while that document is.
struct Pending {
    // Position in DOCUMENT_KEYS, not in the record's own table; from ENRICHED_FIRST up.
    int index;
    std::string_view key;
    Value value;
};

} // namespace

// Reads in three stages: evaluation, enrichment, raw alert, each finished with its check for
// missing keys before the next begins. With a malformed `price` and no `reasoning`, the missing
// `reasoning` is what gets reported. The waiting list belongs to the thread, so no field reader
// called from here may call this function again.
ReadResult<EvaluatedAlert> read_evaluated_alert(const Value& value) {
    simdjson::dom::object object;
    if (value.json().get_object().get(object))
        return ReadError{
            fmt::format("invalid type: {}, expected an evaluated alert object", describe(value))};

    // The evaluation's own keys are read as they come; the keys of the two inner records wait,
    // in arrival order, until the evaluation is complete, and are then read record by record.
    // So the first problem reported is the outer record's, as the records nest.
    thread_local std::vector<Pending> pending;
    // Cleared on entry because an early return leaves entries of an earlier document behind; the
    // list keeps its capacity for the next call.
    pending.clear();
    // Filled in place: the record is large, and a move would cost as much as a field walk.
    ReadResult<EvaluatedAlert> result{boost::system::in_place_value};
    EvaluatedAlert& out = *result;
    std::uint64_t seen = 0;
    for (auto [key, v] : object) {
        int i = DOCUMENT_KEYS.find(key);
        if (i < 0)
            continue;
        // Nothing is checked for these keys yet: a duplicate `symbol` shows up only in the raw
        // alert's pass below.
        if (static_cast<std::size_t>(i) >= ENRICHED_FIRST) {
            pending.push_back({i, key, value.at(v)});
            continue;
        }
        std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit)
            return duplicate_field(key);
        seen |= bit;
        if (Status s = EVALUATED_FIELDS[static_cast<std::size_t>(i)].read(out, key, value.at(v));
            !s)
            return s.error();
    }
    if (auto missing = DOCUMENT_KEYS.first_missing(EVALUATED_REQUIRED, seen))
        return missing_field(*missing);

    // Level 0 reads the enrichment, level 1 the raw alert. Both share `seen` with the walk above,
    // which works because the three records occupy separate bits.
    for (int level = 0; level < 2; ++level) {
        bool enriched = level == 0;
        for (const Pending& p : pending) {
            // Skips entries of the other record. `price` has index 36, not below 33, so it is
            // passed over at level 0 and read at level 1.
            if ((static_cast<std::size_t>(p.index) < ALERT_FIRST) != enriched)
                continue;
            std::uint64_t bit = std::uint64_t{1} << p.index;
            if (seen & bit)
                return duplicate_field(p.key);
            seen |= bit;
            const auto i = static_cast<std::size_t>(p.index);
            // Removing the offset gives the position in the record's own table: `price` is 36 - 33
            // = 3 in ALERT_FIELDS.
            Status s = enriched
                           ? ENRICHED_FIELDS[i - ENRICHED_FIRST].read(out.enriched, p.key, p.value)
                           : ALERT_FIELDS[i - ALERT_FIRST].read(out.enriched.alert, p.key, p.value);
            if (!s)
                return s.error();
        }
        // Masked to the current record, so that level 0 does not report raw alert keys that simply
        // have not been read yet.
        std::uint64_t required = enriched ? ENRICHED_REQUIRED : ALERT_REQUIRED;
        if (auto missing = DOCUMENT_KEYS.first_missing(required, seen))
            return missing_field(*missing);
    }
    return result;
}

} // namespace detail

// Parsing reuses the thread's parser, which invalidates values still held from an earlier parse on
// this thread. `document` stays a named local because the values handed on refer to its list of
// wide integers.
ReadResult<EvaluatedAlert> EvaluatedAlert::from_json_bytes(JsonText body) {
    auto document = detail::parse_json(detail::thread_parser(), body);
    if (!document)
        return document.error();
    return detail::read_evaluated_alert(document->root());
}

} // namespace larkspire::types
