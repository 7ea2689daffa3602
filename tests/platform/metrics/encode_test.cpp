#include "platform/metrics/encode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/metrics/registry.h"
#include "test_collector.h"

namespace mirt::metrics {
namespace {

using testing::FuncCollector;
using testing::Send;

TEST(SampleValueTest, ShortestDigitsInGLayout) {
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
    FuncCollector collector({&counter_, &gauge_, &bare_}, [this](MetricSink& sink) {
      Send(sink, NewConstMetric(bare_, ValueType::kUntyped, -3.25));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 3, {"z", "b"}));
      Send(sink, NewConstMetric(gauge_, ValueType::kGauge, 1e-9,
                                {"quote \" backslash \\ newline \n end"}));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 1, {"a", "b"}));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 2, {"a", "ab"}));
      Send(sink, NewConstMetric(counter_, ValueType::kCounter, 4, {"b", "a b"}));
    });
    EXPECT_TRUE(registry.Register(collector).ok());
    return registry.Gather();
  }

  Desc counter_, gauge_, bare_;
};

TEST_F(EncodeTest, TextFormat) {
  const GatherResult gathered = Gather();
  ASSERT_FALSE(gathered.error());
  // Labels sorted by name (app before vhost); series by values label by label.
  EXPECT_EQ(testing::ToText(gathered),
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
    Send(sink, NewConstSummary(summary, 7, 1.5, {{0.99, 3}, {0.5, 1}}, {"y"}));
    Send(sink, NewConstHistogram(histogram, 5, 2.5, {{1, 2}, {0.25, 1}}));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  EXPECT_EQ(testing::ToText(registry.Gather()),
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

TEST(EncodeTextTest, RefusesInconsistentFamilies) {
  io::prometheus::client::MetricFamily family;
  std::string out = "kept";
  family.set_name("x");
  EXPECT_EQ(EncodeFamily(family, Format::kText, out).error().text(), "MetricFamily has no metrics");
  family.set_type(io::prometheus::client::COUNTER);
  family.add_metric()->mutable_gauge()->set_value(1);
  EXPECT_EQ(EncodeFamily(family, Format::kText, out).error().text(),
            "expected counter in metric x gauge:{value:1}");
  EXPECT_EQ(out, "kept");
}

TEST_F(EncodeTest, ProtobufFormsReadBack) {
  const GatherResult gathered = Gather();
  ASSERT_EQ(gathered.families().size(), 3u);
  using google::protobuf::util::MessageDifferencer;

  std::string delimited;
  for (const auto* family : gathered.families()) {
    ASSERT_TRUE(EncodeFamily(*family, Format::kProtoDelimited, delimited).ok());
  }
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(delimited.data()),
                                            static_cast<int>(delimited.size()));
  for (const auto* family : gathered.families()) {
    uint32_t size = 0;
    ASSERT_TRUE(in.ReadVarint32(&size));
    const auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily read;
    ASSERT_TRUE(read.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    EXPECT_TRUE(MessageDifferencer::Equals(read, *family)) << read.ShortDebugString();
  }
  EXPECT_TRUE(in.ExpectAtEnd());

  for (const Format format : {Format::kProtoText, Format::kProtoCompactText}) {
    for (const auto* family : gathered.families()) {
      std::string text;
      ASSERT_TRUE(EncodeFamily(*family, format, text).ok());
      ASSERT_EQ(text.back(), '\n');
      if (format == Format::kProtoCompactText) {
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
      }
      io::prometheus::client::MetricFamily read;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &read)) << text;
      EXPECT_TRUE(MessageDifferencer::Equals(read, *family)) << text;
    }
  }
}

// The encoder that reads the gathering's own form writes, in every format,
// exactly the bytes that EncodeFamily writes for the protocol-buffer families
// of the same gathering.
TEST(FamilyEncoderTest, SameBytesAsTheProtocolBufferFamilies) {
  const Desc counter("a_total", "counts \\ and \n", {"vhost", "app", "stream"});
  const Desc counter_same_name("a_total", "counts \\ and \n", {"z"});
  const Desc gauge("g", "", {"k"}, {{"c", "const"}});
  const Desc untyped("u", "untyped", {});
  const Desc summary("s", "a summary", {"x"});
  const Desc histogram("h", "a histogram", {"x"});
  const std::vector<std::string> odd_values = {"",
                                               "quote \" backslash \\ newline \n end",
                                               std::string("nul \0 inside", 13),
                                               std::string("\0", 1),
                                               std::string("\0\0\x01", 3),
                                               "\xc3\xa9t\xc3\xa9",
                                               "plain"};
  Registry registry;
  FuncCollector collector({}, [&](MetricSink& sink) {
    double value = 0.5;
    for (const std::string& v : odd_values) {
      for (const std::string& w : odd_values) {
        Send(sink, NewConstMetric(counter, ValueType::kCounter, value *= 3, {w, v, "s"}));
        Send(sink, NewConstMetric(gauge, ValueType::kGauge, -value, {v + "|" + w}));
      }
      Send(sink, NewConstSummary(summary, 3, value, {{0.5, 1}, {0.9, 2}}, {v}));
      Send(sink, NewConstHistogram(histogram, 4, value, {{1, 1}, {INFINITY, 4}}, {v}));
    }
    Send(sink, NewConstMetric(counter_same_name, ValueType::kCounter, 7, {"z"}));
    Send(sink, NewConstMetric(untyped, ValueType::kUntyped, 1e-300));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  const GatherResult gathered = registry.Gather();
  ASSERT_FALSE(gathered.error()) << gathered.error()->text();
  ASSERT_EQ(gathered.families().size(), 5u);

  for (const Format format :
       {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText}) {
    FamilyEncoder encoder(gathered, format);
    ASSERT_EQ(encoder.size(), gathered.families().size());
    for (std::size_t i = 0; i < encoder.size(); ++i) {
      std::string expected = "kept";
      ASSERT_TRUE(EncodeFamily(*gathered.families()[i], format, expected).ok());
      std::string out = "kept";
      ASSERT_TRUE(encoder.Encode(i, out).ok());
      EXPECT_EQ(out, expected) << "format " << static_cast<int>(format) << ", family " << i;
    }
  }
}

}  // namespace
}  // namespace mirt::metrics
