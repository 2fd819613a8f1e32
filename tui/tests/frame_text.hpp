// What the front end's tests read of drawn text: the text as it shows (escape sequences and
// carriage returns removed), its lines, and its width as characters and as terminal columns.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace vantorel::tui {

// The text as it shows: escape sequences and carriage returns removed.
inline std::string visible(const std::string& s) {
    static const std::regex sequence("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\]8;;[^\x1b]*\x1b\\\\|\r");
    return std::regex_replace(s, sequence, "");
}

inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(s.substr(start, nl - start));
    out.push_back(s.substr(start));
    return out;
}

inline std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Columns as a terminal counts them, for the characters these tests use: kana, CJK ideographs,
// Hangul syllables and emoji take two, combining diacritical marks none.
inline std::size_t terminal_columns(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        const bool wide = (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x1F300 && cp <= 0x1FAFF);
        n += (cp >= 0x300 && cp <= 0x36F) ? 0 : wide ? 2 : 1;
        i += len;
    }
    return n;
}

} // namespace vantorel::tui
