// Points in time written as ISO 8601 / RFC 3339 text, "2023-03-15T19:46:13.728+09:00", read
// as seconds since the Unix epoch.
#pragma once

#include <optional>
#include <string_view>

namespace mirt::util {

// The Unix time of a date and time of day with an offset ("Z", "+09:00", "+0900" or "+09")
// and any number of fractional digits ("." or ","); "T", "t" or one space between date and
// time. None for anything else: a missing offset, a field out of range (month 13, hour 24,
// minute 60; a leap second's 60 is taken as the next second), trailing text.
std::optional<double> ParseTimestamp(std::string_view text);

}  // namespace mirt::util
