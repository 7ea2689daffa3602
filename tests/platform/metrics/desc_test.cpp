/*
 * Covers metric descriptors and the constant metrics built from them. A Desc with a bad name or
 * label is still constructed and carries its error, and NewConstMetric then returns that error
 * instead of a metric. The tests check which names are accepted, what id() and dimensions() depend
 * on, and how label values are matched to label names. A finished metric is checked through its
 * protocol-buffer message, whose labels come out sorted.
 */
#include "platform/metrics/desc.h"

#include <gtest/gtest.h>

#include "platform/metrics/metric.h"
#include "support/metrics_proto.h"

namespace mirt::metrics {
namespace {

TEST(DescTest, NamingRules) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::vector<LabelPair> const_labels;
    std::string error;  // empty: valid
  };
  // A colon may stand anywhere in a metric name but not in a label name. A digit may follow but
  // not lead, as B9 and 9a show, and one leading underscore passes where two are refused. Variable
  // and const labels share one set of names, so "a" in both counts as a duplicate.
  const std::vector<Case> cases = {
      {"mirt_vhost_client_total", {"vhost"}, {}, ""},
      {":colon_first:", {"_a", "B9"}, {}, ""},
      {"", {}, {}, R"("" is not a valid metric name)"},
      {"foo bar", {}, {}, R"("foo bar" is not a valid metric name)"},
      {"9lives", {}, {}, R"("9lives" is not a valid metric name)"},
      {"m", {"9a"}, {}, R"("9a" is not a valid label name for metric "m")"},
      {"m", {"a:b"}, {}, R"("a:b" is not a valid label name for metric "m")"},
      {"m", {""}, {}, R"("" is not a valid label name for metric "m")"},
      {"m", {"__reserved"}, {}, R"("__reserved" is not a valid label name for metric "m")"},
      {"m",
       {"a", "a"},
       {},
       R"(duplicate label names in constant and variable labels for metric "m")"},
      {"m",
       {"a"},
       {{"a", "x"}},
       R"(duplicate label names in constant and variable labels for metric "m")"},
      {"m", {}, {{"k", "\xff"}}, R"(label value "\xff" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    const Desc desc(c.name, "help", c.labels, c.const_labels);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so a missing error is not
      // dereferenced here.
      EXPECT_FALSE(desc.error()) << c.name << ": " << desc.error()->text();
    } else {
      ASSERT_TRUE(desc.error()) << c.name;
      EXPECT_EQ(desc.error()->text(), c.error);
    }
  }
}

TEST(DescTest, IdentityOfNameAndConstLabelsDimensionsOfHelpAndNames) {
  const Desc a("m", "help", {"x", "y"}, {{"k", "1"}});
  // Only the name and the const label value "1" agree with the first descriptor; help, variable
  // labels and even the const label's name differ. The ids must still match, so the id leaves all
  // of those out.
  const Desc same_id_other_labels("m", "other help", {"z"}, {{"j", "1"}});
  const Desc other_id("m", "help", {"x", "y"}, {{"k", "2"}});
  const Desc reordered("m", "help", {"y", "x"}, {{"k", "2"}});
  // The same three label names as in the first descriptor, but with k variable instead of const;
  // dimensions() has to tell the two apart, though it ignores the order of x and y.
  const Desc const_moved_to_variable("m", "help", {"x", "y", "k"});
  EXPECT_EQ(a.id(), same_id_other_labels.id());
  EXPECT_NE(a.id(), other_id.id());
  EXPECT_EQ(a.dimensions(), other_id.dimensions());
  EXPECT_EQ(a.dimensions(), reordered.dimensions());
  EXPECT_NE(a.dimensions(), same_id_other_labels.dimensions());
  EXPECT_NE(a.dimensions(), const_moved_to_variable.dimensions());
  EXPECT_EQ(a.String(),
            R"(Desc{fqName: "m", help: "help", constLabels: {k="1"}, variableLabels: {x,y}})");
}

TEST(ConstMetricTest, LabelsSortedByNameWithConstLabels) {
  const Desc desc("mirt_push_up", "state of push", {"vhost", "app", "stream", "id", "state"},
                  {{"region", "eu"}});
  // Values are given in the order the descriptor lists its names, and each must stay with its name
  // through the sorting: "st" is the fifth value but comes out fourth, under state, after the
  // const label region has been merged in.
  auto metric = NewConstMetric(desc, ValueType::kGauge, 1, {"v", "a", "s", "i", "st"});
  ASSERT_TRUE(metric.ok()) << metric.error().text();
  pb::Metric out;
  ASSERT_TRUE(test_support::WriteMetric(*metric, &out).ok());
  EXPECT_EQ(out.ShortDebugString(),
            R"(label { name: "app" value: "a" } label { name: "id" value: "i" } )"
            R"(label { name: "region" value: "eu" } label { name: "state" value: "st" } )"
            R"(label { name: "stream" value: "s" } label { name: "vhost" value: "v" } )"
            R"(gauge { value: 1 })");
}

TEST(ConstMetricTest, Failures) {
  const Desc desc("m", "h", {"a", "b"});
  const Desc invalid("bad name", "h", {});
  struct Case {
    // Points at one of the descriptors above, which outlive the table.
    const Desc* desc;
    std::vector<std::string> values;
    std::string error;
  };
  // The number of values must equal the number of variable labels, here 2. In the UTF-8 rows, \xc3
  // announces a second byte that "(" cannot be, and \xed\xa0\x80 would encode the surrogate
  // U+D800, which UTF-8 does not allow.
  const std::vector<Case> cases = {
      {&invalid, {}, R"("bad name" is not a valid metric name)"},
      {&desc,
       {"x"},
       R"(inconsistent label cardinality: expected 2 label values but got 1 in []string{"x"})"},
      {&desc,
       {"x", "y", "z"},
       R"(inconsistent label cardinality: expected 2 label values but got 3 in []string{"x", "y", "z"})"},
      {&desc, {"x", "bad\xc3("}, R"(label value "bad\xc3(" is not valid UTF-8)"},
      {&desc, {"ok", "\xed\xa0\x80"}, R"(label value "\xed\xa0\x80" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    auto metric = NewConstMetric(*c.desc, ValueType::kCounter, 1, c.values);
    ASSERT_FALSE(metric.ok()) << c.error;
    EXPECT_EQ(metric.error().text(), c.error);
  }
  // Well-formed sequences of two, three and four bytes pass.
  EXPECT_TRUE(NewConstMetric(desc, ValueType::kCounter, 1, {"ünïcödé €", "\xf0\x9f\x98\x80"}).ok());
}

TEST(ConstMetricTest, InvalidMetricCarriesItsError) {
  const Desc desc("m", "h", {});
  const Metric metric = NewInvalidMetric(desc, util::Error("unable to fetch vhosts"));
  EXPECT_EQ(metric.kind(), Metric::Kind::kInvalid);
  // error() is a pointer that is null for a valid metric, so it must be checked before the text is
  // read.
  ASSERT_NE(metric.error(), nullptr);
  EXPECT_EQ(metric.error()->text(), "unable to fetch vhosts");
  auto valid = NewConstMetric(desc, ValueType::kGauge, 1);
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->error(), nullptr);
}

}  // namespace
}  // namespace mirt::metrics
