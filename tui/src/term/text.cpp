// Cutting lines at a column and sanitizing outside text for the terminal.
#include "term/text.hpp"

#include "term/char_width_table.hpp"

#include <larkspire/types/utf8.hpp>

#include <algorithm>
#include <iterator>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;

// Length of a CSI sequence ("ESC [", parameter and intermediate bytes, one final byte), of an
// operating system command ("ESC ]" to BEL or ST, as a hyperlink is) or of another escape (ESC
// and one byte) starting at `i`.
std::size_t escape_length(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == ']') {
        for (++j; j < text.size(); ++j) {
            if (text[j] == '\a')
                return j + 1 - i;
            if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')
                return j + 2 - i;
        }
        return text.size() - i;
    }
    if (j < text.size() && text[j] == '[') {
        ++j;
        while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e))
            ++j;
    }
    return std::min(j + 1, text.size()) - i;
}

// The character at the start of `text` and its length; a byte that starts no well-formed
// character counts as one character of one column.
struct Char {
    char32_t scalar;
    std::size_t length;
};
Char char_at(std::string_view text) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80)
        return {c, 1};
    const auto d = utf8::decode(text);
    if (d.status != utf8::Status::Scalar)
        return {U'\uFFFD', 1};
    return {d.scalar, d.length};
}

bool in(const width::CodeRange* begin, const width::CodeRange* end, char32_t c) {
    const auto* it = std::upper_bound(
        begin, end, c, [](char32_t value, const width::CodeRange& r) { return value < r.first; });
    return it != begin && c <= (it - 1)->last;
}

} // namespace

std::size_t char_columns(char32_t c) {
    if (c < 0x300)
        return 1;
    if (in(std::begin(width::ZERO_WIDTH), std::end(width::ZERO_WIDTH), c))
        return 0;
    if (c >= 0x1100 && in(std::begin(width::DOUBLE_WIDTH), std::end(width::DOUBLE_WIDTH), c))
        return 2;
    return 1;
}

std::size_t text_columns(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Char ch = char_at(text.substr(i));
        n += char_columns(ch.scalar);
        i += ch.length;
    }
    return n;
}

std::string_view column_prefix(std::string_view text, std::size_t cols) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const Char ch = char_at(text.substr(i));
        const std::size_t w = char_columns(ch.scalar);
        if (n + w > cols)
            break;
        n += w;
        i += ch.length;
    }
    return text.substr(0, i);
}

std::size_t columns_of(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            i += escape_length(text, i);
        } else if (c < 0x20) {
            ++i;
        } else {
            const Char ch = char_at(text.substr(i));
            n += char_columns(ch.scalar);
            i += ch.length;
        }
    }
    return n;
}

std::string cut_lines(std::string_view text, std::size_t cols) {
    std::string out;
    out.reserve(text.size());
    std::size_t col = 0;
    bool kept = true; // the last character
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            out.push_back(static_cast<char>(c));
            col = 0;
            kept = true;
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
        // A character is kept whole or dropped; a mark goes with the character before it.
        const Char ch = char_at(text.substr(i));
        const std::size_t w = char_columns(ch.scalar);
        kept = w == 0 ? kept : col + w <= cols;
        if (kept)
            out.append(text, i, ch.length);
        col += w;
        i += ch.length;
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
