/*
 * Checks that ParseTimestamp turns a date and time with an offset into Unix seconds, and gives
 * nullopt for everything in the table that is malformed, out of range or without an offset.
 */
#include "platform/util/timestamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirt::util {
namespace {

TEST(ParseTimestampTest, ReadsTimesWithOffsets) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // 19:46:13 at +09:00 and 05:46:13 at -0500 are both 10:46:13 UTC. Digits past the microsecond
  // are cut, not rounded: .1234567891 gives .123456. The leap second 23:59:60 counts as the first
  // second of the next day.
  const Case cases[] = {
      {"2023-03-15T19:46:13.728+09:00", 1678877173.728},
      {"2023-03-15T10:46:13.728Z", 1678877173.728},
      {"2023-03-15T10:46:13.728z", 1678877173.728},
      {"2023-03-15 05:46:13-0500", 1678877173},
      {"2023-03-15t10:46:13,5+00", 1678877173.5},
      {"1970-01-01T00:00:00.000+00:00", 0},
      {"1969-12-31T23:59:59+00:00", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-03-15T10:46:13.1234567891Z", 1678877173.123456},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"", std::nullopt},
      {"2023-03-15T19:46:13.728", std::nullopt},  // no offset
      {"2023-03-15T19:46:13.+09:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-03-15T24:00:00Z", std::nullopt},
      {"2023-03-15T19:60:00Z", std::nullopt},
      {"2023-03-15T19:46:13+24:00", std::nullopt},
      {"2023-03-15T19:46:13Z trailing", std::nullopt},
      {"2023-3-15T19:46:13Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace mirt::util
