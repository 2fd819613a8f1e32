// The syntax scanner of the JSON readers: simdjson says only that a text is refused, so after a
// refusal this scanner walks the text again and names the first byte that breaks the grammar,
// with its line and column. It also finds the integers too wide for 64 bits, which the grammar
// allows and simdjson refuses. Internal to the readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::types::detail {

// What the scanner found in a text.
struct SyntaxScan {
    // The first problem, said with its line and column (both from 1, the column in bytes):
    // "expected `,` or `}` at line 1 column 17", "trailing characters at line 2 column 1";
    // empty when the text is one well-formed JSON value with white space around it only.
    std::optional<std::string> error;
    // Where the integers beyond 64 bits (signed or unsigned) end, in text order.
    std::vector<std::size_t> wide_integer_ends;
};

// Scans `text` as one JSON value; never fails itself, and nests to any depth (its stack is not
// the C stack).
[[nodiscard]] SyntaxScan scan_json(std::string_view text);

// The first syntax error in `text` with its position (scan_json's error).
[[nodiscard]] std::optional<std::string> locate_syntax_error(std::string_view text);

} // namespace larkspire::types::detail
