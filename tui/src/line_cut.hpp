// Measuring and sanitizing the text the display writes: the columns a line takes on screen, and
// outside text with its control characters replaced. cut_lines and sanitize_for_terminal are
// declared in display.hpp.
#pragma once

#include "piece.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vantorel::tui {

// Columns that one line of text takes on screen: escape sequences and other controls take
// none, every UTF-8 character one.
std::size_t columns_of(std::string_view text);

inline bool needs_sanitizing(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == 0xC2;
    });
}

// Appends what sanitize_for_terminal makes of `text`.
template <class Out> void put_sanitized(Out& out, std::string_view text) {
    if (!needs_sanitizing(text)) {
        put(out, text);
        return;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            put(out, "\xEF\xBF\xBD");
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            put(out, "\xEF\xBF\xBD");
            ++i;
        } else {
            put(out, text.substr(i, 1));
        }
    }
}

} // namespace vantorel::tui
