#include "platform/http_server/variables.h"

#include <gtest/gtest.h>

#include <regex>

namespace mirt::http_server {
namespace {

TEST(AppendJsonStringTest, EscapesControlsHtmlAndInvalidUtf8) {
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
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(RenderVariablesTest, ListsCmdlineAndMemstatsInKeyOrder) {
  const std::string page = RenderVariables();
  static const std::regex layout(
      "\\{\n"
      "\"cmdline\": \\[\"[^\"]*http_server_tests\"(,\"[^\"]*\")*\\],\n"
      "\"memstats\": \\{\"arena\":[0-9]+(,\"[a-z]+\":[0-9]+)+\\}\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(page, layout)) << page;
}

}  // namespace
}  // namespace mirt::http_server
