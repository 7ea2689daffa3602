#include "platform/util/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace mirt::util {
namespace {

TEST(JsonStringTest, EscapesWhatJsonRequires) {
  // The explicit length of 5 keeps the zero byte at the start; a view made from that literal alone
  // would be empty.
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

TEST(JsonStringTest, HtmlSafeAlsoEscapesMarkupAndLineSeparators) {
  // In the last case \xc3 announces a second byte that the parenthesis is not, so \xc3 alone is
  // replaced and the parenthesis survives.
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9", "\"\xc3\xa9\\u2028\\u2029\""},
      {"\xff\xc3(\xed\xa0\x80\xf0\x9f\x98\x80",
       "\"\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.text, JsonEscaping::kHtmlSafe);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonStringTest, BytesAsTheyAreLeaveNonUtf8Alone) {
  std::string out;
  // Quote, newline and \x01 are still escaped here, but the lone \xff and the line separator at
  // the end come out unchanged.
  AppendJsonString(out, std::string_view("\"\n\x01<\xff\xc3\xa9\xe2\x80\xa8", 10),
                   JsonEscaping::kBytesAsTheyAre);
  EXPECT_EQ(out, "\"\\\"\\n\\u0001<\xff\xc3\xa9\xe2\x80\xa8\"");
}

}  // namespace
}  // namespace mirt::util
