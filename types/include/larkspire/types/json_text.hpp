// A JSON text as the readers take it: where it lies, and how much of the buffer around it may be
// read. A text with room after it is parsed where it lies; another is copied first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire::types {

// The readable bytes past a text's end that let the readers parse it in place.
inline constexpr std::size_t JSON_PADDING = 64;

struct JsonText {
    // The text alone.
    JsonText(std::string_view whole) : text(whole), readable(whole.size()) {}
    JsonText(const char* whole) : JsonText(std::string_view(whole)) {}
    // A string's text, with the room its capacity leaves after it.
    JsonText(const std::string& whole) : text(whole), readable(whole.capacity()) {}
    // The text at the start of a buffer of `readable` bytes that may be read (what is past the
    // text may hold anything); less than the text's size counts as the text's size.
    JsonText(std::string_view start, std::size_t room)
        : text(start), readable(room < start.size() ? start.size() : room) {}

    // Whether the readers may parse it where it lies.
    [[nodiscard]] bool padded() const { return readable - text.size() >= JSON_PADDING; }

    std::string_view text;
    std::size_t readable;
};

} // namespace larkspire::types
