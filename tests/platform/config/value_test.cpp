#include "platform/config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/config/merge.h"

namespace mirt::config {
namespace {

TEST(ToJsonTest, WritesEveryKind) {
  Block inner;
  inner.emplace("z", List{1, 2.5, true, Null{}});
  inner.emplace("a", DateTime{"1979-05-27T07:32:00Z"});
  Block outer;
  outer.emplace("text", "say \"hi\"\\\n\t\x01\xff");
  outer.emplace("inner", std::move(inner));
  EXPECT_EQ(ToJson(outer), R"({"inner":{"a":"1979-05-27T07:32:00Z","z":[1,2.5,true,null]},)"
                           R"("text":"say \"hi\"\\\n\t\u0001\ufffd"})");
}

TEST(ToJsonTest, FloatsReadBackExactly) {
  struct Case {
    double number;
    const char* json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{0.1, "0.1"}, Case{-0.0, "-0"}, Case{1e20, "100000000000000000000"},
                        Case{1e21, "1e+21"}, Case{1e-7, "1e-7"}, Case{0.000001, "0.000001"},
                        Case{std::nan(""), "\"NaN\""}, Case{-inf, "\"-Inf\""}}) {
    EXPECT_EQ(ToJson(c.number), c.json) << c.number;
  }
}

TEST(PlainFloatTextTest, NeverUsesAnExponent) {
  EXPECT_EQ(PlainFloatText(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainFloatText(9100.5), "9100.5");
  EXPECT_EQ(PlainFloatText(1e-7), "0.0000001");
  EXPECT_EQ(PlainFloatText(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(PlainFloatText(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(PlainFloatText(std::nan("")), "NaN");
}

TEST(MergeTest, AddsMergesBlocksAndReplacesEverythingElse) {
  Block tree;
  tree.emplace("keep", "file");
  tree.emplace("api", Block{{"token", "t"}, {"url", "file-url"}});
  tree.emplace("API", Block{{"token", "upper"}});
  tree.emplace("list", List{"a", "b"});
  tree.emplace("plain", "x");
  tree.emplace("nested", Block{{"k", "v"}});

  Block incoming;
  incoming.emplace("api", Block{{"url", "env-url"}});
  incoming.emplace("list", List{"c"});
  incoming.emplace("plain", Block{{"now", "block"}});
  incoming.emplace("nested", "now text");
  incoming.emplace("new", 1);
  Merge(tree, std::move(incoming));

  Block want;
  want.emplace("keep", "file");
  want.emplace("api", Block{{"token", "t"}, {"url", "env-url"}});
  want.emplace("API", Block{{"token", "upper"}});  // keys are compared exactly
  want.emplace("list", List{"c"});
  want.emplace("plain", Block{{"now", "block"}});
  want.emplace("nested", "now text");
  want.emplace("new", 1);
  EXPECT_EQ(tree, want) << ToJson(tree);
}

}  // namespace
}  // namespace mirt::config
