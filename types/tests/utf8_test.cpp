#include <larkspire/types/utf8.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace larkspire::types::utf8 {
namespace {

// The scalar at the start of `text`, or the status that is not one.
std::string outcome(std::string_view text) {
    const Decoded d = decode(text);
    switch (d.status) {
    case Status::Scalar:
        return "U+" + std::to_string(static_cast<std::uint32_t>(d.scalar)) + "/" +
               std::to_string(d.length);
    case Status::Incomplete:
        return "incomplete";
    case Status::Invalid:
        return "invalid";
    }
    return "?";
}

std::string scalar(std::uint32_t value, int length) {
    return "U+" + std::to_string(value) + "/" + std::to_string(length);
}

// The edges of every sequence length, and each way a sequence can be malformed.
TEST(Utf8Decode, TakesWellFormedScalarsOnly) {
    struct Case {
        std::string_view name;
        std::string bytes, expected;
    };
    const Case cases[] = {
        {"Ascii", "q", scalar('q', 1)},
        {"AsciiFollowed", "q\xc3\xa9", scalar('q', 1)},
        {"Nul", std::string(1, '\0'), scalar(0, 1)},
        {"LastOneByte", "\x7f", scalar(0x7F, 1)},
        {"FirstTwoBytes", "\xc2\x80", scalar(0x80, 2)},
        {"Micro", "\xce\xbc", scalar(0x3BC, 2)},
        {"LastTwoBytes", "\xdf\xbf", scalar(0x7FF, 2)},
        {"FirstThreeBytes", "\xe0\xa0\x80", scalar(0x800, 3)},
        {"BoxLine", "\xe2\x94\x80", scalar(0x2500, 3)},
        {"BeforeSurrogates", "\xed\x9f\xbf", scalar(0xD7FF, 3)},
        {"AfterSurrogates", "\xee\x80\x80", scalar(0xE000, 3)},
        {"LastThreeBytes", "\xef\xbf\xbf", scalar(0xFFFF, 3)},
        {"FirstFourBytes", "\xf0\x90\x80\x80", scalar(0x10000, 4)},
        {"LastScalar", "\xf4\x8f\xbf\xbf", scalar(0x10FFFF, 4)},
        {"Empty", "", "incomplete"},
        {"TwoBytesCut", "\xc3", "incomplete"},
        {"ThreeBytesCut", "\xe2\x94", "incomplete"},
        {"FourBytesCutWithBadByte", "\xf0\x41\x80", "incomplete"},
        {"LoneContinuation", "\x80", "invalid"},
        {"OverlongTwoBytes", "\xc1\xb1", "invalid"},
        {"OverlongNul", "\xc0\x80", "invalid"},
        {"OverlongThreeBytes", "\xe0\x9f\xbf", "invalid"},
        {"OverlongFourBytes", "\xf0\x8f\xbf\xbf", "invalid"},
        {"Surrogate", "\xed\xa0\x80", "invalid"},
        {"BeyondLastScalar", "\xf4\x90\x80\x80", "invalid"},
        {"LeadF5", "\xf5\x80\x80\x80", "invalid"},
        {"LeadFF", "\xff", "invalid"},
        {"SecondByteNotContinuation", "\xc3\x28", "invalid"},
        {"ThirdByteNotContinuation", "\xe2\x94\x28", "invalid"},
        {"FourthByteNotContinuation", "\xf0\x9f\x98\xc0", "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.bytes), c.expected);
    }
}

// Every scalar goes through encode and back; what is not a scalar is written as U+FFFD.
TEST(Utf8Encode, RoundTripsEveryScalar) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const Encoded e = encode(c);
        const Decoded d = decode(e.view());
        ASSERT_EQ(d.status, Status::Scalar) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(d.scalar, c) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(d.length, e.size) << static_cast<std::uint32_t>(c);
    }
    for (char32_t c :
         {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}})
        EXPECT_EQ(encode(c).view(), "\xef\xbf\xbd") << static_cast<std::uint32_t>(c);
}

// Whole texts: the block validator and a walk with decode agree on random byte strings, most of
// them built from well-formed pieces with the odd stray byte.
TEST(Utf8IsValid, AgreesWithDecodingScalarByScalar) {
    const std::string pieces[] = {"a",       "\xc3\xa9", "\xe2\x94\x80", "\xf0\x9f\x98\x80",
                                  "\x80",    "\xc0",     "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                  "\xe2\x94"};
    std::mt19937 random(8);
    auto walk_valid = [](std::string_view text) {
        while (!text.empty()) {
            const Decoded d = decode(text);
            if (d.status != Status::Scalar)
                return false;
            text.remove_prefix(d.length);
        }
        return true;
    };
    int valid = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int count = static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) {
            // Mostly well-formed pieces; sometimes a malformed one.
            const auto which = random() % 64;
            text += pieces[which < 60 ? which % 4 : 4 + which % 5];
        }
        SCOPED_TRACE(text);
        ASSERT_EQ(is_valid(text), walk_valid(text));
        valid += is_valid(text) ? 1 : 0;
    }
    // Both outcomes occurred often enough to mean something.
    EXPECT_GT(valid, 2000);
    EXPECT_LT(valid, 18000);
}

TEST(Utf8Count, CountsAndCutsByCharacters) {
    constexpr std::string_view text = "a\xce\xbc\xe2\x94\x80\xf0\x9f\x98\x80z"; // a μ ─ 😀 z
    static_assert(count(text) == 5);
    EXPECT_EQ(count(""), 0u);
    EXPECT_EQ(prefix(text, 0), "");
    EXPECT_EQ(prefix(text, 2), "a\xce\xbc");
    EXPECT_EQ(prefix(text, 4), "a\xce\xbc\xe2\x94\x80\xf0\x9f\x98\x80");
    EXPECT_EQ(prefix(text, 9), text);
    // A text cut inside a character is never read past its end.
    EXPECT_EQ(prefix("a\xe2\x94", 2), "a\xe2\x94");
    EXPECT_EQ(count("a\xe2\x94"), 2u);
}

} // namespace
} // namespace larkspire::types::utf8
