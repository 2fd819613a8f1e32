/*
 * Turns the text of settings into checked values: consumer names, durations, start times, tiers,
 * alert kinds and chart addresses. Bad input comes back as an ErrorChain worded for the user, or
 * as an empty optional from the small parsers. A start is handled in two steps: Since::parse keeps
 * the form that was written, and Since::instant later resolves it against a given now. The kind
 * letters are likewise checked by check_kinds before kinds_mask packs them, since the latter skips
 * what it does not know.
 */
#include <larkspire/types/time.hpp>
#include <larkspire/types/utf8.hpp>
#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/core/setting_text.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace vantorel::core {

// Checks the characters first and the length last. Positions in the messages count bytes from 1,
// not characters.
Outcome check_consumer_name(std::string_view name, std::string_view exchange) {
    if (name.empty())
        return ErrorChain("it is empty");
    // The broker takes names as UTF-8 only, and the name is shown in the banner: no controls
    // (C0, DEL, C1), and no bidirectional controls, which would reorder what the banner shows.
    for (std::size_t i = 0; i < name.size();) {
        const auto d = larkspire::types::utf8::decode(name.substr(i));
        if (d.status != larkspire::types::utf8::Status::Scalar)
            return ErrorChain(fmt::format("it is not valid UTF-8 at byte {}", i + 1));
        const char32_t c = d.scalar;
        // The test needs the decoded scalar: C1 controls take two bytes in UTF-8, and their second
        // byte also occurs inside ordinary characters.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return ErrorChain(fmt::format("it holds a control character at byte {}", i + 1));
        if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return ErrorChain(
                fmt::format("it holds a bidirectional control character (U+{:04X}) at byte {}",
                            static_cast<std::uint32_t>(c), i + 1));
        i += d.length;
    }
    constexpr std::size_t MAX_QUEUE_NAME = 255; // bytes, the broker's limit
    // The highest number gives the widest suffix, so a name that fits with it fits with the lower
    // ones too.
    const std::size_t longest_suffix = fmt::format("-{}", QUEUE_NAMES_PER_CONSUMER_NAME - 1).size();
    const std::size_t fixed = exchange.size() + std::string_view(".vantorel-").size() +
                              longest_suffix + std::string_view(".dlq").size();
    // A 20-byte exchange and a two-byte suffix fix 20 + 10 + 2 + 4 = 36 bytes, leaving 219 for the
    // name. The comparison guards the unsigned subtraction: an exchange that fills the limit alone
    // leaves 0, and every name is refused.
    const std::size_t longest = fixed < MAX_QUEUE_NAME ? MAX_QUEUE_NAME - fixed : 0;
    if (name.size() > longest)
        return ErrorChain(fmt::format("it is {} bytes long, and with the exchange `{}` at most {} "
                                      "keep its queue names within the broker's {} bytes",
                                      name.size(), exchange, longest, MAX_QUEUE_NAME));
    return {};
}

// Reads digits followed by one unit letter: "90m" is 90 * 60 = 5400. Signs, blanks and compounds
// such as "1h30m" are refused, while "0s" is a valid zero. Overflow gives the same empty result as
// malformed text, so Since::parse has to tell the two apart itself.
std::optional<std::uint64_t> duration_seconds(std::string_view text) {
    // Two characters are the least that hold a digit and a unit, which also makes back() valid on
    // the text.
    if (text.size() < 2)
        return std::nullopt;
    std::uint64_t unit = 0;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86'400;
        break;
    default:
        return std::nullopt;
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    std::uint64_t value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        // Tested before multiplying, so that value * 10 + 9 still fits whatever the next digit is.
        if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    // The unit can overflow a number that fitted by itself. It is at least 1 here, so the division
    // is defined.
    if (value > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::nullopt;
    return value * unit;
}

namespace {

// The clock counts 64-bit nanoseconds: a duration before now of more than about 292 years
// (106751 days) would wrap around to another time.
constexpr std::uint64_t MAX_AGO_SECONDS =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);

// The local time's offset from UTC at `t`, in seconds.
long utc_offset(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    // Seconds east of UTC, with daylight saving included when it holds at that moment.
    return local.tm_gmtoff;
}

std::string clock_text(long seconds_of_day) {
    // The remainder of a negative number is negative in C++, hence the second step: -3600 becomes
    // 82800, which is 23:00:00.
    const long s = ((seconds_of_day % 86'400) + 86'400) % 86'400;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// The moment the clocks went forward when a time of today was skipped: mktime gave `skipped`
// for it, a time on the far side of the change. The change is the first instant, within a day
// of it, whose offset is that of the day after.
std::time_t change_near(std::time_t skipped) {
    // A binary search: `after` keeps the later offset and `before` is taken to have another one,
    // until they are one second apart and `after` is the change itself. Two days take about 18
    // steps. It relies on a single change of offset in that span.
    std::time_t before = skipped - 86'400, after = skipped + 86'400;
    const long late = utc_offset(after);
    while (after - before > 1) {
        const std::time_t mid = before + (after - before) / 2;
        (utc_offset(mid) == late ? after : before) = mid;
    }
    return after;
}

// "HH:MM" or "HH:MM:SS", two digits each, within the day.
std::optional<Since::TimeOfDay> time_of_day(std::string_view text) {
    // Only these two lengths pass, which keeps the fixed positions read below inside the text.
    if (text.size() != 5 && text.size() != 8)
        return std::nullopt;
    // Gives -1 unless both characters are digits; the range check below then refuses it along with
    // values such as 24 hours or 60 seconds.
    const auto two = [&](std::size_t at) -> int {
        const char a = text[at], b = text[at + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9')
            return -1;
        return (a - '0') * 10 + (b - '0');
    };
    if (text[2] != ':' || (text.size() == 8 && text[5] != ':'))
        return std::nullopt;
    Since::TimeOfDay t{two(0), two(3), text.size() == 8 ? two(6) : 0};
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return std::nullopt;
    return t;
}

} // namespace

// Tries the forms in turn: duration, time of day, RFC 3339. Whether the start lies in the future
// is not tested here, because that depends on now; instant() does it.
Result<Since> Since::parse(std::string_view text) {
    if (const auto seconds = duration_seconds(text)) {
        // The bound is 9223372036 s: 106751d (9223286400 s) passes, 106752d (9223372800 s) does
        // not.
        if (*seconds > MAX_AGO_SECONDS)
            return ErrorChain(fmt::format("\"{}\" is too long a time before now: at most {}d", text,
                                          MAX_AGO_SECONDS / 86'400));
        return Since{Ago{*seconds}};
    }
    // A duration whose number overflows, said as such rather than as no start at all.
    if (text.size() > 1 && text.find_first_not_of("0123456789") == text.size() - 1 &&
        std::string_view("smhd").find(text.back()) != std::string_view::npos)
        return ErrorChain(fmt::format("\"{}\" is too long a time before now: at most {}d", text,
                                      MAX_AGO_SECONDS / 86'400));
    if (const auto t = time_of_day(text))
        return Since{*t};
    if (auto at = larkspire::types::parse_rfc3339(text)) {
        // The clock counts 64-bit nanoseconds: from 1677 to 2262.
        const larkspire::types::WideCount ns = at->time_since_epoch().count();
        // The range is tested on the wide count, before the cast to 64 bits below could change the
        // value.
        if (ns < std::numeric_limits<std::int64_t>::min() ||
            ns > std::numeric_limits<std::int64_t>::max())
            return ErrorChain(fmt::format("\"{}\" is outside the years 1678 to 2261", text));
        return Since{At{std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(static_cast<std::int64_t>(ns))))}};
    }
    return ErrorChain(
        fmt::format("\"{}\" is not a start: give a duration before now (30s, 30m, 2h, 1d), a "
                    "time of today (09:30 or 09:30:15) or an RFC 3339 time "
                    "(2025-03-14T09:30:00Z)",
                    text));
}

// Matches the first letter of a tier name in either case. The index becomes the enum value, so
// QUALITY_TIER_NAMES must keep the order of QualityTier and start its names with capitals.
Result<larkspire::types::QualityTier> parse_tier(std::string_view text) {
    if (text.size() == 1)
        for (std::size_t i = 0; i < larkspire::types::QUALITY_TIER_NAMES.size(); ++i)
            if (ascii_upper(text[0]) == larkspire::types::QUALITY_TIER_NAMES[i][0])
                return static_cast<larkspire::types::QualityTier>(i);
    return ErrorChain(fmt::format("\"{}\" is not a tier: give A, B or C", text));
}

// Resolves the start against the given now and never returns a later moment for a time of day or a
// full date. The note is filled only when the clocks skipped the time asked for.
Result<Since::Instant> Since::instant(std::chrono::system_clock::time_point now) const {
    std::chrono::system_clock::time_point at;
    if (const auto* ago = std::get_if<Ago>(&start)) {
        at = now - std::chrono::seconds(ago->seconds);
    } else if (const auto* t = std::get_if<TimeOfDay>(&start)) {
        // Today in the local time zone, as the trader's clock shows it.
        const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
        // Filled from now to get today's date; only the time of day is then replaced.
        std::tm local{};
        ::localtime_r(&now_t, &local);
        local.tm_hour = t->hour;
        local.tm_min = t->minute;
        local.tm_sec = t->second;
        // Lets mktime work out whether daylight saving holds at the requested time. Keeping the
        // flag of now could shift the result by an hour on the day of a change.
        local.tm_isdst = -1;
        const std::time_t made = std::mktime(&local);
        at = std::chrono::system_clock::from_time_t(made);
        // A time that the clocks skipped comes back as another time of the day: the start is
        // then the moment they went forward, the nearest the day has to what was asked.
        std::string note;
        // mktime has normalized `local` in place, so a difference here means that the time does
        // not exist today.
        if (local.tm_hour != t->hour || local.tm_min != t->minute || local.tm_sec != t->second) {
            const std::time_t change = change_near(made);
            at = std::chrono::system_clock::from_time_t(change);
            // The offset one second before the change gives the old reading and the offset at the
            // change the new one. If clocks go from 02:00 to 03:00 and 02:30 was asked, the note
            // says 02:00:00 to 03:00:00 and the start is 03:00.
            note = fmt::format("{:02}:{:02}:{:02} did not happen today: the clocks went forward "
                               "at {} to {}; starting from then",
                               t->hour, t->minute, t->second,
                               clock_text(change + utc_offset(change - 1)),
                               clock_text(change + utc_offset(change)));
        }
        // Tested after the correction for a skipped time. A time still to come today is an error
        // and is not taken as yesterday's; exactly now is accepted.
        if (at > now)
            return ErrorChain(
                fmt::format("{:02}:{:02}:{:02} is later than now", t->hour, t->minute, t->second));
        return Instant{at, std::move(note)};
    } else {
        at = std::get<At>(start).instant;
        if (at > now)
            return ErrorChain("that time is later than now");
    }
    return Instant{at, {}};
}

// Trims blanks and tabs around each item and drops empty ones, so " H, ,L," gives H and L. Order
// and duplicates are kept.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            out.emplace_back(item);
    }
    return out;
}

namespace {

// The AlertType of a kind letter (either case), if it is one.
std::optional<std::size_t> kind_of_letter(std::string_view letter) {
    if (letter.size() != 1)
        return std::nullopt;
    const char upper = ascii_upper(letter[0]);
    for (const auto& kind : ALERT_KINDS)
        if (kind.letter == upper)
            return static_cast<std::size_t>(kind.type);
    return std::nullopt;
}

} // namespace

// An empty list is refused as well, since its mask would select no kind at all.
Outcome check_kinds(const std::vector<std::string>& letters) {
    if (letters.empty())
        return ErrorChain("no kind given: name at least one of H, L, V, T, B, S, M");
    for (const auto& l : letters)
        if (!kind_of_letter(l))
            return ErrorChain(
                fmt::format("\"{}\" is not a kind letter: H, L, V, T, B, S or M", l.substr(0, 16)));
    return {};
}

// The bit number is the AlertType value: type 2 sets 0x04. Repeated letters change nothing and
// unknown ones are skipped. The mask has 8 bits, so a type value above 7 would be lost in the
// cast.
std::uint8_t kinds_mask(const std::vector<std::string>& letters) {
    std::uint8_t mask = 0;
    for (const auto& l : letters)
        if (const auto kind = kind_of_letter(l))
            mask = static_cast<std::uint8_t>(mask | (1u << *kind));
    return mask;
}

// Replaces each {symbol} in the address. Everything but unreserved characters is percent-encoded,
// so a symbol cannot add a path segment or a query field: A/B goes in as A%2FB. The search resumes
// after the placeholder in `url`, so inserted text is not scanned again.
std::string chart_address(std::string_view url, std::string_view symbol) {
    const std::string encoded = boost::urls::encode(symbol, boost::urls::unreserved_chars);
    constexpr std::string_view PLACE = "{symbol}";
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t next = url.find(PLACE, at);
        out += url.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (next == std::string_view::npos)
            return out;
        out += encoded;
        at = next + PLACE.size();
    }
}

Outcome check_chart_url(std::string_view url) {
    for (const char ch : url) {
        // A plain char may be signed; the cast makes bytes from 0x80 up compare and print as 0x80
        // to 0xff.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f)
            return Outcome(ErrorChain(fmt::format(
                "a chart address is printable ASCII without blanks (byte 0x{:02x} found; write "
                "it percent-encoded)",
                c)));
    }
    if (url.find("{symbol}") == std::string_view::npos)
        return Outcome(ErrorChain("a chart address holds {symbol}, where the symbol goes"));
    // Braces are not allowed in a URI, so the address is parsed with a sample symbol in place. The
    // absolute form also has no fragment, so an address with a # part is refused.
    const std::string sample = chart_address(url, "X");
    const auto parsed = boost::urls::parse_absolute_uri(sample);
    if (!parsed)
        return Outcome(ErrorChain(fmt::format("not an address: {}", parsed.error().message())));
    if (parsed->scheme_id() != boost::urls::scheme::http &&
        parsed->scheme_id() != boost::urls::scheme::https)
        return Outcome(ErrorChain(fmt::format("a chart address is http or https, not {}",
                                              std::string(parsed->scheme()))));
    // The grammar permits an empty host, for instance with three slashes after the scheme, so
    // parsing alone does not rule it out.
    if (parsed->encoded_host().empty())
        return Outcome(ErrorChain("a chart address names a host"));
    return Outcome{};
}

} // namespace vantorel::core
