#include <larkspire/types/detail/json_parse.hpp>
#include <larkspire/types/detail/json_syntax.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace larkspire::types::detail {

static_assert(JSON_PADDING >= simdjson::SIMDJSON_PADDING,
              "a text padded for the readers must be padded for simdjson");

simdjson::dom::parser& thread_parser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

const std::string* Value::find_wide_integer() const {
    double value = 0;
    if (json_.type() != simdjson::dom::element_type::DOUBLE || json_.get_double().get(value))
        return nullptr;
    for (const auto& w : wide_)
        if (w.value == value)
            return &w.text;
    return nullptr;
}

namespace {

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }

// Reads a document whose only obstacle for simdjson is integers beyond 64 bits: each is written
// as a fraction (".0" appended), which simdjson reads as the nearest double, and is kept as
// written beside the double.
simdjson::error_code parse_with_wide_integers(simdjson::dom::parser& parser,
                                              std::string_view text,
                                              const std::vector<std::size_t>& ends,
                                              simdjson::dom::element& root,
                                              std::vector<WideInteger>& wide) {
    std::string widened;
    widened.reserve(text.size() + 2 * ends.size());
    std::size_t from = 0;
    for (const std::size_t end : ends) {
        auto start = end;
        while (start > 0 && (is_digit_char(text[start - 1]) || text[start - 1] == '-'))
            --start;
        std::string written(text.substr(start, end - start));
        wide.push_back({std::strtod(written.c_str(), nullptr), std::move(written)});
        widened.append(text.substr(from, end - from));
        widened += ".0";
        from = end;
    }
    widened.append(text.substr(from));
    return parser.parse(widened.data(), widened.size()).get(root);
}

// Whether simdjson refused the text for an integer beyond 64 bits: BIGINT_ERROR since simdjson
// 3.8 (Debian 13's 3.12), NUMBER_ERROR before (Debian 12's 3.0).
template <class Code> bool refused_wide_integer(Code error) {
    if constexpr (requires { Code::BIGINT_ERROR; }) {
        if (error == Code::BIGINT_ERROR)
            return true;
    }
    return error == Code::NUMBER_ERROR;
}

} // namespace

ReadResult<Document> parse_json(simdjson::dom::parser& parser, JsonText json) {
    const std::string_view text = json.text;
    simdjson::dom::element root;
    // Newer simdjson skips a leading byte order mark (Debian 13's 3.12 does; Debian 12's 3.0
    // refuses it). A JSON text carries none: it is refused with every version alike, where the
    // scanner places it.
    constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";
    // In place when the buffer has room after the text: simdjson reads up to its padding past
    // the end (what lies there does not matter); otherwise it copies the text first.
    auto error = text.starts_with(BYTE_ORDER_MARK)
                     ? simdjson::TAPE_ERROR
                     : parser.parse(text.data(), text.size(), !json.padded()).get(root);
    if (!error)
        return Document(root, {});
    if (error == simdjson::CAPACITY || error == simdjson::MEMALLOC)
        return ReadError{fmt::format("document of {} bytes is too large to read: {}", text.size(),
                                     simdjson::error_message(error))};
    if (error == simdjson::DEPTH_ERROR)
        return ReadError{"recursion limit exceeded: the document is nested too deeply"};
    SyntaxScan scan = scan_json(text);
    if (scan.error)
        return ReadError{std::move(*scan.error)};
    if (refused_wide_integer(error) && !scan.wide_integer_ends.empty()) {
        std::vector<WideInteger> wide;
        error = parse_with_wide_integers(parser, text, scan.wide_integer_ends, root, wide);
        if (!error)
            return Document(root, std::move(wide));
    }
    // simdjson refused text the scanner accepts: report its own words, without a position.
    return ReadError{fmt::format("{} (position not known)", simdjson::error_message(error))};
}

} // namespace larkspire::types::detail
