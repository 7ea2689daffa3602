#include "platform/log/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirt::log {
namespace {

TEST(JsonTextTest, EscapesStrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f<>&", "\"\x7f<>&\""},  // no HTML escaping, DEL as is
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                // truncated: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\ufffd\""},  // stray continuation after a valid rune
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want) << want;
  }
}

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
    std::string out;
    AppendJsonFloat(out, in);
    EXPECT_EQ(out, want);
  }
  // The extremes fit and read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    std::string out;
    AppendJsonFloat(out, v);
    EXPECT_EQ(out.find('e'), std::string::npos) << out;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

}  // namespace
}  // namespace mirt::log
