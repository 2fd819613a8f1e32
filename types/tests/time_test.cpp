#include <larkspire/types/time.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

namespace larkspire::types {
namespace {

using namespace std::chrono;
using testing::HasSubstr;

// 2025-03-14T14:32:07Z
constexpr std::int64_t BASE = 1741962727;
UtcTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return UtcTime{seconds{secs}} + nanoseconds{nanos};
}

TEST(ParseRfc3339, ReadsEveryAcceptedForm) {
    struct Case {
        std::string_view text;
        UtcTime expected;
    };
    const Case cases[] = {
        {"2025-03-14T14:32:07Z", at(BASE)},
        {"2025-03-14t14:32:07z", at(BASE)},
        {"2025-03-14 14:32:07Z", at(BASE)},
        {"2025-03-14T14:32:07UTC", at(BASE)},
        {"2025-03-14T14:32:07utc", at(BASE)},
        {"2025-03-14T14:32:07uTc", at(BASE)},
        {"2025-03-14T14:32:07+00:00", at(BASE)},
        {"2025-03-14T16:32:07+02:00", at(BASE)},
        {"2025-03-14T09:02:07-05:30", at(BASE)},
        {"2025-03-14T14:32:07.5Z", at(BASE, 500'000'000)},
        {"2025-03-14T14:32:07.123456Z", at(BASE, 123'456'000)},
        {"2025-03-14T14:32:07.000000001Z", at(BASE, 1)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
        {"1970-01-01T00:00:00Z", at(0)},
        {"1969-12-31T23:59:59.25Z", at(-1, 250'000'000)},
        {"2016-12-31T23:59:60Z", at(1483228800)}, // leap second: the next minute
        // Every four-digit year, far beyond what 64-bit nanoseconds hold (1677 to 2262).
        {"0001-01-01T00:00:00Z", at(-62135596800)},
        {"0000-03-01T00:00:00Z", at(-62162035200)},
        {"1677-09-21T00:12:43.145224191Z", at(-9223372037, 145'224'191)},
        {"2262-04-11T23:47:16.854775808Z", at(9223372036, 854'775'808)},
        {"2300-01-01T00:00:00Z", at(10413792000)},
        {"9999-12-31T23:59:59.999999999Z", at(253402300799, 999'999'999)},
        {"9999-12-31T23:00:00-05:00", at(253402315200)}, // the offset leads into year 10000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_rfc3339(c.text);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(ParseRfc3339, RefusesMalformedTextSayingWhy) {
    struct Case {
        std::string_view text, message;
    };
    const Case cases[] = {
        {"2025-03-14T14:32:07", "missing UTC offset"},
        {"2025-03-14T14:32:07.5", "missing UTC offset"},
        {"2025-03-14", "expected T or a blank"},
        {"2025-03-14X14:32:07Z", "expected T or a blank"},
        {"2025/03/14T14:32:07Z", "expected a date"},
        {"2025-03-14T14:32Z", "expected a time"},
        {"2025-03-14T14:32:07.Z", "expected digits after the decimal point"},
        {"2025-03-14T14:32:07.1234567891Z", "more than nine fraction digits"},
        {"2025-03-14T14:32:07+0200", "expected the offset as +hh:mm"},
        {"2025-03-14T14:32:07+24:00", "offset out of range"},
        {"2025-03-14T14:32:07 UTC", "expected the offset"},
        {"2025-03-14T14:32:07GMT", "expected the offset"},
        {"2025-02-29T14:32:07Z", "no such date"},
        {"2025-13-01T14:32:07Z", "no such date"},
        {"2025-03-14T24:00:00Z", "time out of range"},
        {"2025-03-14T14:60:00Z", "time out of range"},
        {"", "expected a date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_rfc3339(c.text);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, HasSubstr(c.message));
        EXPECT_THAT(r.error().message, HasSubstr(std::string(c.text.substr(0, 10))));
    }
}

// The usual shape ("...T...Z" or "...T...+hh:mm") is read by a shortcut; written with a
// lower-case t it goes the general way. Both must agree on every date, fraction and offset,
// and on what they refuse.
TEST(ParseRfc3339, UsualShapeAgreesWithTheGeneralReader) {
    std::mt19937_64 random(20261217);
    auto pick = [&random](int lo, int hi) {
        return static_cast<int>(std::uniform_int_distribution<int>(lo, hi)(random));
    };
    const char* fractions[] = {"", ".5", ".123", ".000001", ".123456789", ".1234567890", "."};
    const char* offsets[] = {"Z", "+00:00", "-05:30", "+14:00", "+23:59", "-24:00", "+1:00", ""};
    for (int i = 0; i < 20000; ++i) {
        // Mostly valid fields, sometimes one out of range (day 31 in a short month, hour 24,
        // second 60, year at the ends of the range).
        const int year = pick(0, 9) == 0 ? pick(0, 9999) : pick(1900, 2100);
        const std::string text = fmt::format(
            "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year, pick(0, 13), pick(0, 31), pick(0, 24),
            pick(0, 60), pick(0, 60), fractions[pick(0, 6)], offsets[pick(0, 7)]);
        std::string general = text;
        general[10] = 't';
        SCOPED_TRACE(text);
        auto fast = parse_rfc3339(text);
        auto slow = parse_rfc3339(general);
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (fast)
            EXPECT_EQ(*fast, *slow);
        else
            EXPECT_EQ(fast.error().message.substr(fast.error().message.find("\": ")),
                      slow.error().message.substr(slow.error().message.find("\": ")));
    }
}

// Dates from 0000 to 9999 (every day of the two 400-year cycles from 1600, every 13th day
// elsewhere), each at a time of day of its own, in the usual shape (every 61st in the general
// shape too): both read the instant that <chrono> reaches from that day's count (the other way
// round, days to date). Days 29 to 32 of every month are refused exactly where <chrono> says
// the date does not exist. One failure ends the test: the loops are long.
TEST(ParseRfc3339, EveryDateAgreesWithChrono) {
    std::string text = "YYYY-MM-DDThh:mm:ssZ";
    auto put = [&text](std::size_t at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    auto put_date = [&put](int y, unsigned m, unsigned d) {
        put(0, y, 4);
        put(5, static_cast<int>(m), 2);
        put(8, static_cast<int>(d), 2);
    };
    const sys_days first = year{0} / January / 1, end = year{10000} / January / 1;
    const sys_days dense_from = year{1600} / January / 1, dense_to = year{2400} / January / 1;
    std::int64_t n = 0;
    for (sys_days d = first; d < end; d += days{d >= dense_from && d < dense_to ? 1 : 13}, ++n) {
        const year_month_day date{d};
        const hh_mm_ss time{seconds{n * 7919 % 86400}};
        put_date(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()));
        put(11, static_cast<int>(time.hours().count()), 2);
        put(14, static_cast<int>(time.minutes().count()), 2);
        put(17, static_cast<int>(time.seconds().count()), 2);
        const UtcTime expected{d + time.to_duration()};
        for (char separator : {'T', 't'}) {
            if (separator == 't' && n % 61 != 0)
                continue;
            text[10] = separator;
            const auto r = parse_rfc3339(text);
            if (!r || *r != expected) {
                ADD_FAILURE() << text << ": " << (r ? format_rfc3339_utc(*r) : r.error().message);
                return;
            }
        }
        text[10] = 'T';
    }
    put(11, 12, 2);
    for (int y = 0; y <= 9999; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned d = 29; d <= 32; ++d) {
                put_date(y, m, d);
                const bool exists = year_month_day{year{y}, month{m}, day{d}}.ok();
                if (parse_rfc3339(text).has_value() != exists) {
                    ADD_FAILURE() << text << (exists ? " refused" : " accepted");
                    return;
                }
            }
        }
    }
}

TEST(FormatRfc3339Utc, WritesTheFewestExactFractionDigits) {
    EXPECT_EQ(format_rfc3339_utc(at(BASE)), "2025-03-14T14:32:07+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(BASE, 5'000'000)), "2025-03-14T14:32:07.005+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(BASE, 123'456'000)), "2025-03-14T14:32:07.123456+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(BASE, 1)), "2025-03-14T14:32:07.000000001+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(-1, 250'000'000)), "1969-12-31T23:59:59.250+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(-62135596800)), "0001-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(253402300799, 1)), "9999-12-31T23:59:59.000000001+00:00");
    EXPECT_EQ(format_rfc3339_utc(at(253402315200)), "10000-01-01T04:00:00+00:00");
}

TEST(FormatRfc3339Utc, ReadsBackToTheSameInstant) {
    for (auto t : {at(BASE), at(BASE, 7), at(-86400 * 365, 999'999'999), at(4102444800),
                   at(-62135596800, 5), at(253402300799, 999'999'999)}) {
        SCOPED_TRACE(format_rfc3339_utc(t));
        auto back = parse_rfc3339(format_rfc3339_utc(t));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, t);
    }
}

TEST(FormatRfc3339, WritesTheStoredOffset) {
    EXPECT_EQ(format_rfc3339(LocalTime{at(BASE), 3600}), "2025-03-14T15:32:07+01:00");
    EXPECT_EQ(format_rfc3339(LocalTime{at(BASE, 5'000'000), -4 * 3600 - 1800}),
              "2025-03-14T10:02:07.005-04:30");
    EXPECT_EQ(format_rfc3339(LocalTime{at(BASE), 0}), "2025-03-14T14:32:07+00:00");
    EXPECT_EQ(format_rfc3339(LocalTime{at(-62135596800), -3600}), "0000-12-31T23:00:00-01:00");
}

// Sets TZ for one test and restores it after.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(ToLocal, FollowsTheTimeZoneOfTheEnvironment) {
    {
        // POSIX rule, no zone database needed: UTC-5 in winter, UTC-4 from the second Sunday
        // of March.
        ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(to_local(at(BASE)).offset_seconds, -4 * 3600);
        EXPECT_EQ(to_local(at(BASE - 86400 * 30)).offset_seconds, -5 * 3600);
        EXPECT_EQ(to_local(at(BASE, 42)).instant, at(BASE, 42));
    }
    {
        // Clocks go forward at 02:30:17 local time (2025-03-09T07:30:17Z): the last second
        // before and the first after, asked for in turn and again.
        ScopedTz tz("EST5EDT,M3.2.0/2:30:17,M11.1.0");
        constexpr std::int64_t SPRING = 1741505417;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(to_local(at(SPRING - 1)).offset_seconds, -5 * 3600);
            EXPECT_EQ(to_local(at(SPRING)).offset_seconds, -4 * 3600);
            EXPECT_EQ(to_local(at(SPRING + 1)).offset_seconds, -4 * 3600);
        }
    }
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(to_local(at(BASE)).offset_seconds, 0);
    }
    {
        ScopedTz tz("IST-5:30");
        EXPECT_EQ(format_rfc3339(to_local(at(BASE))), "2025-03-14T20:02:07+05:30");
    }
}

} // namespace
} // namespace larkspire::types
