/*
 * Checks ParseDuration with one table for both outcomes: a text either gives a count of
 * nanoseconds or an error whose exact wording is compared as a string.
 */
#include "platform/util/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace mirt::util {
namespace {

TEST(ParseDurationTest, PrometheusStyleDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::string want;  // nanoseconds, or the error's text
  };
  // Units add up, so 1m30s is 60 + 30 seconds. 3000000h is refused for its size: 1.08e19
  // nanoseconds is more than the 9.22e18 a signed 64-bit count can hold.
  const Case cases[] = {
      {"0", "0"},
      {"8s", "8000000000"},
      {"1m30s", "90000000000"},
      {"1.5h", "5400000000000"},
      {"250ms", "250000000"},
      {"10us", "10000"},
      {"10\xc2\xb5s", "10000"},
      {"7ns", "7"},
      {".5s", "500000000"},
      {"", "time: invalid duration \"\""},
      {"8", "time: missing unit in duration \"8\""},
      {"-1s", "time: invalid duration \"-1s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    const Result<nanoseconds> parsed = ParseDuration(c.text);
    EXPECT_EQ(parsed ? std::to_string(parsed->count()) : parsed.error().text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace mirt::util
