// Parsing for the strict JSON readers: one parser per thread, a text read where it lies when it
// has room after it, a refusal named with its place, and the integers beyond 64 bits handed on
// with the document, so that the field readers know them. Internal: it names simdjson.
#pragma once

#include <larkspire/types/json_text.hpp>
#include <larkspire/types/read_error.hpp>

#include <simdjson.h>

#include <span>
#include <string>
#include <vector>

namespace larkspire::types::detail {

// An integer too wide for 64 bits, as written, and the nearest double, which it is read as.
struct WideInteger {
    double value;
    std::string text;
};

// One value of a parsed document, with what the field readers need of its document: the
// integers beyond 64 bits that it holds, so that one read as a double is still known as an
// integer. Valid as long as the document it came from.
class Value {
  public:
    Value(simdjson::dom::element json, std::span<const WideInteger> wide)
        : json_(json), wide_(wide) {}

    [[nodiscard]] simdjson::dom::element json() const { return json_; }
    // Another value of the same document (a member or an item of this one).
    [[nodiscard]] Value at(simdjson::dom::element json) const { return Value(json, wide_); }
    // The text as written of the integer beyond 64 bits that this value was read from; null
    // when it is no such integer.
    [[nodiscard]] const std::string* wide_integer() const {
        return wide_.empty() ? nullptr : find_wide_integer();
    }

  private:
    [[nodiscard]] const std::string* find_wide_integer() const;

    simdjson::dom::element json_;
    std::span<const WideInteger> wide_;
};

// A parsed document: its root, valid until its parser parses again, and the integers beyond 64
// bits in it, held here.
class Document {
  public:
    Document(simdjson::dom::element root, std::vector<WideInteger> wide)
        : root_(root), wide_(std::move(wide)) {}

    [[nodiscard]] Value root() const { return Value(root_, wide_); }

  private:
    simdjson::dom::element root_;
    std::vector<WideInteger> wide_;
};

// The parser of the calling thread. A document it parsed stays valid until the same thread
// parses again, so a caller holding values must not call a text-based reader meanwhile.
[[nodiscard]] simdjson::dom::parser& thread_parser();

// Parses `text` as one JSON value with white space around it only; a text with JSON_PADDING
// readable bytes past its end is parsed where it lies, another is copied into the parser's
// buffer first. An integer beyond 64 bits is read as the nearest double and handed on with the
// document. Errors: a syntax error with its line and column ("expected `,` or `}` at line 1
// column 17", "trailing characters at line 2 column 1"), a document too large to read or nested
// too deeply.
[[nodiscard]] ReadResult<Document> parse_json(simdjson::dom::parser& parser, JsonText text);

} // namespace larkspire::types::detail
