/*
 * Checks the whole variables page against one pattern: cmdline first, its first entry ending in
 * the test program's name, then memstats with arena leading the integer counters.
 */
#include "platform/http_server/variables.h"

#include <gtest/gtest.h>

#include <regex>

namespace mirt::http_server {
namespace {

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
