#include "platform/config/environment.h"

#include <gtest/gtest.h>

namespace mirt::config {
namespace {

TEST(KeyPathFromNameTest, LowerCasesAndSplitsAtDoubleUnderscores) {
  struct Case {
    const char* name;
    const char* path;
  };
  for (const Case& c : {Case{"LISTEN", "listen"}, Case{"API__DEFAULT_VHOST", "api/default_vhost"},
                        Case{"API__DEFAULT__VHOST", "api/default/vhost"}, Case{"A___B", "a/_b"},
                        Case{"A____B", "a//b"}, Case{"Api__Url", "api/url"},
                        Case{"LOG/LEVEL", "log/level"}, Case{"__X", "/x"}, Case{"X__", "x/"},
                        Case{"_", "_"}, Case{"\xC3\x84PFEL", "\xC3\xA4pfel"}, Case{"", ""}}) {
    EXPECT_EQ(KeyPathFromName(c.name), c.path) << c.name;
  }
}

TEST(EnvironmentBlockTest, TakesPrefixedEntriesAsText) {
  Block block = EnvironmentBlock(
      {"MIRT_E_LISTEN=:9100", "mirt_e_token=lower-case prefix", "MIRT_EXTRA=other prefix",
       "PATH=/usr/bin", "MIRT_E_=empty path", "MIRT_E_API__URL=a=b", "MIRT_E_NOVALUE",
       "MIRT_E_API__DEFAULT_VHOST=live", "MIRT_E_LOG__SAMPLING__INITIAL=5", "MIRT_E_EMPTY="},
      "MIRT_E_");
  Block want;
  want.emplace("listen", ":9100");
  want.emplace("api", Block{{"url", "a=b"}, {"default_vhost", "live"}});
  want.emplace("log", Block{{"sampling", Block{{"initial", "5"}}}});
  want.emplace("empty", "");
  EXPECT_EQ(block, want) << ToJson(block);
}

TEST(EnvironmentBlockTest, LaterEntriesWin) {
  EXPECT_EQ(
      ToJson(EnvironmentBlock({"MIRT_E_Api__Url=first", "MIRT_E_API__URL=second"}, "MIRT_E_")),
      R"({"api":{"url":"second"}})");
  EXPECT_EQ(ToJson(EnvironmentBlock({"MIRT_E_API=x", "MIRT_E_API__URL=y"}, "MIRT_E_")),
            R"({"api":{"url":"y"}})");
  EXPECT_EQ(
      ToJson(EnvironmentBlock({"MIRT_E_API__URL=y", "MIRT_E_API=x", "MIRT_E_LOG=z"}, "MIRT_E_")),
      R"({"api":"x","log":"z"})");
  EXPECT_EQ(ToJson(EnvironmentBlock({"MIRT_E_API__URL=y", "MIRT_E_API__TOKEN=t"}, "MIRT_E_")),
            R"({"api":{"token":"t","url":"y"}})");
}

TEST(EnvironmentBlockTest, ReadsANullTerminatedArrayWithAnyPrefix) {
  const char* entries[] = {"APP_NAME=x", "MIRT_E_NAME=y", nullptr};
  EXPECT_EQ(ToJson(EnvironmentBlock(entries, "APP_")), R"({"name":"x"})");
  EXPECT_EQ(ToJson(EnvironmentBlock(static_cast<const char* const*>(nullptr), "APP_")), "{}");
}

TEST(EnvironmentBlockTest, DropsPathsNestedTooDeep) {
  std::string deep = "MIRT_E_A";
  for (int i = 0; i < 100000; ++i) deep += "__A";
  Block block = EnvironmentBlock({deep + "=x", "MIRT_E_B=y"}, "MIRT_E_");
  EXPECT_EQ(ToJson(block), R"({"b":"y"})");
}

}  // namespace
}  // namespace mirt::config
