/*
 * Turns parsed JSON values into C++ fields, or into an error message that says what was found,
 * what was expected and under which key. The readers test the value's kind first, then its range
 * or content, and write to the output argument only on success, so a failed read leaves the
 * caller's field as it was. Kind mismatches go through invalid_type and integers that don't fit
 * through out_of_range; both use describe for the found value and for_key for the ending.
 * simdjson's get calls return an error code, so a true condition around them is the failure
 * branch.
 */
#include <larkspire/types/detail/json_fields.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

namespace larkspire::types::detail {

namespace {

std::string quoted(std::string_view s) {
    // Counted in bytes: a 65-byte string shows its first 64 bytes and then the dots, which keeps a
    // huge value from flooding the message.
    constexpr std::size_t SHOWN = 64;
    std::string out = "\"";
    out.append(s.substr(0, SHOWN));
    if (s.size() > SHOWN)
        out += "...";
    out += '"';
    return out;
}

// " for `key`", or nothing for no key.
std::string for_key(std::string_view key) {
    return key.empty() ? std::string() : fmt::format(" for `{}`", key);
}

} // namespace

std::string describe(const Value& v) {
    using simdjson::dom::element_type;
    const simdjson::dom::element value = v.json();
    switch (value.type()) {
    case element_type::ARRAY:
        return "sequence";
    case element_type::OBJECT:
        return "map";
    case element_type::INT64:
        return fmt::format("integer `{}`", std::int64_t(value.get_int64()));
    case element_type::UINT64:
        return fmt::format("integer `{}`", std::uint64_t(value.get_uint64()));
    case element_type::DOUBLE: {
        // Must come before the double is formatted: 100000000000000000000 is held as a double and
        // would otherwise be described as floating point `1e+20`, not as the integer that was
        // written.
        if (const std::string* wide = v.wide_integer())
            return fmt::format("integer `{}`", *wide);
        std::string text = fmt::format("{}", double(value.get_double()));
        // A whole double can format without a fraction, so 3.0 may give "3"; the suffix keeps it
        // from looking like an integer. The "n" in the set catches inf and nan, and "e" catches
        // forms like 1e+20.
        if (text.find_first_of(".eEn") == std::string::npos)
            text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    case element_type::STRING:
        return "string " + quoted(std::string_view(value.get_string()));
    case element_type::BOOL:
        return fmt::format("boolean `{}`", bool(value.get_bool()));
    case element_type::NULL_VALUE:
        return "null";
    }
    return "unknown value";
}

ReadError invalid_type(const Value& value, std::string_view expected, std::string_view key) {
    return ReadError{
        fmt::format("invalid type: {}, expected {}{}", describe(value), expected, for_key(key))};
}

ReadError missing_field(std::string_view key) {
    return ReadError{fmt::format("missing field `{}`", key)};
}

ReadError duplicate_field(std::string_view key) {
    return ReadError{fmt::format("duplicate field `{}`", key)};
}

ReadError unknown_variant(std::string_view found,
                          std::span<const std::string_view> accepted,
                          std::string_view key) {
    std::string message = fmt::format("unknown variant `{}`, expected ", found.substr(0, 64));
    if (accepted.size() == 1) {
        fmt::format_to(std::back_inserter(message), "`{}`", accepted[0]);
    } else {
        // With names a and b and key k, a found x gives: unknown variant `x`, expected one of `a`,
        // `b` for `k`.
        message += "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i)
            fmt::format_to(std::back_inserter(message), "{}`{}`", i == 0 ? "" : ", ", accepted[i]);
    }
    message += for_key(key);
    return ReadError{std::move(message)};
}

// Appends to the message, so calls made from the innermost level outwards read in that order: "...
// in `inner` in `outer`".
ReadError nested(ReadError error, std::string_view where) {
    fmt::format_to(std::back_inserter(error.message), " in `{}`", where);
    return error;
}

// ---------------------------------------------------------------------------------------------
// Field readers.

namespace {

// For a value of the right kind that doesn't fit: 3000000000 read as i32 gives "invalid value:
// integer `3000000000`, expected i32" plus the key.
ReadError out_of_range(const Value& v, std::string_view expected, std::string_view key) {
    return ReadError{
        fmt::format("invalid value: {}, expected {}{}", describe(v), expected, for_key(key))};
}

// Integer readers share this: the text kind decides, then the range.
template <class T>
Status read_integer(const Value& v, std::string_view key, std::string_view kind, T& out) {
    using simdjson::dom::element_type;
    switch (v.json().type()) {
    case element_type::INT64: {
        // The switch has already established the type, so the unchecked access can't meet an error
        // here.
        std::int64_t i = v.json().get_int64().value_unsafe();
        // Compares by mathematical value, whatever the signedness: -1 is refused for u32 and not
        // wrapped to 4294967295.
        if (!std::in_range<T>(i))
            return out_of_range(v, kind, key);
        out = static_cast<T>(i);
        return {};
    }
    // simdjson uses this type only for integers above the signed 64-bit maximum, so
    // 9223372036854775808 lands here: u64 takes it, i64 and i32 refuse it.
    case element_type::UINT64: {
        std::uint64_t u = v.json().get_uint64().value_unsafe();
        if (!std::in_range<T>(u))
            return out_of_range(v, kind, key);
        out = static_cast<T>(u);
        return {};
    }
    case element_type::DOUBLE:
        // An integer beyond 64 bits, read as a double: out of range for every integer kind.
        if (v.wide_integer() != nullptr)
            return out_of_range(v, kind, key);
        // A real fraction or exponent form is the wrong kind even when its value is whole: 3.0 is
        // not accepted as 3.
        return invalid_type(v, kind, key);
    default:
        return invalid_type(v, kind, key);
    }
}

} // namespace

Status read_f32(const Value& v, std::string_view key, float& out) {
    double d = 0;
    // get_double also converts integer values, so 3 is accepted as well as 3.0.
    if (v.json().get_double().get(d))
        return invalid_type(v, "f32", key);
    // Rounding to the nearest float; beyond the largest float (and its half step) lies
    // infinity, which a plain conversion would leave undefined.
    constexpr double LIMIT = 0x1.ffffffp127;
    // 3.4028235e38 is still below the limit and becomes the largest float, while 3.4028236e38
    // becomes infinity.
    if (d >= LIMIT)
        out = std::numeric_limits<float>::infinity();
    else if (d <= -LIMIT)
        out = -std::numeric_limits<float>::infinity();
    else
        out = static_cast<float>(d);
    return {};
}

Status read_i64(const Value& v, std::string_view key, std::int64_t& out) {
    return read_integer(v, key, "i64", out);
}
Status read_i32(const Value& v, std::string_view key, std::int32_t& out) {
    return read_integer(v, key, "i32", out);
}
Status read_u32(const Value& v, std::string_view key, std::uint32_t& out) {
    return read_integer(v, key, "u32", out);
}
Status read_u64(const Value& v, std::string_view key, std::uint64_t& out) {
    return read_integer(v, key, "u64", out);
}
// The accepted range follows the platform's size_t, though the message says usize everywhere.
Status read_usize(const Value& v, std::string_view key, std::size_t& out) {
    return read_integer(v, key, "usize", out);
}

Status read_strings(const Value& v, std::string_view key, std::vector<std::string>& out) {
    simdjson::dom::array array;
    if (v.json().get_array().get(array))
        return invalid_type(v, "a sequence", key);
    std::vector<std::string> items;
    // Only a hint: simdjson caps the reported size of very large arrays, and the vector grows past
    // it if needed.
    items.reserve(array.size());
    std::size_t index = 0;
    for (simdjson::dom::element item : array) {
        std::string_view s;
        // One bad element fails the whole read, and its index from 0 is put in the key: a number
        // in third place under tags is reported for `tags[2]`.
        if (item.get_string().get(s))
            return invalid_type(v.at(item), "a string", fmt::format("{}[{}]", key, index));
        // Copies the bytes, since the view points into the parser's own buffer, which the next
        // parse reuses.
        items.emplace_back(s);
        ++index;
    }
    out = std::move(items);
    return {};
}

Status read_timestamp(const Value& v, std::string_view key, UtcTime& out) {
    std::string_view s;
    if (v.json().get_string().get(s))
        return invalid_type(v, "an RFC 3339 date and time string", key);
    auto parsed = parse_rfc3339(s);
    if (!parsed) {
        ReadError e = parsed.error();
        // The time parser isn't given the key, so it is added to a copy of its error here.
        e.message += for_key(key);
        return e;
    }
    out = *parsed;
    return {};
}

// Gives back the position in names, not the text, so the order of names must match what the caller
// maps the index to. With names a and b, "b" gives 1. The comparison is exact, including case, and
// the first match wins.
Status read_variant(const Value& v,
                    std::string_view key,
                    std::span<const std::string_view> names,
                    std::size_t& out) {
    std::string_view s;
    if (v.json().get_string().get(s))
        return invalid_type(v, "a variant name", key);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) {
            out = i;
            return {};
        }
    }
    return unknown_variant(s, names, key);
}

} // namespace larkspire::types::detail
