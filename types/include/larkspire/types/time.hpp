// Instants as the alert system exchanges them: RFC 3339 texts with a UTC offset on the wire,
// held as UTC instants with nanosecond resolution, shown in local time.
#pragma once

#include <larkspire/types/read_error.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspire::types {

// Nanoseconds counted in 128 bits: 64 reach only from 1677 to 2262, and an RFC 3339 text may
// name any year from 0000 to 9999.
__extension__ typedef __int128 WideCount;
using WideNanoseconds = std::chrono::duration<WideCount, std::nano>;
using UtcTime = std::chrono::sys_time<WideNanoseconds>;

// An instant together with the UTC offset of the machine's local time zone at that instant.
struct LocalTime {
    UtcTime instant{};
    std::int32_t offset_seconds = 0; // east of UTC

    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]OFFSET": T, t or a blank between date and time; the
// offset Z, z, +hh:mm, -hh:mm or the word UTC in any letter case; up to nine fraction digits.
// Every four-digit year is read. Text without an offset is refused.
[[nodiscard]] ReadResult<UtcTime> parse_rfc3339(std::string_view text);

// The instant in the local time zone (TZ, else /etc/localtime, through the C library).
[[nodiscard]] LocalTime to_local(UtcTime instant);

// RFC 3339 in UTC: date, "T", time with seconds, a fraction only when the nanoseconds are not
// zero (3, 6 or 9 digits, the fewest that are exact), and the offset "+00:00". A year below
// 1000 has leading zeros; one beyond 9999 (an offset past the end of year 9999) has five digits.
[[nodiscard]] std::string format_rfc3339_utc(UtcTime instant);

// RFC 3339 in the stored offset, fraction as above, offset "+hh:mm" or "-hh:mm".
[[nodiscard]] std::string format_rfc3339(const LocalTime& time);

} // namespace larkspire::types
