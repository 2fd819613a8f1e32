// Measuring and sanitizing the text the display writes: the columns a line takes on screen, and
// outside text with its control characters replaced.
#pragma once

#include "term/piece.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::tui {

// `text` with every line cut after `cols` columns: escape sequences are kept whole (they take
// no column, and those after the cut still apply), a UTF-8 character is kept or dropped whole,
// line ends stay.
[[nodiscard]] std::string cut_lines(std::string_view text, std::size_t cols);

// The text with each control character (C0, DEL, C1) replaced by U+FFFD, one column wide, so
// that outside text can never drive the terminal and the box keeps its widths.
[[nodiscard]] std::string sanitize_for_terminal(std::string_view text);

// The columns a terminal gives one character: none for a combining or enclosing mark or a
// format character, two for an East Asian wide or fullwidth one (CJK, most emoji), one for
// any other.
std::size_t char_columns(char32_t c);

// Columns that valid UTF-8 text without escape sequences takes on screen.
std::size_t text_columns(std::string_view text);

// The longest start of valid UTF-8 `text` that takes at most `cols` columns; the marks that
// follow its last character stay with it.
std::string_view column_prefix(std::string_view text, std::size_t cols);

// Columns that one line of text takes on screen: escape sequences and other controls take
// none, every character those of char_columns.
std::size_t columns_of(std::string_view text);

// The length of a sequence the display replaces that starts at `text`'s first byte, or 0: a
// C0 control or DEL (1 byte), a C1 control (2), a bidirectional control, which would reorder
// what follows it (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), or a line or
// paragraph separator (U+2028, U+2029).
inline std::size_t replaced_length(std::string_view text) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned c = byte(0);
    if (c < 0x20 || c == 0x7f)
        return 1;
    if (c == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F)
        return 2;
    if (c == 0xD8 && byte(1) == 0x9C)
        return 2;
    if (c == 0xE2 && byte(1) == 0x80 &&
        (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xA8 && byte(2) <= 0xAE)))
        return 3;
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9)
        return 3;
    return 0;
}

inline bool needs_sanitizing(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == 0xC2 || c == 0xD8 || c == 0xE2;
    });
}

// Appends what sanitize_for_terminal makes of `text`.
template <class Out> void put_sanitized(Out& out, std::string_view text) {
    if (!needs_sanitizing(text)) {
        put(out, text);
        return;
    }
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = replaced_length(text.substr(i))) {
            put(out, "\xEF\xBF\xBD");
            i += n;
        } else {
            put(out, text.substr(i, 1));
            ++i;
        }
    }
}

} // namespace vantorel::tui
