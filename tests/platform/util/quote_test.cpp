/*
 * Checks Quote, which keeps printable UTF-8 and escapes the rest, and DecodeUtf8, which returns
 * the byte length of the rune at the start of its input, or 0 if there is no valid one.
 */
#include "platform/util/quote.h"

#include <gtest/gtest.h>

#include "platform/util/utf8.h"

namespace mirt::util {
namespace {

TEST(QuoteTest, EscapesLikeOperatorsReadIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"config.toml", R"("config.toml")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xff\xc3", R"("\xff\xc3")"},                                 // invalid and truncated
      {"\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u0085|\u2028|\ufeff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(QuoteTest, DecodesOnlyStrictUtf8) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"A", 1},
      {"\xc3\xa9", 2},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc0\xaf", 0},          // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xe2\x82", 0},          // truncated
      {"\x80", 0},              // lone continuation byte
  };
  for (const auto& [in, want] : cases) {
    char32_t c = 0;
    EXPECT_EQ(DecodeUtf8(in, c), want) << Quote(in);
  }
}

}  // namespace
}  // namespace mirt::util
