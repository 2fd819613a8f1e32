/*
 * Tests the pieces a JSON record reader is built from: number readers at the edges of their
 * ranges, parse_json with the positions it reports, and KeySet, which maps key names to indexes.
 * Text goes through parse_json with a parser the caller supplies, and the resulting Document gives
 * a root from which a value is reached and passed to a reader with its key name. In simdjson the
 * parser owns the parsed document and the next parse overwrites it, so tests that hold two
 * documents at once use two parsers.
 */
#include <larkspire/types/detail/json_read.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace larkspire::types::detail {
namespace {

using testing::HasSubstr;

// Parses the JSON text `raw` as the value of key "a" and hands it to `reader`.
template <class T, class Reader> ReadResult<T> read_value(std::string_view raw, Reader reader) {
    // Kept between calls and reused by each instantiation. That works because only the value read
    // into out leaves the function, not a reference into the parsed document.
    static simdjson::dom::parser parser;
    std::string doc = "{\"a\":" + std::string(raw) + "}";
    auto document = parse_json(parser, doc);
    if (!document)
        return document.error();
    const Value root = document->root();
    T out{};
    // The lookup result needs no check, since the text built above starts with key "a" and has
    // parsed. Going through root.at() keeps the value tied to its document, which the integer
    // readers need to recognise numbers beyond 64 bits.
    if (Status s = reader(root.at(root.json().at_key("a").value_unsafe()), "a", out); !s)
        return s.error();
    return out;
}

// Each integer kind at its limits, and the text kinds it refuses: the rows pair a JSON number
// with the expected outcome, "" meaning accepted.
TEST(IntegerReaders, HoldExactlyTheirRange) {
    struct Case {
        std::string_view raw, i64, i32, u32, u64;
    };
    constexpr std::string_view OK = "";
    // "invalid value" marks an integer outside the range, "invalid type" anything not written as
    // an integer. So 1.0 and 1e2 are refused for their spelling though both are whole, while -0
    // passes even for unsigned kinds. 4294967296 fits both 64-bit kinds and neither 32-bit one.
    const Case cases[] = {
        {"0", OK, OK, OK, OK},
        {"-0", OK, OK, OK, OK},
        {"-1", OK, OK, "invalid value", "invalid value"},
        {"2147483647", OK, OK, OK, OK},
        {"2147483648", OK, "invalid value", OK, OK},
        {"-2147483648", OK, OK, "invalid value", "invalid value"},
        {"-2147483649", OK, "invalid value", "invalid value", "invalid value"},
        {"4294967295", OK, "invalid value", OK, OK},
        {"4294967296", OK, "invalid value", "invalid value", OK},
        {"9223372036854775807", OK, "invalid value", "invalid value", OK},
        {"9223372036854775808", "invalid value", "invalid value", "invalid value", OK},
        {"-9223372036854775808", OK, "invalid value", "invalid value", "invalid value"},
        {"18446744073709551615", "invalid value", "invalid value", "invalid value", OK},
        {"1.0", "invalid type", "invalid type", "invalid type", "invalid type"},
        {"1e2", "invalid type", "invalid type", "invalid type", "invalid type"},
        {"\"1\"", "invalid type", "invalid type", "invalid type", "invalid type"},
        {"null", "invalid type", "invalid type", "invalid type", "invalid type"},
        {"true", "invalid type", "invalid type", "invalid type", "invalid type"},
    };
    // A failed ASSERT leaves only this lambda, so the remaining readers and rows still run.
    auto check = [](std::string_view raw, std::string_view expected, auto result) {
        if (expected.empty()) {
            EXPECT_TRUE(result) << raw << ": " << (result ? "" : result.error().message);
        } else {
            ASSERT_FALSE(result) << raw;
            EXPECT_THAT(result.error().message, HasSubstr(expected));
            EXPECT_THAT(result.error().message, HasSubstr("for `a`"));
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        check(c.raw, c.i64, read_value<std::int64_t>(c.raw, read_i64));
        check(c.raw, c.i32, read_value<std::int32_t>(c.raw, read_i32));
        check(c.raw, c.u32, read_value<std::uint32_t>(c.raw, read_u32));
        check(c.raw, c.u64, read_value<std::uint64_t>(c.raw, read_u64));
    }
    // The table checks acceptance only; these lines check that values at the limits arrive
    // unchanged.
    EXPECT_EQ(read_value<std::int64_t>("-9223372036854775808", read_i64).value(), INT64_MIN);
    EXPECT_EQ(read_value<std::uint32_t>("4294967295", read_u32).value(), 4294967295u);
}

TEST(FloatReaders, AcceptEveryNumberKind) {
    EXPECT_EQ(read_value<double>("12", read_f64).value(), 12.0);
    EXPECT_EQ(read_value<double>("18446744073709551615", read_f64).value(), 18446744073709551615.0);
    EXPECT_EQ(read_value<double>("-2.5e-3", read_f64).value(), -0.0025);
    EXPECT_EQ(read_value<float>("0.1", read_f32).value(), 0.1f);
    // 1e300 fits a double but not a float, and becomes infinity instead of an error. The next line
    // is the other side of that edge: its number rounds to the largest finite float.
    EXPECT_TRUE(std::isinf(read_value<float>("1e300", read_f32).value()));
    EXPECT_EQ(read_value<float>("3.4028235e38", read_f32).value(), 3.4028235e38f);
    auto r = read_value<double>("\"1\"", read_f64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: string \"1\", expected f64 for `a`");
}

TEST(ParseJson, ReportsSyntaxErrorsWithLineAndColumn) {
    struct Case {
        std::string_view text, message;
    };
    // Lines and columns count from 1, and columns count bytes. In the first row the closing brace
    // is byte 8, so a trailing comma is reported at what follows it. Text that ends too early is
    // placed one past its last byte: three spaces give column 4.
    const Case cases[] = {
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"({a:1})", "key must be a string at line 1 column 2"},
        {"{\"a\":\n  tru}", "expected ident at line 2 column 6"},
        {R"({"a":01})", "invalid number at line 1 column 7"},
        {R"({"a":1e400})", "number out of range at line 1 column 6"},
        {"{\"a\":\"x\ty\"}", "control character (\\u0000-\\u001F) found while parsing a string "
                             "at line 1 column 8"},
        {R"({"a":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"a":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {"{\"a\":\"\xc3\x28\"}", "invalid UTF-8 at line 1 column 7"},
        {"{\"a\":\"\xed\xa0\x80\"}", "invalid UTF-8 at line 1 column 7"},
        {R"({"a":"x)", "EOF while parsing a string at line 1 column 8"},
        {R"({"a":[1,)", "EOF while parsing a value at line 1 column 9"},
        {"{\"a\":1}\n\n  {}", "trailing characters at line 3 column 3"},
        {"   ", "EOF while parsing a value at line 1 column 4"},
        // A byte order mark before the document, which some simdjson versions skip.
        {"\xef\xbb\xbf{\"a\":1}", "expected value at line 1 column 1"},
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_json(parser, c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(ParseJson, AcceptsWhatTheScannerAccepts) {
    // The scanner runs only after a refusal; it must not invent errors in valid text.
    for (std::string_view ok :
         {R"( {"a":[1,-0.5e+3,true,false,null,{}],"\u00e9\ud83d\ude00":"\n\\\"é"} )", "[]", "0",
          R"("x")", "[[[[]]]]", "1e-400", R"({"a":18446744073709551616})",
          R"([-9223372036854775809,123456789012345678901234567890])"}) {
        SCOPED_TRACE(ok);
        // Includes 1e-400, which is too small for a double yet valid, whereas 1e400 is refused as
        // out of range.
        EXPECT_EQ(locate_syntax_error(ok), std::nullopt);
        simdjson::dom::parser parser;
        EXPECT_TRUE(parse_json(parser, ok));
    }
}

// A text with room after it is read where it lies: what the buffer holds past its end, JSON
// as it may be, changes neither what is read nor where a refusal is placed.
TEST(ParseJson, ReadsAPaddedTextWhereItLiesAndNoFurther) {
    simdjson::dom::parser parser;
    for (std::string_view text : {R"({"a":[1,2]})", R"({"a":[1,2)", R"({"a":1})"}) {
        SCOPED_TRACE(text);
        std::string buffer(text);
        // The tail begins with a comma so that it would seem to continue the second text, whose
        // array is still open. Reading past the end would change the outcome.
        buffer += R"(,"b":2}]}  {"x":)";
        buffer.append(JSON_PADDING, '"');
        const JsonText padded(std::string_view(buffer).substr(0, text.size()), buffer.size());
        ASSERT_TRUE(padded.padded());
        auto in_place = parse_json(parser, padded);
        const std::string alone(text);
        // A second parser, because the first still owns the document that is compared below.
        simdjson::dom::parser other;
        auto copied = parse_json(other, std::string_view(alone));
        ASSERT_EQ(bool(in_place), bool(copied));
        if (!copied) {
            EXPECT_EQ(in_place.error().message, copied.error().message);
            continue;
        }
        EXPECT_EQ(simdjson::to_string(in_place->root().json()),
                  simdjson::to_string(copied->root().json()));
    }
}

// An integer beyond 64 bits is known as one by the document it came from, whatever else was
// parsed since: a fraction of the same value in another document stays a fraction.
TEST(ParseJson, HandsEachDocumentsWideIntegersOnWithIt) {
    // Both documents must be alive together; the wide integer is read only after the other text
    // has been parsed.
    simdjson::dom::parser first_parser, second_parser;
    auto wide = parse_json(first_parser, R"({"a":123456789012345678901234567890})");
    auto fraction = parse_json(second_parser, R"({"a":1.2345678901234568e29})");
    ASSERT_TRUE(wide);
    ASSERT_TRUE(fraction);
    const auto read_a = [](const Document& document) {
        const Value root = document.root();
        std::int64_t out = 0;
        return read_i64(root.at(root.json().at_key("a").value_unsafe()), "a", out);
    };
    auto refused = read_a(*wide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "invalid value: integer `123456789012345678901234567890`, expected i64 for `a`");
    auto other = read_a(*fraction);
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().message, HasSubstr("invalid type: floating point `1.23456789"));
}

TEST(KeySet, FindsEachNameAndNothingElse) {
    constexpr KeySet keys{std::array<std::string_view, 4>{"symbol", "price", "volume", "type"}};
    static_assert(keys.find("volume") == 2);
    EXPECT_EQ(keys.find("symbol"), 0);
    EXPECT_EQ(keys.find("type"), 3);
    EXPECT_EQ(keys.find("Symbol"), -1);
    EXPECT_EQ(keys.find(""), -1);
    // The first mask holds the required keys and the second those seen, with bit i standing for
    // name i. 0b0111 against 0b0101 lacks bit 1, which is price. In the next line bit 3 is seen
    // but not required, and is ignored.
    EXPECT_EQ(keys.first_missing(0b0111, 0b0101), "price");
    EXPECT_EQ(keys.first_missing(0b0011, 0b1011), std::nullopt);
    static_assert(keys.perfect());

    // Names are compared in words: a difference in any byte of any length is seen.
    constexpr KeySet lengths{std::array<std::string_view, 9>{
        "a", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop",
        "abcdefghijklmnopq", "abcdefghijklmnopqrstuvwxy"}};
    // The lengths lie on and around 4, 8 and 16 bytes. Each byte in turn becomes a capital Z,
    // which occurs in no name, so every altered name must be unknown.
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string name(lengths.name(i));
        SCOPED_TRACE(name);
        EXPECT_EQ(lengths.find(name), static_cast<int>(i));
        for (std::size_t at = 0; at < name.size(); ++at) {
            std::string other = name;
            other[at] = 'Z';
            EXPECT_EQ(lengths.find(other), -1) << other;
        }
    }

    // Names that differ only in bytes the hash does not sample always share a slot: the set
    // then probes, and still tells them apart.
    constexpr KeySet alike{std::array<std::string_view, 3>{"aaXbccc", "aaYbccc", "aaZbccc"}};
    static_assert(!alike.perfect());
    EXPECT_EQ(alike.find("aaXbccc"), 0);
    EXPECT_EQ(alike.find("aaYbccc"), 1);
    EXPECT_EQ(alike.find("aaZbccc"), 2);
    // Differs from the stored names in the same byte as they do from each other, so it lands on
    // their shared slot, and the probe has to end without a match.
    EXPECT_EQ(alike.find("aaWbccc"), -1);
}

} // namespace
} // namespace larkspire::types::detail
