#pragma once
// RFC 3339 date-time texts in UTC.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/ids/clock.hpp"

namespace qavo::ids {

// How the UTC offset is written: "Z" (stored records) or "+00:00" (events of
// the supervisor protocol).
enum class UtcSuffix { Z, Offset };

// "2024-01-15T10:30:00Z", or with the fraction when the sub-second part is
// not zero, in the fewest of 3, 6 or 9 digits that show it exactly:
// "2024-01-15T10:30:00.123Z", "...00.123456Z", "...00.123456789Z".
std::string format_rfc3339(SysTime t, UtcSuffix suffix = UtcSuffix::Z);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t", "z" and a
// space for "T" are accepted too) and converts it to UTC. Fraction digits
// beyond the ninth are cut off. A leap second (":60") is refused, as is an
// instant the clock type cannot hold (before 1677 or after 2262).
Expected<SysTime> parse_rfc3339(std::string_view text);

}  // namespace qavo::ids
