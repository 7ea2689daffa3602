/*
 * Checks how gathered metrics are written out, as text and in three protocol-buffer forms. The
 * text tests send metrics through a collector and a registry and compare the whole output with a
 * literal. The last test compares FamilyEncoder with libprotobuf: Table() describes the families
 * once, ToMessage() builds the expected messages from it, and the same series go through a
 * registry to the encoder. The registry does the sorting on one side only, so the table itself
 * must already be in exposition order.
 */
#include "platform/metrics/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <random>

#include "platform/metrics/registry.h"
#include "platform/util/quote.h"
#include "support/metrics_proto.h"
#include "test_collector.h"

namespace mirt::metrics {
namespace {

using test_support::FuncCollector;
using test_support::Send;

// Plain digits are used from 0.0001 up to just below 1e6, and an exponent of at least two digits
// outside that range: 999999.5 stays as it is, 1e6 becomes 1e+06 and 0.00001 becomes 1e-05.
// Negative zero loses its sign.
TEST(SampleValueTest, ShortestDigitsInGLayout) {
  // Some literals are rounded before the function sees them: 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it arrives as 9007199254740992 and prints the same as that row.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456, "123456"},
      {-999999, "-999999"},
      {123456.7, "123456.7"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345678, "1.2345678e+07"},
      {1e21, "1e+21"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5e100, "-2.5e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1.7e9, "1.7e+09"},
      {-1.7e9, "-1.7e+09"},
      {123456789012.0, "1.23456789012e+11"},
      {9007199254740991.0, "9.007199254740991e+15"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e15, "1e+15"},
      {-1000000, "-1e+06"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& [value, text] : cases) {
    // AppendSampleValue adds to the string it is given, so each case starts with an empty one.
    std::string out;
    AppendSampleValue(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

class EncodeTest : public ::testing::Test {
 protected:
  EncodeTest()
      : counter_("a_total", "Help with \\ backslash and \n newline.", {"vhost", "app"}),
        gauge_("b", "plain \"quotes\" stay", {"k"}),
        bare_("c", "", {}) {}

  // Sends in an order unlike the exposition's.
  GatherResult Gather() {
    Registry registry;
    // Each metric names its descriptor and lists values in that descriptor's label order, vhost
    // before app for the counter.
    FuncCollector collector({&counter_, &gauge_, &bare_}, [this](MetricSink& sink) {
      Send(sink, NewConstMetric(bare_, ValueType::kUntyped, -3.25));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 3, {"z", "b"}));
      Send(sink, NewConstMetric(gauge_, ValueType::kGauge, 1e-9,
                                {"quote \" backslash \\ newline \n end"}));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 1, {"a", "b"}));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 2, {"a", "ab"}));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 4, {"b", "a b"}));
    });
    // An ASSERT would not compile here, because it returns without a value and this function has a
    // result.
    EXPECT_TRUE(registry.Register(collector).ok());
    return registry.Gather();
  }

  // As members, the descriptors outlive the GatherResult. The registry and the collector do not:
  // they are gone once Gather() returns, so the result has to be usable without them.
  Desc counter_, gauge_, bare_;
};

TEST_F(EncodeTest, TextFormat) {
  // The values {"b", "a b"} come out as app="a b", vhost="b". That series leads because a blank
  // sorts before the letter b, and the two series with app="b" are then settled by vhost. Help
  // text has its backslashes and newlines escaped but keeps its quotes, while label values have
  // all three escaped.
  const GatherResult gathered = Gather();
  ASSERT_FALSE(gathered.error());
  // Labels sorted by name (app before vhost); series by values label by label.
  EXPECT_EQ(test_support::ToText(gathered),
            "# HELP a_total Help with \\\\ backslash and \\n newline.\n"
            "# TYPE a_total counter\n"
            "a_total{app=\"a b\",vhost=\"b\"} 4\n"
            "a_total{app=\"ab\",vhost=\"a\"} 2\n"
            "a_total{app=\"b\",vhost=\"a\"} 1\n"
            "a_total{app=\"b\",vhost=\"z\"} 3\n"
            "# HELP b plain \"quotes\" stay\n"
            "# TYPE b gauge\n"
            "b{k=\"quote \\\" backslash \\\\ newline \\n end\"} 1e-09\n"
            "# HELP c \n"
            "# TYPE c untyped\n"
            "c -3.25\n");
}

TEST(EncodeTextTest, SummaryAndHistogram) {
  const Desc summary("s", "a summary", {"x"});
  const Desc histogram("h", "a histogram", {});
  Registry registry;
  FuncCollector collector({&summary, &histogram}, [&](MetricSink& sink) {
    // Quantiles are passed in falling order and must come out rising, with the quantile label
    // after the series' own labels.
    Send(sink, NewConstSummary(summary, 7, 1.5, {{0.99, 3}, {0.5, 1}}, {"y"}));
    // Bucket counts are cumulative and are printed as passed, sorted by bound. No infinite bucket
    // is sent, so the +Inf line takes the total count, 5.
    Send(sink, NewConstHistogram(histogram, 5, 2.5, {{1, 2}, {0.25, 1}}));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  EXPECT_EQ(test_support::ToText(registry.Gather()),
            "# HELP h a histogram\n"
            "# TYPE h histogram\n"
            "h_bucket{le=\"0.25\"} 1\n"
            "h_bucket{le=\"1\"} 2\n"
            "h_bucket{le=\"+Inf\"} 5\n"
            "h_sum 2.5\n"
            "h_count 5\n"
            "# HELP s a summary\n"
            "# TYPE s summary\n"
            "s{x=\"y\",quantile=\"0.5\"} 1\n"
            "s{x=\"y\",quantile=\"0.99\"} 3\n"
            "s_sum{x=\"y\"} 1.5\n"
            "s_count{x=\"y\"} 7\n");
}

// ---------------------------------------------------------------------------
// The protocol-buffer forms, against libprotobuf's own for the same families,
// built both ways from one table: through a gathering and FamilyEncoder, and
// as messages.

struct SeriesCase {
  std::vector<LabelPair> labels;  // sorted by name
  double value;                   // the sum for summaries and histograms
  // Used for summaries and histograms; the collector below ignores it for the other kinds.
  std::uint64_t count = 0;
  // Pairs of quantile and value, in rising order of quantile.
  std::vector<std::pair<double, double>> quantiles = {};
  // Pairs of upper bound and cumulative count, in rising order of bound.
  std::vector<std::pair<double, std::uint64_t>> buckets = {};
};

struct FamilyCase {
  std::string name;
  std::string help;
  Metric::Kind kind;
  std::vector<SeriesCase> series;  // in exposition order
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Families must be added in order of name and series in exposition order, because the test matches
// encoder index i with entry i of this table. A row out of place would show up as a byte
// difference, not as a sorting error.
std::vector<FamilyCase> Table() {
  std::vector<FamilyCase> table;

  // Floats where the text forms' "%.15g, else %.17g" layout shows: integers
  // on both sides of 1e15, ties, subnormals, the extremes.
  const double floats[] = {0,
                           -0.0,
                           1,
                           -1,
                           100,
                           1e6,
                           0.1,
                           0.30000000000000004,
                           1.0 / 3,
                           123456.7,
                           1e-05,
                           0.0001,
                           1e+21,
                           1e22,
                           999999999999999,
                           -999999999999999,
                           1e15,
                           1000000000000001,
                           1000000000000000.25,  // a tie at 17 digits
                           112589990684262.5,    // a tie at 15 digits
                           9007199254740993.0,
                           123456789012345678.0,
                           9223372036854775807.0,
                           18446744073709551615.0,
                           5e-324,
                           2.2250738585072009e-308,
                           2.2250738585072014e-308,
                           1e-300,
                           1.5e300,
                           kMax,
                           -kMax,
                           kNaN,
                           -kNaN,
                           INFINITY,
                           -INFINITY};
  FamilyCase counters{"a_total",
                      "Counts \"quoted\" \\ back\nslash\ttab\r \x01\x1f\x7f caf\xc3\xa9 "
                      "\xe2\x82\xac \xf0\x9f\x98\x80 'single'",
                      Metric::Kind::kCounter,
                      {}};
  for (std::size_t i = 0; i < std::size(floats); ++i) {
    // Padding to two digits makes byte order equal index order: without it "a9" would sort after
    // "a10". This holds for up to 100 values.
    const std::string app = (i < 10 ? "a0" : "a") + std::to_string(i);
    counters.series.push_back({{{"app", app}, {"vhost", "v"}}, floats[i]});
  }
  table.push_back(counters);

  // Label values that need escaping, sorted as bytes; a value of 200 bytes
  // takes lengths of two bytes.
  std::vector<std::string> values = {"",
                                     std::string("\0", 1),
                                     std::string("nul \0 inside", 12),
                                     std::string("\0\0\x01", 3),
                                     "\x01\x02\x1f\x7f",
                                     "\t tab",
                                     "\n newline",
                                     "\r return",
                                     " blank",
                                     "\" quote",
                                     "' apostrophe",
                                     "\\ backslash",
                                     "caf\xc3\xa9",
                                     "\xe2\x82\xac euro",
                                     "\xf0\x9f\x98\x80",
                                     "plain",
                                     std::string(200, 'x'),
                                     "0123456789"};
  // Strings compare as unsigned bytes, so the empty value comes first and those starting with
  // bytes above 0x7f come last. The values with a NUL are built with explicit lengths, since a
  // plain literal would be cut off at the NUL.
  std::sort(values.begin(), values.end());
  FamilyCase gauges{"b", "", Metric::Kind::kGauge, {}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The first value is -0.5 times 0, which is negative zero; the fourth is -1.5.
    gauges.series.push_back({{{"k", values[i]}}, -0.5 * static_cast<double>(i)});
  }
  table.push_back(gauges);

  // One series without labels, whose value is 2^63, one more than a signed 64-bit integer can
  // hold.
  table.push_back(
      {"c", "untyped, no labels", Metric::Kind::kUntyped, {{{}, 9.2233720368547758e18}}});
  // The rows range from no quantiles and a zero count to the largest 64-bit count, which takes ten
  // bytes as a varint. A negative zero sum and NaN as both sum and quantile value are among them.
  table.push_back({"d_summary",
                   "a summary",
                   Metric::Kind::kSummary,
                   {{{{"x", "a"}}, 1.5, 7, {{0.5, 1}, {0.99, 3}}},
                    {{{"x", "b"}}, -0.0, 0},
                    {{{"x", "c"}}, kNaN, kMaxCount, {{1e-05, INFINITY}, {0.9, kNaN}, {1, -0.0}}}}});
  // The first row has no infinite bucket and the second brings its own. Counts 127 and 128 lie on
  // either side of the limit for a varint of one byte. The x values keep the rows in byte order.
  table.push_back(
      {"e_histogram",
       "a histogram",
       Metric::Kind::kHistogram,
       {{{{"x", "no_inf"}}, 2.5, 5, {}, {{0.25, 1}, {1, 2}}},
        {{{"x", "with_inf"}}, 1e21, 300, {}, {{-INFINITY, 0}, {0, 127}, {1, 128}, {INFINITY, 300}}},
        {{{"x", "z_empty"}}, 0, 0},
        {{{"x", "zz_big"}}, 1e300, kMaxCount, {}, {{1e300, kMaxCount}}}}});
  // One name with several label sets: fewer labels first. No value needs
  // escaping, but one is too long for lengths of one byte.
  table.push_back({"f_mixed",
                   "one name, several label sets",
                   Metric::Kind::kCounter,
                   {{{}, 3},
                    {{{"z", "1"}}, 7},
                    {{{"a", "x"}, {"b", "y"}}, 1},
                    {{{"a", "x"}, {"b", "z"}}, 2},
                    {{{"a", "x"}, {"b", std::string(130, 'z')}}, 4}}});

  // Every byte in the help text; random doubles, from bit patterns (NaNs with
  // payloads, subnormals) and from short decimals, which read back at 15
  // digits.
  FamilyCase random{"g_random", std::string(), Metric::Kind::kGauge, {}};
  // Bytes from 0x80 up in rising order are not valid UTF-8, so the test also relies on help text
  // being accepted where a label value like this would be refused.
  for (int c = 0; c < 256; ++c) random.help += static_cast<char>(c);
  // The fixed seed keeps the rows the same from run to run, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 1000; ++i) {
    double v;
    if (i % 2 == 0) {
      v = std::bit_cast<double>(rng());
    } else {
      // At most eight significant digits divided by a power of ten up to 10^19; 12345678 with
      // exponent 3, for example, gives 12345.678.
      v = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 20));
    }
    char index[8];
    // Four digits keep the byte order of the labels equal to the loop order, so "0009" comes
    // before "0010".
    std::snprintf(index, sizeof index, "%04d", i);
    random.series.push_back({{{"i", index}}, v});
  }
  table.push_back(random);
  return table;
}

pb::MetricType ProtoType(Metric::Kind kind) {
  switch (kind) {
    case Metric::Kind::kGauge:
      return pb::GAUGE;
    case Metric::Kind::kUntyped:
      return pb::UNTYPED;
    case Metric::Kind::kSummary:
      return pb::SUMMARY;
    case Metric::Kind::kHistogram:
      return pb::HISTOGRAM;
    // Counters arrive here, as would kInvalid, but ToMessage() does not call this function for
    // that kind.
    default:
      return pb::COUNTER;
  }
}

// Builds the reference message by libprotobuf's own setters, copying series and labels in table
// order without sorting them.
pb::MetricFamily ToMessage(const FamilyCase& c) {
  pb::MetricFamily family;
  family.set_name(c.name);
  family.set_help(c.help);
  for (const SeriesCase& s : c.series) {
    pb::Metric* metric = family.add_metric();
    for (const LabelPair& label : s.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    // Set again for every series with the same result, so a family without series would have no
    // type.
    if (c.kind != Metric::Kind::kInvalid) family.set_type(ProtoType(c.kind));
    test_support::SetValue(c.kind, s.value, s.count, s.quantiles, s.buckets, metric);
  }
  return family;
}

// Equal bytes, or where they first differ, with some context.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // The form of mismatch with both ends stops at the shorter string. If one is a prefix of the
  // other, the position is the shorter length and the sizes in the message tell them apart.
  const auto at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
      actual.begin());
  // Guards the unsigned subtraction: a difference at 100 shows bytes 60 to 139, one at 10 starts
  // from 0. The start never lies beyond the end of either string, as substr requires.
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   " << util::Quote(actual.substr(from, 80))
         << "\n  expected: " << util::Quote(expected.substr(from, 80));
}

TEST(ProtoFormsTest, SameBytesAsLibprotobuf) {
  const std::vector<FamilyCase> table = Table();
  // One descriptor per name and label set; metrics go out in reverse, so the
  // exposition order is the gathering's doing.
  std::deque<Desc> descs;
  // Maps a family name and its label names to the shared descriptor. The pointers stay good while
  // more descriptors are added because a deque, unlike a vector, does not move its elements when
  // it grows at the end.
  std::map<std::pair<std::string, std::vector<std::string>>, const Desc*> desc_of;
  // Holds one descriptor pointer for each series, at the same index as in the family's series.
  std::vector<std::pair<const FamilyCase*, std::vector<const Desc*>>> sources;
  for (const FamilyCase& family : table) {
    // This reference is valid only until the next emplace_back on sources, so it is not kept
    // beyond this pass of the loop.
    auto& source = sources.emplace_back(&family, std::vector<const Desc*>{});
    for (const SeriesCase& series : family.series) {
      std::vector<std::string> names;
      for (const LabelPair& label : series.labels) names.push_back(label.name);
      // A reference into the map: a new key starts as null, and the assignment below stores the
      // new descriptor there. The series of a_total thus share one descriptor, while f_mixed gets
      // three, for no labels, z, and a with b.
      const Desc*& desc = desc_of[{family.name, names}];
      if (desc == nullptr) desc = &descs.emplace_back(family.name, family.help, names);
      source.second.push_back(desc);
    }
  }
  // The collector declares no descriptors, unlike those above, so the registry meets them only
  // through the metrics sent.
  FuncCollector collector({}, [&](MetricSink& sink) {
    for (auto f = sources.rbegin(); f != sources.rend(); ++f) {
      const FamilyCase& family = *f->first;
      // The index is tested before it is decremented, so the body sees size - 1 down to 0 and the
      // unsigned value does not wrap before the loop ends.
      for (std::size_t i = family.series.size(); i-- > 0;) {
        const SeriesCase& s = family.series[i];
        const Desc& desc = *f->second[i];
        std::vector<std::string> values;
        // Names and values are taken from the same labels in the same order, so they match up by
        // position.
        for (const LabelPair& label : s.labels) values.push_back(label.value);
        switch (family.kind) {
          case Metric::Kind::kSummary:
            Send(sink, NewConstSummary(desc, s.count, s.value, s.quantiles, values));
            break;
          case Metric::Kind::kHistogram:
            Send(sink, NewConstHistogram(desc, s.count, s.value, s.buckets, values));
            break;
          default:
            Send(sink, NewConstMetric(desc,
                                      family.kind == Metric::Kind::kCounter ? ValueType::kCounter
                                      : family.kind == Metric::Kind::kGauge ? ValueType::kGauge
                                                                            : ValueType::kUntyped,
                                      s.value, values));
            break;
        }
      }
    }
  });
  Registry registry;
  ASSERT_TRUE(registry.Register(collector).ok());
  const GatherResult gathered = registry.Gather();
  ASSERT_FALSE(gathered.error()) << gathered.error()->text();

  std::vector<pb::MetricFamily> expected;
  for (const FamilyCase& family : table) expected.push_back(ToMessage(family));
  for (const Format format :
       {Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText}) {
    FamilyEncoder encoder(gathered, format);
    // Fatal, because the loop below uses the encoder's indexes on the table and on the expected
    // messages.
    ASSERT_EQ(encoder.size(), table.size());
    for (std::size_t i = 0; i < encoder.size(); ++i) {
      // The prefix shows that Encode() appends and leaves earlier content alone.
      std::string out = "kept";
      encoder.Encode(i, out);
      EXPECT_TRUE(SameBytes(out, "kept" + test_support::LibprotobufEncoding(expected[i], format)))
          << "format " << static_cast<int>(format) << ", family " << table[i].name;
    }
  }

  // libprotobuf reads the whole delimited answer back as the same messages.
  const std::vector<pb::MetricFamily> read = test_support::ProtoFamilies(gathered);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    // Comparing serialized bytes works for NaN, which is unequal to itself as a double, and keeps
    // negative zero apart from zero.
    EXPECT_TRUE(SameBytes(read[i].SerializeAsString(), expected[i].SerializeAsString()))
        << table[i].name;
  }
}

}  // namespace
}  // namespace mirt::metrics
