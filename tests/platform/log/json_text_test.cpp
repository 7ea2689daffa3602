/*
 * Checks the text written for floating-point numbers: plain decimal, never an exponent, with just
 * enough digits to read back as the same double. Values JSON has no number for are written as
 * quoted strings.
 */
#include "platform/log/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirt::log {
namespace {

TEST(JsonTextTest, FloatsInPlainDecimalShortestRoundTrip) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1700000000.1234567, "1700000000.1234567"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const auto& [in, want] : cases) {
    // The function appends to its argument, so each case starts with an empty string.
    std::string out;
    AppendJsonFloat(out, in);
    EXPECT_EQ(out, want);
  }
  // The extremes fit and read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    std::string out;
    AppendJsonFloat(out, v);
    EXPECT_EQ(out.find('e'), std::string::npos) << out;
    // Compares with exact equality, since a single lost digit would give a neighbouring double.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

}  // namespace
}  // namespace mirt::log
