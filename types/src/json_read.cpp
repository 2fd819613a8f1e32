#include <larkspire/types/detail/json_read.hpp>
#include <larkspire/types/utf8.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace larkspire::types::detail {

// One parser per thread lets its buffers be reused without locking. Each parse replaces the
// document of the one before, so elements must not be kept across parses.
simdjson::dom::parser& thread_parser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

// ---------------------------------------------------------------------------------------------
// Syntax errors with a position. simdjson reports only an error code, so after a refused parse
// this scanner walks the text again and names the first byte that breaks the grammar.

namespace {

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }

// A recursive grammar turned into one pass over the text. The parsing methods return false once
// fail has stored a message, and callers pass that straight up, so the first error wins. The
// position is never reset, so an object serves for one run.
class SyntaxScanner {
  public:
    explicit SyntaxScanner(std::string_view text) : text_(text) {}

    // Where the integers beyond 64 bits (signed or unsigned) end, in text order: the scanner
    // accepts them, and simdjson, which refuses them, reads them once written as fractions.
    const std::vector<std::size_t>& wide_integer_ends() const { return wide_integer_ends_; }

    // Returns the error message, or nothing when the grammar holds. Integers too wide for 64 bits
    // do not count as errors; they are left in wide_integer_ends.
    std::optional<std::string> run() {
        skip_ws();
        if (!value())
            return error_;
        skip_ws();
        if (pos_ != text_.size()) {
            fail("trailing characters");
            return error_;
        }
        return std::nullopt;
    }

  private:
    // Containers are tracked on an explicit stack: deep nesting must not exhaust the C stack.
    bool value() {
        // Holds one opening bracket per container still open, so its top tells whether a comma
        // must be followed by a key.
        std::string stack;
        // Each turn starts exactly at a value, with white space already skipped by run, key or the
        // comma handling.
        for (;;) {
            // At the start of a value.
            if (pos_ >= text_.size())
                return fail("EOF while parsing a value");
            char c = text_[pos_];
            if (c == '{' || c == '[') {
                ++pos_;
                skip_ws();
                char close = c == '{' ? '}' : ']';
                // An empty container is a complete value and goes on to the closing loop. It is
                // handled here because after a comma the same bracket is an error.
                if (pos_ < text_.size() && text_[pos_] == close) {
                    ++pos_;
                } else {
                    stack.push_back(c);
                    if (c == '{' && !key())
                        return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string())
                    return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number())
                    return false;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!literal())
                    return false;
            } else {
                return fail("expected value");
            }
            // After a complete value: close containers or move to the next element.
            for (;;) {
                // The outermost value is complete; what follows it is for run to judge.
                if (stack.empty())
                    return true;
                skip_ws();
                char open = stack.back();
                char close = open == '{' ? '}' : ']';
                if (pos_ >= text_.size())
                    return fail(open == '{' ? "EOF while parsing an object"
                                            : "EOF while parsing a list");
                char d = text_[pos_];
                if (d == close) {
                    ++pos_;
                    // The closed container is itself a complete value of its parent, so the loop
                    // repeats: the end of `[[1]]` pops twice.
                    stack.pop_back();
                    continue;
                }
                if (d != ',')
                    return fail(open == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
                ++pos_;
                skip_ws();
                // Checked before a value or key is attempted, to give the clearer message. In
                // `[1,]` the position is that of the bracket, column 4.
                if (pos_ < text_.size() && text_[pos_] == close)
                    return fail("trailing comma");
                if (open == '{' && !key())
                    return false;
                break;
            }
        }
    }

    // A key, the colon and the white space before the value.
    bool key() {
        skip_ws();
        if (pos_ >= text_.size())
            return fail("EOF while parsing an object");
        if (text_[pos_] != '"')
            return fail("key must be a string");
        if (!string())
            return false;
        skip_ws();
        if (pos_ >= text_.size())
            return fail("EOF while parsing an object");
        if (text_[pos_] != ':')
            return fail("expected `:`");
        ++pos_;
        skip_ws();
        return true;
    }

    // Expects pos_ on the opening quote and leaves it after the closing one. Only validity is
    // checked; no text is decoded or kept.
    bool string() {
        ++pos_; // opening quote
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control bytes, a line break included, are not allowed inside a JSON string and
            // must be written as escapes.
            if (c < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                if (!escape())
                    return false;
            } else if (c >= 0x80) {
                if (!utf8_sequence())
                    return false;
            } else {
                ++pos_;
            }
        }
        return fail("EOF while parsing a string");
    }

    bool escape() {
        ++pos_;
        if (pos_ >= text_.size())
            return fail("EOF while parsing a string");
        char c = text_[pos_];
        switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            ++pos_;
            return true;
        case 'u': {
            unsigned unit = 0;
            if (!hex4(unit))
                return false;
            // Surrogates are valid only as a leading and trailing pair. Here pos_ already stands
            // after the four digits, so that is the position reported.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail("lone trailing surrogate in hex escape");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                    return fail("lone leading surrogate in hex escape");
                // Steps over the backslash only, as hex4 expects to start on the `u`.
                ++pos_;
                unsigned low = 0;
                if (!hex4(low))
                    return false;
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail("lone leading surrogate in hex escape");
            }
            return true;
        }
        default:
            return fail("invalid escape");
        }
    }

    // At 'u': reads four hex digits and leaves pos_ after them.
    bool hex4(unsigned& out) {
        ++pos_;
        out = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= text_.size())
                return fail("EOF while parsing a string");
            char h = text_[pos_];
            unsigned d = 0;
            if (h >= '0' && h <= '9')
                d = static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                d = static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                d = static_cast<unsigned>(h - 'A' + 10);
            else
                return fail("invalid escape");
            // Each digit shifts the earlier ones by four bits: `00e9` gives 14 * 16 + 9 = 233.
            out = out * 16 + d;
        }
        return true;
    }

    // One multi-byte UTF-8 sequence, well-formed (see utf8::decode).
    bool utf8_sequence() {
        const utf8::Decoded d = utf8::decode(text_.substr(pos_));
        if (d.status != utf8::Status::Scalar)
            return fail("invalid UTF-8");
        pos_ += d.length;
        return true;
    }

    // Follows the JSON grammar by hand, since from_chars alone would be too lenient; then checks
    // the range. A fraction or an exponent makes the number a non-integer, even when its value is
    // whole, as in `1e2`.
    bool number() {
        std::size_t start = pos_;
        bool integer = true;
        if (text_[pos_] == '-')
            ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_]))
            return fail("invalid number");
        // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
        if (text_[pos_] == '0') {
            ++pos_;
            if (pos_ < text_.size() && is_digit(text_[pos_]))
                return fail("invalid number");
        } else {
            while (pos_ < text_.size() && is_digit(text_[pos_]))
                ++pos_;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            integer = false;
            ++pos_;
            if (pos_ >= text_.size() || !is_digit(text_[pos_]))
                return fail("invalid number");
            while (pos_ < text_.size() && is_digit(text_[pos_]))
                ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integer = false;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (pos_ >= text_.size() || !is_digit(text_[pos_]))
                return fail("invalid number");
            while (pos_ < text_.size() && is_digit(text_[pos_]))
                ++pos_;
        }
        // The reader holds integers in 64 bits (signed or unsigned) and other numbers as
        // finite doubles. A wider integer is read as the nearest double: a record that names
        // its key refuses it as out of range, and under a key no record names it is ignored.
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        bool in_range = true;
        if (integer) {
            bool fits = false;
            // A sign selects the signed range, otherwise the unsigned one applies:
            // 18446744073709551615 still fits, and one more is recorded as wide.
            if (*first == '-') {
                std::int64_t v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc{};
            } else {
                std::uint64_t v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc{};
            }
            // The end is recorded rather than the start because that is where the fraction will be
            // inserted.
            if (!fits)
                wide_integer_ends_.push_back(pos_);
        } else {
            double v = 0;
            auto r = std::from_chars(first, last, v);
            in_range = r.ec == std::errc{} ||
                       (r.ec == std::errc::result_out_of_range && !is_overflow(first, last));
        }
        if (!in_range) {
            // Moves back so that the message points at the first character of the number instead
            // of the one after it.
            pos_ = start;
            return fail("number out of range");
        }
        return true;
    }

    // from_chars reports both overflow and underflow as out of range; underflow reads as zero.
    static bool is_overflow(const char* first, const char* last) {
        std::string copy(first, last);
        double v = std::strtod(copy.c_str(), nullptr);
        return std::isinf(v);
    }

    bool literal() {
        // The first letter, already checked by the caller, fixes the whole word. For `nulx` the
        // error points at the `x`.
        std::string_view word = text_[pos_] == 't' ? "true" : text_[pos_] == 'f' ? "false" : "null";
        for (char expected : word) {
            if (pos_ >= text_.size())
                return fail("EOF while parsing a value");
            if (text_[pos_] != expected)
                return fail("expected ident");
            ++pos_;
        }
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_ws() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }

    // Line and column (both from 1, the column in bytes) of the current position.
    bool fail(std::string_view what) {
        std::size_t line = 1, column = 1;
        std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        error_ = fmt::format("{} at line {} column {}", what, line, column);
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
    std::vector<std::size_t> wide_integer_ends_;
};

// The integers beyond 64 bits of the document last parsed on this thread, with the doubles they
// were read as, so that a reader that finds such a double where it expects an integer can name
// the integer as written and refuse it as out of range.
struct WideInteger {
    double value;
    std::string text;
};

// Filled by parse_with_wide_integers and emptied at the start of parse_json, so it describes one
// document per thread.
std::vector<WideInteger>& wide_integers() {
    thread_local std::vector<WideInteger> seen;
    return seen;
}

// The text as written of a wide integer read as `value` in the last document, if it was one.
const std::string* wide_integer_text(double value) {
    for (const auto& w : wide_integers())
        if (w.value == value)
            return &w.text;
    return nullptr;
}

// Reads a document whose only obstacle for simdjson is integers beyond 64 bits: each is written
// as a fraction (".0" appended), which simdjson reads as the nearest double.
simdjson::error_code parse_with_wide_integers(simdjson::dom::parser& parser,
                                              std::string_view text,
                                              const std::vector<std::size_t>& ends,
                                              simdjson::dom::element& root) {
    // simdjson's DOM keeps its own copy of the strings, so the returned root does not depend on
    // this local buffer.
    std::string widened;
    widened.reserve(text.size() + 2 * ends.size());
    std::size_t from = 0;
    auto& seen = wide_integers();
    // The ends are in text order, so each step copies the text from the previous end up to this
    // one. For `{"n":18446744073709551616}` the end is 25: the first 25 bytes are copied, `.0` is
    // added, and the closing brace follows after the loop.
    for (const std::size_t end : ends) {
        auto start = end;
        // Walking back over digits and a minus sign finds the start, because in text the scanner
        // accepted, two numbers are never adjacent.
        while (start > 0 && (is_digit_char(text[start - 1]) || text[start - 1] == '-'))
            --start;
        std::string written(text.substr(start, end - start));
        // Braced initializers are evaluated left to right, so strtod has read the text before it
        // is moved away.
        seen.push_back({std::strtod(written.c_str(), nullptr), std::move(written)});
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

std::string quoted(std::string_view s) {
    // Limits the bytes taken from a string, so that a huge value does not end up in an error
    // message.
    constexpr std::size_t SHOWN = 64;
    std::string out = "\"";
    out.append(s.substr(0, SHOWN));
    if (s.size() > SHOWN)
        out += "...";
    out += '"';
    return out;
}

std::string for_key(std::string_view key) { return fmt::format(" for `{}`", key); }

} // namespace

std::optional<std::string> locate_syntax_error(std::string_view text) {
    return SyntaxScanner(text).run();
}

ReadResult<simdjson::dom::element> parse_json(simdjson::dom::parser& parser,
                                              std::string_view text) {
    if (!wide_integers().empty())
        wide_integers().clear();
    simdjson::dom::element root;
    // Newer simdjson skips a leading byte order mark (Debian 13's 3.12 does; Debian 12's 3.0
    // refuses it). A JSON text carries none: it is refused with every version alike, where the
    // scanner places it.
    constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";
    auto error = text.starts_with(BYTE_ORDER_MARK)
                     ? simdjson::TAPE_ERROR
                     : parser.parse(text.data(), text.size()).get(root);
    if (!error)
        return root;
    if (error == simdjson::CAPACITY || error == simdjson::MEMALLOC)
        return ReadError{fmt::format("document of {} bytes is too large to read: {}", text.size(),
                                     simdjson::error_message(error))};
    if (error == simdjson::DEPTH_ERROR)
        return ReadError{"recursion limit exceeded: the document is nested too deeply"};
    SyntaxScanner scanner(text);
    if (auto located = scanner.run())
        return ReadError{std::move(*located)};
    if (refused_wide_integer(error) && !scanner.wide_integer_ends().empty()) {
        error = parse_with_wide_integers(parser, text, scanner.wide_integer_ends(), root);
        if (!error)
            return root;
        wide_integers().clear();
    }
    // simdjson refused text the scanner accepts: report its own words, without a position.
    return ReadError{fmt::format("{} (position not known)", simdjson::error_message(error))};
}

ReadResult<simdjson::dom::object>
parse_json_object(simdjson::dom::parser& parser, std::string_view text, std::string_view what) {
    auto root = parse_json(parser, text);
    if (!root)
        return root.error();
    simdjson::dom::object object;
    if (root->get(object))
        return ReadError{fmt::format("invalid type: {}, expected {}", describe(*root), what)};
    return object;
}

// Words a value for error messages: containers by kind alone, scalars with their value. The
// unchecked conversions are fine because each case has already established the type.
std::string describe(simdjson::dom::element value) {
    using simdjson::dom::element_type;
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
        // Shows the integer as it was written in the document, not the rounded double that
        // simdjson holds.
        if (const std::string* wide = wide_integer_text(value.get_double().value_unsafe()))
            return fmt::format("integer `{}`", *wide);
        std::string text = fmt::format("{}", double(value.get_double()));
        // Keeps a whole double distinguishable from an integer: `3` becomes `3.0`, while `1e+20`
        // already has an exponent and stays.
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

ReadError
invalid_type(simdjson::dom::element value, std::string_view expected, std::string_view key) {
    return ReadError{
        fmt::format("invalid type: {}, expected {}{}", describe(value), expected, for_key(key))};
}

ReadError missing_field(std::string_view key) {
    return ReadError{fmt::format("missing field `{}`", key)};
}

ReadError duplicate_field(std::string_view key) {
    return ReadError{fmt::format("duplicate field `{}`", key)};
}

// Lists the accepted names in table order, as "expected `a`" for a single name or "expected one of
// `a`, `b`" for several. The refused text is cut to 64 bytes.
ReadError unknown_variant(std::string_view found,
                          std::span<const std::string_view> accepted,
                          std::string_view key) {
    std::string message = fmt::format("unknown variant `{}`, expected ", found.substr(0, 64));
    if (accepted.size() == 1) {
        fmt::format_to(std::back_inserter(message), "`{}`", accepted[0]);
    } else {
        message += "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i)
            fmt::format_to(std::back_inserter(message), "{}`{}`", i == 0 ? "" : ", ", accepted[i]);
    }
    message += for_key(key);
    return ReadError{std::move(message)};
}

// Adds one level of path to the end of the message, so an inner error can end "for `break_count`
// in `details`".
ReadError nested(ReadError error, std::string_view where) {
    fmt::format_to(std::back_inserter(error.message), " in `{}`", where);
    return error;
}

// ---------------------------------------------------------------------------------------------
// Field readers.

namespace {

ReadError out_of_range(simdjson::dom::element v, std::string_view expected, std::string_view key) {
    return ReadError{
        fmt::format("invalid value: {}, expected {}{}", describe(v), expected, for_key(key))};
}

// Integer readers share this: the text kind decides, then the range.
template <class T>
Status read_integer(simdjson::dom::element v, std::string_view key, std::string_view kind, T& out) {
    using simdjson::dom::element_type;
    switch (v.type()) {
    case element_type::INT64: {
        std::int64_t i = v.get_int64().value_unsafe();
        // std::in_range compares by value across signedness: -1 for a u32 is refused instead of
        // wrapping to 4294967295.
        if (!std::in_range<T>(i))
            return out_of_range(v, kind, key);
        out = static_cast<T>(i);
        return {};
    }
    case element_type::UINT64: {
        std::uint64_t u = v.get_uint64().value_unsafe();
        if (!std::in_range<T>(u))
            return out_of_range(v, kind, key);
        out = static_cast<T>(u);
        return {};
    }
    case element_type::DOUBLE:
        // An integer beyond 64 bits, read as a double: out of range for every integer kind.
        if (wide_integer_text(v.get_double().value_unsafe()) != nullptr)
            return out_of_range(v, kind, key);
        // A number written with a fraction or exponent is a type error, not a range error, even if
        // whole: `1.0` is refused.
        return invalid_type(v, kind, key);
    default:
        return invalid_type(v, kind, key);
    }
}

} // namespace

// Integers are accepted too, since get_double converts them, and a wide integer already is a
// double. Large values become infinity instead of an error: `1e39` reads as infinity.
Status read_f32(simdjson::dom::element v, std::string_view key, float& out) {
    double d = 0;
    if (v.get_double().get(d))
        return invalid_type(v, "f32", key);
    // Rounding to the nearest float; beyond the largest float (and its half step) lies
    // infinity, which a plain conversion would leave undefined.
    constexpr double LIMIT = 0x1.ffffffp127;
    if (d >= LIMIT)
        out = std::numeric_limits<float>::infinity();
    else if (d <= -LIMIT)
        out = -std::numeric_limits<float>::infinity();
    else
        out = static_cast<float>(d);
    return {};
}

Status read_i64(simdjson::dom::element v, std::string_view key, std::int64_t& out) {
    return read_integer(v, key, "i64", out);
}
Status read_i32(simdjson::dom::element v, std::string_view key, std::int32_t& out) {
    return read_integer(v, key, "i32", out);
}
Status read_u32(simdjson::dom::element v, std::string_view key, std::uint32_t& out) {
    return read_integer(v, key, "u32", out);
}
Status read_u64(simdjson::dom::element v, std::string_view key, std::uint64_t& out) {
    return read_integer(v, key, "u64", out);
}
Status read_usize(simdjson::dom::element v, std::string_view key, std::size_t& out) {
    return read_integer(v, key, "usize", out);
}

Status read_strings(simdjson::dom::element v, std::string_view key, std::vector<std::string>& out) {
    simdjson::dom::array array;
    if (v.get_array().get(array))
        return invalid_type(v, "a sequence", key);
    // Collected apart from `out`, so that a bad item halfway leaves the caller's vector unchanged.
    // An empty array replaces it with an empty vector.
    std::vector<std::string> items;
    items.reserve(array.size());
    std::size_t index = 0;
    for (simdjson::dom::element item : array) {
        std::string_view s;
        if (item.get_string().get(s))
            return invalid_type(item, "a string", fmt::format("{}[{}]", key, index));
        items.emplace_back(s);
        ++index;
    }
    out = std::move(items);
    return {};
}

Status read_timestamp(simdjson::dom::element v, std::string_view key, UtcTime& out) {
    std::string_view s;
    if (v.get_string().get(s))
        return invalid_type(v, "an RFC 3339 date and time string", key);
    auto parsed = parse_rfc3339(s);
    // The date parser knows nothing of the key, so it is added to its message here.
    if (!parsed) {
        ReadError e = parsed.error();
        e.message += for_key(key);
        return e;
    }
    out = *parsed;
    return {};
}

// Yields the position of the name in `names`, leaving its conversion to an enum to the caller. The
// comparison is exact, and a string that matches nothing is reported along with the accepted
// names.
Status read_variant(simdjson::dom::element v,
                    std::string_view key,
                    std::span<const std::string_view> names,
                    std::size_t& out) {
    std::string_view s;
    if (v.get_string().get(s))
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
