/*
 * Checks a text against the JSON grammar in one forward pass, without building values, and words
 * the first error with its line and column. The scanning methods share one cursor, pos_, and each
 * leaves it just past what it accepted, so the next can start there. A method that meets an error
 * returns what fail returns, false, and its callers pass that straight up to run, which hands out
 * the stored message. Along the way the number scan notes where integers too wide for 64 bits end.
 * Of the two entry points at the bottom, scan_json returns those offsets with the error, and
 * locate_syntax_error returns the error alone.
 */
#include <larkspire/types/detail/json_syntax.hpp>
#include <larkspire/types/utf8.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace larkspire::types::detail {

namespace {

// Good for one text: nothing resets pos_, error_ or the noted offsets, so each scan needs a fresh
// scanner. It holds only a view, so the text must outlive it.
class SyntaxScanner {
  public:
    explicit SyntaxScanner(std::string_view text) : text_(text) {}

    // Where the integers beyond 64 bits (signed or unsigned) end, in text order: the scanner
    // accepts them, and simdjson, which refuses them, reads them once written as fractions.
    std::vector<std::size_t> take_wide_integer_ends() { return std::move(wide_integer_ends_); }

    // Returns nullopt for a well-formed text and the message otherwise. Empty or blank text is an
    // error, raised by value when it finds nothing to read.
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
        // One opening character per container still open, innermost last; inside `[{"a":` it holds
        // `[{`. Each round of the outer loop expects pos_ on the first character of a value, so
        // every path leading back here has already skipped white space.
        std::string stack;
        for (;;) {
            // At the start of a value.
            if (pos_ >= text_.size())
                return fail("EOF while parsing a value");
            char c = text_[pos_];
            if (c == '{' || c == '[') {
                ++pos_;
                skip_ws();
                char close = c == '{' ? '}' : ']';
                // An empty container is complete at once and never reaches the stack. If the text
                // ends after the bracket, it is pushed all the same, and key or the next round
                // reports the EOF.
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
                // No container is open, so this was the top-level value; what follows it is left
                // to run.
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
                    stack.pop_back();
                    // The closed container is itself a complete value of its parent, so the same
                    // checks run again: after the 1 in `[[1]]`, two rounds pop and a third
                    // returns.
                    continue;
                }
                if (d != ',')
                    return fail(open == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
                ++pos_;
                skip_ws();
                // Caught here so that `[1,]` is reported as a trailing comma; otherwise the next
                // round would say "expected value", or key would ask for a string.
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

    // Expects pos_ on the opening quote. Used for keys and values alike; it checks the content but
    // does not decode it.
    bool string() {
        ++pos_; // opening quote
        while (pos_ < text_.size()) {
            // Plain char may be signed, and then bytes from 0x80 up would be negative and be taken
            // for control characters below.
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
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
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail("lone trailing surrogate in hex escape");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                    return fail("lone leading surrogate in hex escape");
                // Steps over the backslash, because hex4 expects to start at the 'u'.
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
            // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 14, then 14 *
            // 16 + 9 = 233.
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

    // Expects pos_ on a minus sign or a digit, as value ensures. The grammar is walked first and
    // the range checked afterwards, on exactly the characters accepted.
    bool number() {
        std::size_t start = pos_;
        bool integer = true;
        if (text_[pos_] == '-')
            ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_]))
            return fail("invalid number");
        // A leading zero must stand alone before any fraction or exponent: `0`, `-0` and `0.5`
        // pass, `01` does not.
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
        // The sign picks the type, since from_chars takes no minus for an unsigned one. So
        // 18446744073709551615 fits, while 18446744073709551616 and -9223372036854775809 are noted
        // as wide.
        if (integer) {
            bool fits = false;
            if (*first == '-') {
                std::int64_t v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc{};
            } else {
                std::uint64_t v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc{};
            }
            if (!fits)
                wide_integer_ends_.push_back(pos_);
        } else {
            double v = 0;
            auto r = std::from_chars(first, last, v);
            // 1e-400 is accepted as an underflow, while 1e400 is refused.
            in_range = r.ec == std::errc{} ||
                       (r.ec == std::errc::result_out_of_range && !is_overflow(first, last));
        }
        if (!in_range) {
            // Goes back so that the message points at the first character of the number, not past
            // its end.
            pos_ = start;
            return fail("number out of range");
        }
        return true;
    }

    // from_chars reports both overflow and underflow as out of range; underflow reads as zero.
    static bool is_overflow(const char* first, const char* last) {
        // strtod needs a terminating null, which a slice of the text does not have. It returns
        // infinity on overflow and a value at or near zero on underflow, which tells the two
        // apart.
        std::string copy(first, last);
        double v = std::strtod(copy.c_str(), nullptr);
        return std::isinf(v);
    }

    // The first letter picks the word, and the rest must match it exactly. `tru` at the end of the
    // text is an EOF, and `trux` fails at the x.
    bool literal() {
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

} // namespace

SyntaxScan scan_json(std::string_view text) {
    SyntaxScanner scanner(text);
    // Must run before the offsets are taken, since the scan is what collects them. After an error
    // they cover only the part scanned so far.
    auto error = scanner.run();
    return SyntaxScan{std::move(error), scanner.take_wide_integer_ends()};
}

std::optional<std::string> locate_syntax_error(std::string_view text) {
    return SyntaxScanner(text).run();
}

} // namespace larkspire::types::detail
