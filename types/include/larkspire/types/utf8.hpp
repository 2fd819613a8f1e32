// UTF-8 as the system reads and writes it: one scalar decoded strictly, whole texts validated,
// valid texts counted and cut by characters, one scalar encoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspire::types::utf8 {

// What a text starts with.
enum class Status : std::uint8_t {
    Scalar,     // one Unicode scalar, well-formed
    Incomplete, // the text ends before the sequence that its first byte announces (or is empty)
    Invalid,    // bytes that no well-formed text holds
};

struct Decoded {
    Status status = Status::Invalid;
    std::uint8_t length = 0; // bytes of the scalar; 0 unless status is Scalar
    char32_t scalar = 0;
};

// Decodes the scalar at the start of `text` strictly: the shortest form only, no surrogates,
// nothing beyond U+10FFFF. A lead byte that no well-formed sequence starts with (a continuation
// byte, 0xC0, 0xC1, 0xF5 to 0xFF) is Invalid at once; so is a sequence with a wrong second or
// later byte. Incomplete is told only by the length the lead byte announces.
[[nodiscard]] constexpr Decoded decode(std::string_view text) {
    if (text.empty())
        return {Status::Incomplete, 0, 0};
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {Status::Scalar, 1, lead};
    // The second byte's range excludes overlong forms (after 0xE0, 0xF0), surrogates (after
    // 0xED) and values beyond U+10FFFF (after 0xF4).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t scalar = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return {Status::Invalid, 0, 0};
    }
    if (text.size() < length)
        return {Status::Incomplete, 0, 0};
    if (byte(1) < low || byte(1) > high)
        return {Status::Invalid, 0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {Status::Invalid, 0, 0};
        scalar = (scalar << 6) | (byte(i) & 0x3F);
    }
    return {Status::Scalar, static_cast<std::uint8_t>(length), scalar};
}

// True when the whole of `text` is well-formed UTF-8 in the sense of decode.
[[nodiscard]] bool is_valid(std::string_view text);

// The length of the sequence that `lead` starts, by its high bits alone: 1 for ASCII, 2, 3 or 4
// from 0xC0, 0xE0 and 0xF0 up; 1 for a continuation byte, so that a walk over any bytes moves
// on. Meant for walking text already known to be valid.
[[nodiscard]] constexpr std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// The number of characters (scalars) of valid `text`.
[[nodiscard]] constexpr std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();
         i += sequence_length(static_cast<unsigned char>(text[i])))
        ++n;
    return n;
}

// The first `n` characters of valid `text` (all of it when it has fewer).
[[nodiscard]] constexpr std::string_view prefix(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < text.size(); ++taken)
        i += sequence_length(static_cast<unsigned char>(text[i]));
    return text.substr(0, i < text.size() ? i : text.size());
}

// One scalar's bytes.
struct Encoded {
    std::array<char, 4> bytes{};
    std::uint8_t size = 0;
    [[nodiscard]] constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// The UTF-8 form of `scalar`; a value that is no scalar (a surrogate, beyond U+10FFFF) is
// written as U+FFFD.
[[nodiscard]] constexpr Encoded encode(char32_t scalar) {
    if (scalar >= 0xD800 && (scalar <= 0xDFFF || scalar > 0x10FFFF))
        scalar = 0xFFFD;
    Encoded e;
    const auto put = [&e](char32_t bits) { e.bytes[e.size++] = static_cast<char>(bits); };
    if (scalar < 0x80) {
        put(scalar);
    } else if (scalar < 0x800) {
        put(0xC0 | (scalar >> 6));
        put(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        put(0xE0 | (scalar >> 12));
        put(0x80 | ((scalar >> 6) & 0x3F));
        put(0x80 | (scalar & 0x3F));
    } else {
        put(0xF0 | (scalar >> 18));
        put(0x80 | ((scalar >> 12) & 0x3F));
        put(0x80 | ((scalar >> 6) & 0x3F));
        put(0x80 | (scalar & 0x3F));
    }
    return e;
}

} // namespace larkspire::types::utf8
