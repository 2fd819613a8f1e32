// Cutting lines at a column and sanitizing outside text for the terminal.
#include "line_cut.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/tui/display.hpp>

#include <algorithm>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;

// Length of a CSI sequence ("ESC [", parameter and intermediate bytes, one final byte) or of
// another escape (ESC and one byte) starting at `i`.
std::size_t escape_length(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '[') {
        ++j;
        while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e))
            ++j;
    }
    return std::min(j + 1, text.size()) - i;
}

} // namespace

std::size_t columns_of(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            i += escape_length(text, i);
        } else if (c < 0x20) {
            ++i;
        } else {
            ++n;
            i += std::min(utf8::sequence_length(c), text.size() - i);
        }
    }
    return n;
}

std::string cut_lines(std::string_view text, std::size_t cols) {
    std::string out;
    out.reserve(text.size());
    std::size_t col = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            out.push_back(static_cast<char>(c));
            col = 0;
            ++i;
            continue;
        }
        if (c == 0x1b) {
            const std::size_t n = escape_length(text, i);
            out.append(text, i, n);
            i += n;
            continue;
        }
        if (c < 0x20) { // the bell and other controls take no column
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const std::size_t len = std::min(utf8::sequence_length(c), text.size() - i);
        if (col < cols)
            out.append(text, i, len);
        ++col;
        i += len;
    }
    return out;
}

std::string sanitize_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    put_sanitized(out, text);
    return out;
}

} // namespace vantorel::tui
