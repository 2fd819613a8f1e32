/*
 * Converts between RFC 3339 text and UTC instants, and finds the local offset of an instant.
 * Parsing tries a fast reader for the usual shape first and falls back to a slower one that
 * accepts more spellings and names the problem; both build the instant with the same helper.
 * Formatting splits the instant into seconds and nanoseconds and writes them through one shared
 * wall-clock writer. The local offset lookup keeps a small cache per thread, tied to the TZ
 * setting it was filled under.
 */
#include <larkspire/types/time.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>

namespace larkspire::types {

// Boost.System calls this hook when value() is asked of a result that holds an error. Only the
// message goes into the exception.
void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

ReadError timestamp_error(std::string_view text, std::string_view problem) {
    // Keep the quoted text short: it comes from the wire.
    constexpr std::size_t SHOWN = 64;
    std::string shown(text.substr(0, SHOWN));
    if (text.size() > SHOWN)
        shown += "...";
    return ReadError{fmt::format("invalid timestamp \"{}\": {}", shown, problem)};
}

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // The length is tested before any byte is read, so callers may ask for positions past the end
    // and simply get false. out is written only on success.
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

bool is_utc_word(std::string_view s) {
    if (s.size() != 3)
        return false;
    // Plain ASCII folding, independent of the locale: capital and small letters lie 32 apart.
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(s[0]) == 'u' && lower(s[1]) == 't' && lower(s[2]) == 'c';
}

// Splits an instant into whole seconds (floor) and the nanoseconds past them.
void split(UtcTime instant, std::int64_t& secs, std::int64_t& nanos) {
    // floor rounds towards the past, so nanos stays within 0 to 999'999'999 even before 1970. One
    // nanosecond before the epoch gives secs -1 and nanos 999'999'999; truncation would give 0 and
    // -1, which the fraction code can't print.
    const auto whole = std::chrono::floor<seconds>(instant);
    secs = whole.time_since_epoch().count();
    nanos = static_cast<std::int64_t>((instant - whole).count());
}

// "YYYY-MM-DDTHH:MM:SS" plus the fraction rule, for a wall-clock second count.
void append_wall_clock(std::string& out, std::int64_t wall_secs, std::int64_t nanos) {
    // Any offset is already added to wall_secs, so sys_seconds serves here only for calendar
    // arithmetic, not as a true UTC instant.
    const std::chrono::sys_seconds wall{seconds{wall_secs}};
    // floor again matters for negative counts: -1 falls on 1969-12-31 with 86'399 seconds left,
    // which prints as 23:59:59.
    const auto date = std::chrono::floor<std::chrono::days>(wall);
    const std::chrono::year_month_day ymd{date};
    const std::chrono::hh_mm_ss time{wall - date};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                   time.seconds().count());
    // Whole seconds get no fraction at all. Otherwise 500'000'000 prints as ".500" and 1'500 as
    // ".000001500".
    if (nanos == 0)
        return;
    // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
    if (nanos % 1'000'000 == 0)
        fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    else
        fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
}

} // namespace

namespace {

// The instant of a valid date and time of day, written at `offset_seconds` east of UTC. A leap
// second (:60) counts as the first second of the next minute.
[[gnu::always_inline]] inline UtcTime instant_of(std::chrono::year_month_day date,
                                                 int hour,
                                                 int minute,
                                                 int second,
                                                 std::int64_t nanos,
                                                 int offset_seconds) {
    using std::chrono::hours, std::chrono::minutes;
    // The offset is subtracted because a clock east of UTC runs ahead: 12:00 at +02:00 is 10:00
    // UTC.
    const std::chrono::sys_seconds at = std::chrono::sys_days{date} + hours{hour} +
                                        minutes{minute} + seconds{second} - seconds{offset_seconds};
    return UtcTime{at} + nanoseconds{nanos};
}

// Two ASCII digits at `p`, or -1.
[[gnu::always_inline]] inline int two_digits(const char* p) {
    // A character below '0' gives a negative difference, which wraps to a huge unsigned value, so
    // one comparison catches both ends. The caller must make sure that two bytes are there.
    const unsigned a = static_cast<unsigned>(p[0] - '0'), b = static_cast<unsigned>(p[1] - '0');
    return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1;
}

// The common shape "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+hh:mm|-hh:mm)", read without the checks
// that name a problem. Nothing when the text is anything else (the full reader then decides and
// explains).
std::optional<UtcTime> parse_common(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    // The shortest accepted text is 19 characters plus Z. Testing n first makes every fixed index
    // up to p[19] valid, and keeps p from being read when the text is empty.
    if (n < 20 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':')
        return std::nullopt;
    const int yh = two_digits(p), yl = two_digits(p + 2), month = two_digits(p + 5),
              day = two_digits(p + 8), hour = two_digits(p + 11), minute = two_digits(p + 14),
              second = two_digits(p + 17);
    // An OR of ints is negative exactly when one of them is, so a single test finds any -1. It
    // must come before the values are cast to unsigned below.
    if ((yh | yl | month | day | hour | minute | second) < 0)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{yh * 100 + yl},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (p[pos] == '.') {
        std::size_t start = ++pos;
        // Stops after nine digits, which keeps nanos below one billion. A tenth digit is caught
        // just below and left to the full reader, which has a message for it.
        while (pos < n && static_cast<unsigned>(p[pos] - '0') < 10 && pos - start < 9)
            nanos = nanos * 10 + (p[pos++] - '0');
        const std::size_t count = pos - start;
        if (count == 0 || (pos < n && static_cast<unsigned>(p[pos] - '0') < 10))
            return std::nullopt;
        // Scales the fraction to nanoseconds: ".25" reads as 25 with count 2, and seven more
        // factors of ten make 250'000'000.
        for (std::size_t i = count; i < 9; ++i)
            nanos *= 10;
    }
    int offset_seconds = 0;
    // Both branches demand the exact remaining length. That refuses trailing characters and keeps
    // the reads of the offset inside the text, also when pos has reached n.
    if (pos + 1 == n && p[pos] == 'Z') {
        offset_seconds = 0;
    } else if (pos + 6 == n && (p[pos] == '+' || p[pos] == '-') && p[pos + 3] == ':') {
        const int oh = two_digits(p + pos + 1), om = two_digits(p + pos + 4);
        if (oh < 0 || om < 0 || oh > 23 || om > 59)
            return std::nullopt;
        // The sign applies to hours and minutes together: "-05:30" gives -19'800.
        offset_seconds = (oh * 3600 + om * 60) * (p[pos] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    return instant_of(date, hour, minute, second, nanos, offset_seconds);
}

} // namespace

// Whatever the fast reader accepts is returned without a second look, so a change to the accepted
// dates, ranges or fractions has to be made in both readers. Below, the shape is checked from left
// to right and the ranges last, and the first problem found is the one reported:
// "2024-02-30T25:00:00Z" yields "no such date".
ReadResult<UtcTime> parse_rfc3339(std::string_view text) {
    if (auto fast = parse_common(text))
        return *fast;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order inside these conditions matters: each size test guards the index that follows it.
    if (!digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' || !digits(text, 8, 2, day))
        return timestamp_error(text, "expected a date YYYY-MM-DD");
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
        return timestamp_error(text, "expected T or a blank between date and time");
    if (!digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return timestamp_error(text, "expected a time HH:MM:SS");

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // Runs over all digits without adding them up, so that too many can be reported as such.
        // The sum is formed only after the limit of nine has been checked, and so can't overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        std::size_t count = pos - start;
        if (count == 0)
            return timestamp_error(text, "expected digits after the decimal point");
        if (count > 9)
            return timestamp_error(text, "more than nine fraction digits");
        for (std::size_t i = start; i < pos; ++i)
            nanos = nanos * 10 + (text[i] - '0');
        for (std::size_t i = count; i < 9; ++i)
            nanos *= 10;
    }

    // The seconds were read up to position 19, so pos is at most the text's size, and substr gives
    // an empty view when nothing is left.
    std::string_view offset = text.substr(pos);
    int offset_seconds = 0;
    if (offset.empty())
        return timestamp_error(text, "missing UTC offset (Z, +hh:mm, -hh:mm or UTC)");
    if (offset == "Z" || offset == "z" || is_utc_word(offset)) {
        offset_seconds = 0;
    } else if (offset[0] == '+' || offset[0] == '-') {
        int oh = 0, om = 0;
        // The size test comes first, since offset[3] exists only in a long enough text.
        if (offset.size() != 6 || !digits(offset, 1, 2, oh) || offset[3] != ':' ||
            !digits(offset, 4, 2, om))
            return timestamp_error(text, "expected the offset as +hh:mm or -hh:mm");
        if (oh > 23 || om > 59)
            return timestamp_error(text, "offset out of range");
        offset_seconds = (oh * 3600 + om * 60) * (offset[0] == '-' ? -1 : 1);
    } else {
        return timestamp_error(text, "expected the offset Z, +hh:mm, -hh:mm or UTC");
    }

    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused here while 2024-02-29
    // passes.
    if (!date.ok())
        return timestamp_error(text, "no such date");
    // Second 60 is allowed in any minute: 12:30:60 becomes 12:31:00.
    if (hour > 23 || minute > 59 || second > 60)
        return timestamp_error(text, "time out of range");
    return instant_of(date, hour, minute, second, nanos, offset_seconds);
}

LocalTime to_local(UtcTime instant) {
    std::int64_t secs = 0, nanos = 0;
    split(instant, secs, nanos);
    // localtime_r reads the zone settings once; tzset makes a changed TZ count. tzset itself
    // checks the zone file on every call, so it runs only when TZ differs from the last call.
    // The offsets of the last two seconds asked for are kept: an alert carries two times, and
    // alerts come many to the second. A changed TZ forgets them.
    struct Seen {
        std::int64_t secs;
        std::int32_t offset;
    };
    // Each thread keeps its own copy of this state, so the cache needs no lock, and each thread
    // notices a changed TZ for itself.
    thread_local std::optional<std::string> last_tz;
    thread_local bool initialised = false;
    thread_local std::array<std::optional<Seen>, 2> seen;
    thread_local std::size_t next_seen = 0;
    const char* tz = std::getenv("TZ");
    // True on the thread's first call, when TZ was set or unset since, or when its text differs.
    // The middle test also protects *last_tz: once it is false, a non-null tz means last_tz holds
    // a value.
    if (!initialised || last_tz.has_value() != (tz != nullptr) || (tz && *last_tz != tz)) {
        tzset();
        initialised = true;
        last_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        seen = {};
    }
    LocalTime local{instant, 0};
    // The key is the whole second, so instants that differ only in nanoseconds share an entry.
    // local already carries the full instant, so nothing is lost on a hit.
    for (const auto& s : seen)
        if (s && s->secs == secs) {
            local.offset_seconds = s->offset;
            return local;
        }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr)
        return local; // out of the calendar's range: shown in UTC, and asked again next time
    // tm_gmtoff is in seconds east of UTC and includes daylight saving time in force at that
    // instant.
    local.offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
    // The two slots are filled in turn: after seconds A and B, a new second C takes A's place. A
    // hit leaves the turn unchanged.
    seen[next_seen] = Seen{secs, local.offset_seconds};
    next_seen = (next_seen + 1) % seen.size();
    return local;
}

std::string format_rfc3339_utc(UtcTime instant) {
    std::int64_t secs = 0, nanos = 0;
    split(instant, secs, nanos);
    std::string out;
    // Room for the longest usual result: 19 characters of date and time, 10 of fraction and 6 of
    // offset.
    out.reserve(35);
    append_wall_clock(out, secs, nanos);
    out += "+00:00";
    return out;
}

std::string format_rfc3339(const LocalTime& time) {
    std::int64_t secs = 0, nanos = 0;
    split(time.instant, secs, nanos);
    std::string out;
    out.reserve(35);
    // Adding the offset turns UTC into the local wall clock, the reverse of the subtraction done
    // when parsing. The nanoseconds stay the same, since offsets are whole seconds.
    append_wall_clock(out, secs + time.offset_seconds, nanos);
    std::int32_t off = time.offset_seconds;
    // The sign is taken out before dividing, as -1'800 / 3'600 is 0 and would lose it. This way
    // -1'800 prints as "-00:30".
    char sign = off < 0 ? '-' : '+';
    std::int32_t abs_off = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, abs_off / 3600,
                   abs_off / 60 % 60);
    // Zones with offsets in whole seconds (old local mean times) keep their seconds.
    if (abs_off % 60 != 0)
        fmt::format_to(std::back_inserter(out), ":{:02}", abs_off % 60);
    return out;
}

} // namespace larkspire::types
