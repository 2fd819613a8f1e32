// The strict field readers of the JSON readers: the messages that name what is wrong, the key
// sets of records, a reader for each kind of field, and the table of a record's fields that one
// walk of an object reads. Internal: it names simdjson, so only targets linking
// `larkspire_types_json` see it; the public record headers stay free of it.
//
// Every reader takes the key it reads (for the message) and writes its field only on success.
// Messages follow one pattern: "invalid type: <found>, expected <kind> for `key`",
// "invalid value: <found>, expected <kind> for `key`", "missing field `key`",
// "duplicate field `key`", "unknown variant `x`, expected one of `a`, `b` for `key`".
// Readers never parse: they read values of a document the caller parsed and keeps alive, so
// one parse can serve an envelope and its payload.
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/detail/json_parse.hpp>
#include <larkspire/types/news.hpp>
#include <larkspire/types/read_error.hpp>
#include <larkspire/types/time.hpp>

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace larkspire::types::detail {

using Status = ReadResult<void>;

// --- Messages ---

// What a value is, in the words of the messages: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
[[nodiscard]] std::string describe(const Value& value);
[[nodiscard]] ReadError
invalid_type(const Value& value, std::string_view expected, std::string_view key);
[[nodiscard]] ReadError missing_field(std::string_view key);
[[nodiscard]] ReadError duplicate_field(std::string_view key);
[[nodiscard]] ReadError unknown_variant(std::string_view found,
                                        std::span<const std::string_view> accepted,
                                        std::string_view key);
// The same error with " in `where`" appended: the place of a nested object.
[[nodiscard]] ReadError nested(ReadError error, std::string_view where);

// --- Keys of one record ---

// Maps the key names of one record to their positions, with an open-addressed hash table built
// at compile time; up to 64 names, so a record's presence fits in one 64-bit mask.
template <std::size_t N> class KeySet {
    static_assert(N <= 64);
    // At least four slots per name: a seed that puts every name in a slot of its own is then
    // found within a few dozen tries.
    static constexpr std::size_t SLOTS = [] {
        std::size_t s = 8;
        while (s < 4 * N)
            s *= 2;
        return s;
    }();
    static constexpr unsigned SLOT_BITS = static_cast<unsigned>(std::countr_zero(SLOTS));

  public:
    consteval explicit KeySet(std::array<std::string_view, N> names) : names_(names) {
        // Seeds are tried until every name sits in its own home slot, so that a lookup is one
        // hash and one comparison. Should none within the bound do, the seed with the fewest
        // probes is kept, and lookups probe on.
        std::size_t best_cost = ~std::size_t{0};
        std::uint64_t best_seed = 0;
        for (std::uint64_t seed = 0; seed < 2000 && best_cost > N; ++seed) {
            multiplier_ = multiplier_for(seed);
            if (const std::size_t cost = fill(); cost < best_cost) {
                best_cost = cost;
                best_seed = seed;
            }
        }
        multiplier_ = multiplier_for(best_seed);
        perfect_ = fill() == N;
    }

    // The position of `key`, or -1 when the record does not name it.
    [[nodiscard]] constexpr int find(std::string_view key) const {
        std::size_t h = hash(key);
        if (perfect_) {
            const int i = slots_[h];
            return i >= 0 && same(names_[static_cast<std::size_t>(i)], key) ? i : -1;
        }
        while (slots_[h] >= 0) {
            if (same(names_[static_cast<std::size_t>(slots_[h])], key))
                return slots_[h];
            h = (h + 1) & (SLOTS - 1);
        }
        return -1;
    }

    [[nodiscard]] constexpr std::string_view name(std::size_t i) const { return names_[i]; }
    [[nodiscard]] static constexpr std::size_t size() { return N; }
    // Every name in its home slot (what the seed search aims for).
    [[nodiscard]] constexpr bool perfect() const { return perfect_; }

    // The first name whose bit is set in `required` and clear in `seen`, in declaration order.
    [[nodiscard]] constexpr std::optional<std::string_view>
    first_missing(std::uint64_t required, std::uint64_t seen) const {
        const std::uint64_t missing = required & ~seen;
        if (missing == 0)
            return std::nullopt;
        return names_[static_cast<std::size_t>(std::countr_zero(missing))];
    }

  private:
    // Places every name (linear probing) and returns the probes that looking each one up
    // takes, in total.
    constexpr std::size_t fill() {
        for (auto& slot : slots_)
            slot = -1;
        std::size_t cost = 0;
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t h = hash(names_[i]);
            ++cost;
            while (slots_[h] >= 0) {
                h = (h + 1) & (SLOTS - 1);
                ++cost;
            }
            slots_[h] = static_cast<std::int8_t>(i);
        }
        return cost;
    }

    // The length and four sampled bytes tell the names of a record apart; one multiplication
    // by the seed's odd constant spreads them over the slots (its high bits).
    constexpr std::size_t hash(std::string_view s) const {
        if (s.empty())
            return 0;
        auto at = [&](std::size_t i) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(s[i]));
        };
        const std::uint64_t x = s.size() | at(0) << 8 | at(s.size() - 1) << 16 |
                                at(s.size() / 2) << 24 | at(s.size() > 1 ? 1 : 0) << 32;
        return static_cast<std::size_t>((x * multiplier_) >> (64 - SLOT_BITS));
    }

    // An odd 64-bit constant per seed (the splitmix64 sequence).
    static constexpr std::uint64_t multiplier_for(std::uint64_t seed) {
        std::uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return (x ^ (x >> 31)) | 1;
    }

    // Keys are short: whole words compared (the last one overlapping the one before), which
    // beats a call to memcmp and a byte loop.
    static constexpr bool same(std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        const std::size_t n = a.size();
        if (std::is_constant_evaluated() || n < 4) {
            for (std::size_t i = 0; i < n; ++i) {
                if (a[i] != b[i])
                    return false;
            }
            return true;
        }
        if (n < 8)
            return word<std::uint32_t>(a, 0) == word<std::uint32_t>(b, 0) &&
                   word<std::uint32_t>(a, n - 4) == word<std::uint32_t>(b, n - 4);
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (word<std::uint64_t>(a, i) != word<std::uint64_t>(b, i))
                return false;
        }
        return word<std::uint64_t>(a, n - 8) == word<std::uint64_t>(b, n - 8);
    }

    template <class Word> static Word word(std::string_view s, std::size_t at) {
        Word w;
        std::memcpy(&w, s.data() + at, sizeof w);
        return w;
    }

    std::array<std::string_view, N> names_;
    std::array<std::int8_t, SLOTS> slots_{};
    std::uint64_t multiplier_ = 1;
    bool perfect_ = false;
};

// --- Field readers: a value of the kind, else an error naming `key` ---

// The three commonest readers are inline: a record reads each through a table of fields, and a
// call of its own would cost about as much as the read.

// JSON string, copied.
[[nodiscard]] inline Status read_string(const Value& v, std::string_view key, std::string& out) {
    std::string_view s;
    if (v.json().get_string().get(s))
        return invalid_type(v, "a string", key);
    out.assign(s);
    return {};
}
// true or false.
[[nodiscard]] inline Status read_bool(const Value& v, std::string_view key, bool& out) {
    bool b = false;
    if (v.json().get_bool().get(b))
        return invalid_type(v, "a boolean", key);
    out = b;
    return {};
}
// Any JSON number, as a 64-bit float.
[[nodiscard]] inline Status read_f64(const Value& v, std::string_view key, double& out) {
    double d = 0;
    if (v.json().get_double().get(d))
        return invalid_type(v, "f64", key);
    out = d;
    return {};
}
// Any JSON number, rounded to the nearest 32-bit float (beyond its range: infinity).
[[nodiscard]] Status read_f32(const Value& v, std::string_view key, float& out);
// Integers written without fraction or exponent, within the range of the type; a fraction or
// an exponent is an invalid type, an integer out of range an invalid value.
[[nodiscard]] Status read_i64(const Value& v, std::string_view key, std::int64_t& out);
[[nodiscard]] Status read_i32(const Value& v, std::string_view key, std::int32_t& out);
[[nodiscard]] Status read_u32(const Value& v, std::string_view key, std::uint32_t& out);
[[nodiscard]] Status read_u64(const Value& v, std::string_view key, std::uint64_t& out);
[[nodiscard]] Status read_usize(const Value& v, std::string_view key, std::size_t& out);
// JSON array of strings, in order.
[[nodiscard]] Status
read_strings(const Value& v, std::string_view key, std::vector<std::string>& out);
// RFC 3339 timestamp string (see parse_rfc3339); a malformed text gives that reader's message.
[[nodiscard]] Status read_timestamp(const Value& v, std::string_view key, UtcTime& out);
// A string equal to one of `names` (case-sensitive); the position of the match.
[[nodiscard]] Status read_variant(const Value& v,
                                  std::string_view key,
                                  std::span<const std::string_view> names,
                                  std::size_t& out);

// The spellings of each enumeration, at the positions of their values.
constexpr std::span<const std::string_view> names_of(AlertType) { return ALERT_TYPE_NAMES; }
constexpr std::span<const std::string_view> names_of(TradeRecommendation) {
    return TRADE_RECOMMENDATION_NAMES;
}
constexpr std::span<const std::string_view> names_of(QualityTier) { return QUALITY_TIER_NAMES; }
constexpr std::span<const std::string_view> names_of(TradingSession) {
    return TRADING_SESSION_NAMES;
}

// One of the enumeration's spellings (case-sensitive), as the value at its position.
template <class Enum>
[[nodiscard]] Status read_enum(const Value& v, std::string_view key, Enum& out) {
    std::size_t index = 0;
    if (auto s = read_variant(v, key, names_of(Enum{}), index); !s)
        return s;
    out = static_cast<Enum>(index);
    return {};
}

// Optional keys: null means none; any other value is read as the plain kind.
template <class T, class Reader>
[[nodiscard]] Status
read_optional(const Value& v, std::string_view key, std::optional<T>& out, Reader reader) {
    if (v.json().is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = reader(v, key, value); !s)
        return s;
    out = std::move(value);
    return {};
}

// --- Records: one table of fields each ---

// Whether a record's key must come. A defaulted key that does not come leaves its member as the
// record's default construction made it (an optional member empty).
enum class Presence : bool { Required, Defaulted };
inline constexpr Presence REQUIRED = Presence::Required;
inline constexpr Presence DEFAULTED = Presence::Defaulted;

// One key of record `T`: its name, whether it must come, and what reads its value into the
// record.
template <class T> struct Field {
    using Reader = Status (*)(T& record, std::string_view key, const Value& value);
    constexpr Field(std::string_view key_name, Presence presence_of_key, Reader read_value)
        : key(key_name), presence(presence_of_key), read(read_value) {}

    std::string_view key;
    Presence presence;
    Reader read;
};

namespace fields_detail {
template <class M> struct Member;
template <class M, class R> struct Member<M R::*> {
    using Record = R;
    using Type = M;
};
template <class T> inline constexpr bool IS_OPTIONAL = false;
template <class T> inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;

template <auto MEMBER, auto READER>
Status read_member(typename Member<decltype(MEMBER)>::Record& record,
                   std::string_view key,
                   const Value& value) {
    auto& target = record.*MEMBER;
    if constexpr (IS_OPTIONAL<typename Member<decltype(MEMBER)>::Type>)
        return read_optional(value, key, target, READER);
    else
        return READER(value, key, target);
}
} // namespace fields_detail

// The reader of one member: `READER(value, key, record.*MEMBER)` for a plain member; for an
// optional member null makes it empty and any other value goes through READER.
template <auto MEMBER, auto READER>
inline constexpr auto into = &fields_detail::read_member<MEMBER, READER>;

// The table of one record's fields (written in the record's declaration order), with the key set
// and the required set derived from it: a key's position in the table is its bit in the masks,
// and missing keys are named in table order.
template <class T, std::size_t N> class Fields {
  public:
    consteval explicit Fields(std::array<Field<T>, N> fields)
        : fields_(fields), keys_(key_names(fields)), required_(required_of(fields)) {}

    [[nodiscard]] constexpr const KeySet<N>& keys() const { return keys_; }
    // Bit i set: the key at position i is required.
    [[nodiscard]] constexpr std::uint64_t required() const { return required_; }
    [[nodiscard]] constexpr const Field<T>& operator[](std::size_t i) const { return fields_[i]; }
    [[nodiscard]] static constexpr std::size_t size() { return N; }
    [[nodiscard]] constexpr std::array<std::string_view, N> names() const {
        return key_names(fields_);
    }

  private:
    static constexpr std::array<std::string_view, N>
    key_names(const std::array<Field<T>, N>& fields) {
        std::array<std::string_view, N> names{};
        for (std::size_t i = 0; i < N; ++i)
            names[i] = fields[i].key;
        return names;
    }
    static constexpr std::uint64_t required_of(const std::array<Field<T>, N>& fields) {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].presence == REQUIRED)
                mask |= std::uint64_t{1} << i;
        return mask;
    }

    std::array<Field<T>, N> fields_;
    KeySet<N> keys_;
    std::uint64_t required_;
};

// Walks the object `object` once in arrival order (the callers, which name what they expected,
// have found it to be one; another value is an invalid type). Each key of the table is read at
// once, so the first problem in the text is the one reported; a key seen twice is a duplicate
// field; other keys are ignored. Then the first required key (in table order) that never came
// is a missing field.
//
// `record` starts as the caller made it; read_record_into fills one the caller placed where the
// record is to stay (a large record then is not moved out of a result).
template <class T, std::size_t N>
[[nodiscard]] Status read_record_into(T& record, const Value& object, const Fields<T, N>& fields) {
    simdjson::dom::object members;
    if (object.json().get_object().get(members))
        return invalid_type(object, "an object", "");
    std::uint64_t seen = 0;
    for (auto [key, value] : members) {
        const int i = fields.keys().find(key);
        if (i < 0)
            continue;
        const std::uint64_t bit = std::uint64_t{1} << static_cast<unsigned>(i);
        if (seen & bit)
            return duplicate_field(key);
        seen |= bit;
        if (Status s = fields[static_cast<std::size_t>(i)].read(record, key, object.at(value)); !s)
            return s.error();
    }
    if (auto missing = fields.keys().first_missing(fields.required(), seen))
        return missing_field(*missing);
    return {};
}

// The same into a default-constructed record.
template <class T, std::size_t N>
[[nodiscard]] ReadResult<T> read_record(const Value& object, const Fields<T, N>& fields) {
    T record{};
    if (Status s = read_record_into(record, object, fields); !s)
        return s.error();
    return record;
}

} // namespace larkspire::types::detail
