// The catalogue, the conversions and the walk against a media server on loopback.
#include "prometheus/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/request.h"
#include "api/response_push.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"
#include "platform/util/context.h"
#include "platform/util/name_filter.h"
#include "prometheus/catalogue.h"
#include "support/loopback_server.h"
#include "support/metrics_proto.h"
#include "support/recording_sink.h"

namespace mirt::prometheus {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Helpers

// "gauge mirt_x{a="1",b="2"} 3": the metric as the exposition would show it, labels sorted.
std::string Show(const metrics::Metric& metric) {
  metrics::pb::Metric out;
  // A metric that cannot be written, for example one that carries an error, becomes an "invalid"
  // line instead of failing here, so the comparison in the test reports it by name.
  if (!metrics::test_support::WriteMetric(metric, &out).ok())
    return "invalid " + metric.desc().name();
  std::string text = metric.kind() == metrics::Metric::Kind::kGauge     ? "gauge "
                     : metric.kind() == metrics::Metric::Kind::kCounter ? "counter "
                                                                        : "other ";
  text += metric.desc().name() + "{";
  // Names and values are paired by index, so label_values() has to follow the sorted names and not
  // the order in which the labels were passed. The labels {"v", "a"} for vhost and app come out as
  // app="a",vhost="v".
  const std::vector<std::string>& names = metric.desc().sorted_label_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ",";
    text += names[i] + "=\"" + metric.label_values()[i] + "\"";
  }
  text += "} ";
  // Whatever is not a gauge is read as a counter; a protobuf message without a counter yields the
  // default 0. The number goes through the encoder's own formatting, so expected strings can use
  // the exposition's notation, such as 1.8446744073709552e+19.
  metrics::AppendSampleValue(text, out.has_gauge() ? out.gauge().value() : out.counter().value());
  return text;
}

// Keeps the metrics in the order they were sent, which the conversion tests compare. It has no
// lock, so it must be used with one sending thread at a time; FailingOnceSink is the one for
// parallel walks.
class RecordingMetricSink : public metrics::MetricSink {
 public:
  void Send(metrics::Metric metric) override { metrics.push_back(std::move(metric)); }
  std::vector<std::string> Shown() const {
    std::vector<std::string> shown;
    for (const metrics::Metric& metric : metrics) shown.push_back(Show(metric));
    return shown;
  }
  // Public, so that a test can also look at the error of a metric, which Shown() would reduce to
  // text.
  std::vector<metrics::Metric> metrics;
};

// The names go through the JSON serializer and are therefore quoted and escaped. An empty vector
// gives "response":[], a list that is present but holds nothing.
std::string List(const std::vector<std::string>& names) {
  boost::json::array array;
  for (const std::string& name : names) array.emplace_back(name);
  return R"({"statusCode":200,"message":"ok","response":)" + boost::json::serialize(array) + "}";
}

// Connections are signed and bytes unsigned, so a test can pass a negative count or the largest
// 64-bit value and have it written digit for digit. The answer carries createdTime but no
// throughput or per-protocol fields.
std::string Stats(std::int64_t total, std::int64_t max, std::uint64_t in, std::uint64_t out) {
  return R"({"statusCode":200,"response":{"createdTime":"2024-01-01T00:00:00+00:00",)"
         R"("totalConnections":)" +
         std::to_string(total) + R"(,"maxTotalConnections":)" + std::to_string(max) +
         R"(,"totalBytesIn":)" + std::to_string(in) + R"(,"totalBytesOut":)" + std::to_string(out) +
         "}}";
}

// As a double this rounds up to 2^64, which is why the expected samples read
// 1.8446744073709552e+19 and not the exact integer 18446744073709551615.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// What the media server answers where it breaks: not JSON, which the API client reports as
// an error.
constexpr char kBroken[] = "<html>bad gateway</html>";

// Takes the expected text from the API client's own decoder, so the tests check that the error is
// passed on unchanged without pinning the decoder's wording.
std::string BrokenError() { return api::Decode(kBroken, nullptr).error().text(); }

// A media server answering each request target from a table of JSON bodies, with status
// 200 unless `statuses` gives another; a target not in the table gets kBroken.
class FakeMediaServer {
 public:
  explicit FakeMediaServer(std::map<std::string, std::string> answers,
                           std::map<std::string, int> statuses = {})
      : answers_(std::move(answers)),
        statuses_(std::move(statuses)),
        server_([this](const test_support::RecordedRequest& r) {
          // Body and status are looked up separately by the exact target. A target with a status
          // but no body therefore answers kBroken with that status, and one with neither answers
          // kBroken with 200.
          const auto found = answers_.find(r.target);
          const auto status = statuses_.find(r.target);
          return test_support::Reply{
              test_support::HttpReply(status == statuses_.end() ? 200 : status->second,
                                      found == answers_.end() ? kBroken : found->second)};
        }) {}

  std::string Url() const { return server_.Url(); }
  // Gives the targets in the order the server recorded them. With a sequential walk that is the
  // walk's order; after a parallel walk it has to be sorted before comparing.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.target);
    return targets;
  }

 private:
  const std::map<std::string, std::string> answers_;  // read by the connection threads
  const std::map<std::string, int> statuses_;
  // Declared last on purpose: the handler reads both tables through this, so they must exist
  // before the server starts and must outlive it. Members are destroyed in reverse order, which
  // ends the server first.
  test_support::LoopbackServer server_;
};

// Two hosts; "v" holds "a" (a push, a stream) and "b" (statistics without data, nothing
// else); "w" holds "c" (a null push entry, a push without stream, a stream).
std::map<std::string, std::string> SmallWorld() {
  // The values differ from object to object, so a sample carrying another object's number shows up
  // in the comparison. The extremes sit in host v: a negative connection count, the largest byte
  // count, and a push with a negative sequence.
  return {
      {"/v1/vhosts", List({"v", "w"})},
      {"/v1/stats/current/vhosts/v", Stats(-3, 7, kMaxU64, 0)},
      {"/v1/vhosts/v/apps", List({"a", "b"})},
      {"/v1/stats/current/vhosts/v/apps/a", Stats(1, 2, 3, 4)},
      // The entry's own vhost and app are not the ones walked; its state is a failure.
      {"/v1/vhosts/v/apps/a:pushes",
       R"({"response":[{"vhost":"elsewhere","app":"other","id":"p1","stream":{"name":"s",)"
       R"("tracks":null},"state":"Error","sequence":-2,"sentBytes":10,)"
       R"("totalsentBytes":18446744073709551615}]})"},
      {"/v1/vhosts/v/apps/a/streams", List({"s"})},
      {"/v1/stats/current/vhosts/v/apps/a/streams/s", Stats(5, 6, 7, 8)},
      {"/v1/stats/current/vhosts/v/apps/b", R"({"statusCode":404,"message":"Could not find"})"},
      {"/v1/vhosts/v/apps/b:pushes", R"({"response":[]})"},
      {"/v1/vhosts/v/apps/b/streams", List({})},
      {"/v1/stats/current/vhosts/w", Stats(0, 0, 0, 0)},
      {"/v1/vhosts/w/apps", List({"c"})},
      {"/v1/stats/current/vhosts/w/apps/c", Stats(9, 10, 11, 12)},
      {"/v1/vhosts/w/apps/c:pushes",
       R"({"response":[null,{"id":"p2","state":"Pushing","sequence":1,"sentBytes":0,)"
       R"("totalsentBytes":5}]})"},
      {"/v1/vhosts/w/apps/c/streams", List({"s"})},
      {"/v1/stats/current/vhosts/w/apps/c/streams/s", Stats(13, 14, 15, 16)},
  };
}

// The walk of SmallWorld: 1 + 2 hosts * 2 + 3 applications * 3 + 2 streams.
const std::vector<std::string> kSmallWorldWalk = {
    "/v1/vhosts",
    "/v1/stats/current/vhosts/v",
    "/v1/vhosts/v/apps",
    "/v1/stats/current/vhosts/v/apps/a",
    "/v1/vhosts/v/apps/a:pushes",
    "/v1/vhosts/v/apps/a/streams",
    "/v1/stats/current/vhosts/v/apps/a/streams/s",
    "/v1/stats/current/vhosts/v/apps/b",
    "/v1/vhosts/v/apps/b:pushes",
    "/v1/vhosts/v/apps/b/streams",
    "/v1/stats/current/vhosts/w",
    "/v1/vhosts/w/apps",
    "/v1/stats/current/vhosts/w/apps/c",
    "/v1/vhosts/w/apps/c:pushes",
    "/v1/vhosts/w/apps/c/streams",
    "/v1/stats/current/vhosts/w/apps/c/streams/s",
};

// What SmallWorld has to become: 16 families with two samples each, 32 in all, ordered by family
// name and then by labels. Application b adds nothing, the null push entry is skipped, and the
// push without a stream gets stream="". mirt_push_up is 1 for the state "Error" too; the state is
// told by the label alone.
constexpr char kSmallWorldText[] =
    R"(# HELP mirt_app_bytes_in_total total bytes in app
# TYPE mirt_app_bytes_in_total counter
mirt_app_bytes_in_total{app="a",vhost="v"} 3
mirt_app_bytes_in_total{app="c",vhost="w"} 11
# HELP mirt_app_bytes_out_total total bytes out app
# TYPE mirt_app_bytes_out_total counter
mirt_app_bytes_out_total{app="a",vhost="v"} 4
mirt_app_bytes_out_total{app="c",vhost="w"} 12
# HELP mirt_app_client_max client max of current app
# TYPE mirt_app_client_max counter
mirt_app_client_max{app="a",vhost="v"} 2
mirt_app_client_max{app="c",vhost="w"} 10
# HELP mirt_app_client_total client count of current app
# TYPE mirt_app_client_total gauge
mirt_app_client_total{app="a",vhost="v"} 1
mirt_app_client_total{app="c",vhost="w"} 9
# HELP mirt_push_send_byte bytes send on push
# TYPE mirt_push_send_byte gauge
mirt_push_send_byte{app="a",id="p1",stream="s",vhost="v"} 10
mirt_push_send_byte{app="c",id="p2",stream="",vhost="w"} 0
# HELP mirt_push_sequence sequence of started pushes
# TYPE mirt_push_sequence counter
mirt_push_sequence{app="a",id="p1",stream="s",vhost="v"} -2
mirt_push_sequence{app="c",id="p2",stream="",vhost="w"} 1
# HELP mirt_push_total_send_bytes total bytes send on push
# TYPE mirt_push_total_send_bytes counter
mirt_push_total_send_bytes{app="a",id="p1",stream="s",vhost="v"} 1.8446744073709552e+19
mirt_push_total_send_bytes{app="c",id="p2",stream="",vhost="w"} 5
# HELP mirt_push_up state of push
# TYPE mirt_push_up gauge
mirt_push_up{app="a",id="p1",state="Error",stream="s",vhost="v"} 1
mirt_push_up{app="c",id="p2",state="Pushing",stream="",vhost="w"} 1
# HELP mirt_stream_bytes_in_total total bytes in stream
# TYPE mirt_stream_bytes_in_total counter
mirt_stream_bytes_in_total{app="a",stream="s",vhost="v"} 7
mirt_stream_bytes_in_total{app="c",stream="s",vhost="w"} 15
# HELP mirt_stream_bytes_out_total total bytes out stream
# TYPE mirt_stream_bytes_out_total counter
mirt_stream_bytes_out_total{app="a",stream="s",vhost="v"} 8
mirt_stream_bytes_out_total{app="c",stream="s",vhost="w"} 16
# HELP mirt_stream_client_max client max of current stream
# TYPE mirt_stream_client_max counter
mirt_stream_client_max{app="a",stream="s",vhost="v"} 6
mirt_stream_client_max{app="c",stream="s",vhost="w"} 14
# HELP mirt_stream_client_total client count of current stream
# TYPE mirt_stream_client_total gauge
mirt_stream_client_total{app="a",stream="s",vhost="v"} 5
mirt_stream_client_total{app="c",stream="s",vhost="w"} 13
# HELP mirt_vhost_bytes_in_total total bytes in vhost
# TYPE mirt_vhost_bytes_in_total counter
mirt_vhost_bytes_in_total{vhost="v"} 1.8446744073709552e+19
mirt_vhost_bytes_in_total{vhost="w"} 0
# HELP mirt_vhost_bytes_out_total total bytes out vhost
# TYPE mirt_vhost_bytes_out_total counter
mirt_vhost_bytes_out_total{vhost="v"} 0
mirt_vhost_bytes_out_total{vhost="w"} 0
# HELP mirt_vhost_client_max client max of current vhost
# TYPE mirt_vhost_client_max counter
mirt_vhost_client_max{vhost="v"} 7
mirt_vhost_client_max{vhost="w"} 0
# HELP mirt_vhost_client_total client count of current vhost
# TYPE mirt_vhost_client_total gauge
mirt_vhost_client_total{vhost="v"} -3
mirt_vhost_client_total{vhost="w"} 0
)";

std::vector<std::string> SampleLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Steps from newline to newline, so text after the last newline is dropped. Complete exposition
  // text ends in a newline and loses nothing.
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    // Leaves out the HELP and TYPE lines, which start with '#', so that a test can take single
    // samples away without caring whether their family's header is still there.
    if (text[begin] != '#') lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

// A recognisable value, so that the log can be searched for it after failing calls.
constexpr char kToken[] = "operator:s3cret";

// The record pointed at a media server, logging into log_; scraped through a registry of
// its own.
class CollectorTest : public ::testing::Test {
 protected:
  struct Scrape {
    std::string text;   // the families in the text format
    std::string error;  // the gathering's error, empty without one
  };

  // Replaces the URL, the token and the logger, and leaves the walk, metrics and filter settings
  // as well as the text already in log_ alone. A test may thus change settings before or after
  // this call, but has to clear log_.text itself between scrapes.
  void PointAt(const FakeMediaServer& server) {
    config_.API.URL = server.Url();
    api::SetToken(config_.API, kToken);
    log::Options options = log::StartupOptions();
    // The startup outputs are removed first, so that the entries go to log_ alone.
    options.outputs.clear();
    options.outputs.push_back(test_support::RecordTo(log_));
    config_.log = log::Logger(std::move(options));
  }

  // Builds a new collector and registry each time, so a setting changed in config_ between two
  // calls takes effect in the second, and no registration is left over. The collector is declared
  // before the registry and so outlives it.
  Scrape ScrapeOnce() {
    WalkCollector walk = Walk();
    metrics::Registry registry;
    EXPECT_TRUE(registry.Register(walk).ok());
    return Text(registry.Gather());
  }

  // The walk with the settings as they are now, as a registry of its own gathers it.
  WalkCollector Walk() const {
    return WalkCollector(config_.API, {config_.Walk, config_.Metrics, config_.Filter}, config_.log);
  }

  // Static and free of fixture state, so that several threads can call it at once. Text and error
  // are filled independently: a gathering with an error can still carry families.
  static Scrape Text(const metrics::GatherResult& gathered) {
    Scrape scrape;
    metrics::FamilyEncoder encoder(gathered, metrics::Format::kText);
    // Encode appends, so the families end up one after the other in the same string.
    for (std::size_t i = 0; i < encoder.size(); ++i) encoder.Encode(i, scrape.text);
    if (const auto error = gathered.error()) scrape.error = error->text();
    return scrape;
  }

  // Each entry as "level msg {key=value,...}", with the fields after "msg" but for the stack
  // trace, in the order written.
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    for (const std::string& line : log_.Lines()) {
      // Each log line must be one JSON object; anything else makes parse or as_object throw and
      // fails the test.
      const boost::json::object entry = boost::json::parse(line).as_object();
      std::string shown = std::string(entry.at("level").as_string()) + " " +
                          std::string(entry.at("msg").as_string()) + " {";
      // Iteration follows the order in which the fields were written, so the flag separates the
      // fields before "msg" from those that belong to the entry. The level has already been taken
      // by name.
      bool after_msg = false;
      for (const auto& [key, value] : entry) {
        if (key == "msg") {
          after_msg = true;
        } else if (after_msg && key != "stacktrace") {
          // The first field follows the opening brace directly, and later ones get a comma.
          if (shown.back() != '{') shown += ",";
          // Strings are shown bare and other values as JSON, giving for example
          // {vhost=v,error=...} and {requests=0,known=1}.
          shown +=
              std::string(key) + "=" +
              (value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value));
        }
      }
      entries.push_back(shown + "}");
    }
    return entries;
  }

  // What the walk is called with: the target, the module's settings, the logger.
  struct {
    api::Client API;
    WalkSettings Walk;
    MetricsSettings Metrics;
    FilterSettings Filter;
    log::Logger log;
  } config_;
  // Collects across PointAt calls and scrapes, so a test that checks the log of each case clears
  // its text first.
  test_support::SinkRecord log_;
};

// ---------------------------------------------------------------------------
// The catalogue

// The names, help texts and labels are pinned by the end-to-end golden files; here, what
// Describe hands the registry: the catalogue's descriptors in its order, then the extended
// groups' when they are switched on, each one valid.
TEST(CatalogueTest, DescribeHandsOverTheCatalogueAndTheExtendedGroupsWhenSwitchedOn) {
  // Keeps addresses, so the comparison below is by identity: an equal copy of a descriptor would
  // not pass, and neither would another order.
  struct Recorder : metrics::DescSink {
    void Send(const metrics::Desc& desc) override { descs.push_back(&desc); }
    std::vector<const metrics::Desc*> descs;
  };
  std::vector<const metrics::Desc*> want;
  for (const DescGroup* group : kCatalogue) want.insert(want.end(), group->begin(), group->end());
  // The order of the two rounds matters: want starts as the plain catalogue, and the extended
  // round appends to it. With true first, the plain round would expect the extended descriptors as
  // well.
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "plain");
    if (extended) {
      for (const ExtendedGroup* group : kExtendedCatalogue) {
        want.insert(want.end(), group->begin(), group->end());
      }
    }
    const WalkSettings walk_settings;
    MetricsSettings metrics;
    metrics.Extended = extended;
    const FilterSettings filter;
    // An empty client and logger will do, because the collector is only described and registered
    // here, not gathered.
    WalkCollector walk({}, {walk_settings, metrics, filter}, {});
    Recorder recorder;
    walk.Describe(recorder);
    EXPECT_EQ(recorder.descs, want);
    // The sizes are pinned apart from the comparison, which would still hold if a group vanished
    // from the catalogue itself. The extended groups account for 46 - 16 = 30 descriptors.
    EXPECT_EQ(want.size(), extended ? 46u : 16u);
    for (const metrics::Desc* desc : want) {
      EXPECT_FALSE(desc->error()) << desc->name();
      EXPECT_THAT(desc->const_labels(), IsEmpty()) << desc->name();
    }
    metrics::Registry registry;
    // Checks that the registry accepts the same set of descriptors in both settings.
    EXPECT_TRUE(registry.Register(walk).ok());
  }
}

// ---------------------------------------------------------------------------
// Conversions

TEST(ResponseStatsToMetricsTest, MakesWhatCanBeMade) {
  api::ResponseStats with_data;
  // Data is optional and empty in a fresh answer; without_data below stays in that state and
  // stands for an answer that holds no statistics.
  with_data.Data.emplace();
  with_data.Data->TotalConnections = -1;
  with_data.Data->MaxTotalConnections = std::numeric_limits<std::int64_t>::min();
  with_data.Data->TotalBytesIn = kMaxU64;
  // 2^63 does not fit a signed 64-bit integer, so a conversion by way of one would turn it
  // negative. The expected sample is positive: 9.223372036854776e+18.
  with_data.Data->TotalBytesOut = std::uint64_t{1} << 63;
  const api::ResponseStats without_data;

  struct Case {
    const char* name;
    // A pointer, because "no answer" is passed as null and must give no metrics rather than a
    // crash.
    const api::ResponseStats* answer;
    std::vector<std::string> labels;
    std::vector<std::string> want;
  };
  // The labels are given as vhost, then app. A label that is not UTF-8, or one label too few,
  // leaves the result empty, as each of the four metrics carries the same labels. Negative values
  // are kept even for counters.
  const Case cases[] = {
      {"no answer", nullptr, {"v", "a"}, {}},
      {"no data", &without_data, {"v", "a"}, {}},
      {"values",
       &with_data,
       {"v", "a"},
       {R"(gauge mirt_app_client_total{app="a",vhost="v"} -1)",
        R"(counter mirt_app_client_max{app="a",vhost="v"} -9.223372036854776e+18)",
        R"(counter mirt_app_bytes_in_total{app="a",vhost="v"} 1.8446744073709552e+19)",
        R"(counter mirt_app_bytes_out_total{app="a",vhost="v"} 9.223372036854776e+18)"}},
      {"label not UTF-8", &with_data, {"v", "a\xff"}, {}},
      {"label missing", &with_data, {"v"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shown;
    for (const metrics::Metric& metric :
         ResponseStatsToMetrics(c.answer, promDescStatsApp, c.labels)) {
      shown.push_back(Show(metric));
    }
    EXPECT_EQ(shown, c.want) << c.name;
  }
}

TEST(SendPushMetricsTest, DropsOnlyTheMetricsWhoseLabelsAreRefused) {
  api::ResponsePushData push;
  // Differs from the vhost passed below. The expected labels say vhost="v", so the label comes
  // from the argument and not from the entry.
  push.VHost = "elsewhere";
  push.ID = "p";
  push.Stream.emplace().Name = "s";
  // The state is a label of mirt_push_up alone, so the bad byte costs that one metric and the
  // other three are still sent.
  push.State = "Pushing\xff";
  push.Sequence = -4;
  push.SentBytes = kMaxU64;
  push.TotalSentBytes = 3;

  RecordingMetricSink sink;
  SendPushMetrics(sink, push, "v", "a");
  // The order counts here: sequence, bytes sent, total bytes, as they were handed to the sink. The
  // value of kMaxU64 also shows that the gauge takes the unsigned range.
  EXPECT_THAT(sink.Shown(),
              ElementsAre(R"(counter mirt_push_sequence{app="a",id="p",stream="s",vhost="v"} -4)",
                          R"(gauge mirt_push_send_byte{app="a",id="p",stream="s",vhost="v"} )"
                          R"(1.8446744073709552e+19)",
                          R"(counter mirt_push_total_send_bytes{app="a",id="p",stream="s",)"
                          R"(vhost="v"} 3)"));

  push.State = "Stopped";
  // A lone lead byte is not valid UTF-8. The stream name labels all four push metrics, so now none
  // is left, although the state is valid again.
  push.Stream->Name = "\xc3";
  RecordingMetricSink refused;
  SendPushMetrics(refused, push, "v", "a");
  EXPECT_THAT(refused.Shown(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The walk

TEST_F(CollectorTest, WalksInOrderAndHandsOverEveryMetric) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.error, "");
  EXPECT_EQ(scrape.text, kSmallWorldText);
  // An ordered comparison, which holds for a sequential walk: an object's statistics come before
  // its lists, and everything below one application is asked for before the next.
  EXPECT_THAT(server.Targets(), ElementsAreArray(kSmallWorldWalk));
  // An empty log also covers the null push entry of c and the statistics that b does not have:
  // both are passed over without an entry.
  EXPECT_EQ(log_.text, "");
}

TEST_F(CollectorTest, FailedCallsAreLoggedOrSkippedAndTheWalkGoesOn) {
  const std::string error = BrokenError();
  // True when the line contains every part. The parts are plain substrings, so the quotes in
  // vhost="v" are needed to match the whole label value.
  auto has = [](const std::string& line, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
      if (line.find(part) == std::string::npos) return false;
    }
    return true;
  };
  struct Case {
    std::string failing;               // the target answered with kBroken
    std::vector<std::string> entries;  // the log
    std::vector<std::string> unasked;  // targets of the full walk no longer requested
    // Written as a predicate over the samples of the full walk, so each case states what is lost
    // and the rest is required to be unchanged.
    std::function<bool(const std::string&)> dropped;  // the sample lines missing
  };
  // Each case breaks one target. A failed list is logged and takes with it the requests that its
  // names would have led to; failed statistics are not logged and cost that object's samples only.
  // For the applications of v this leaves seven targets unasked, positions 3 to 9 of the full
  // walk.
  const Case cases[] = {
      {"/v1/stats/current/vhosts/v",
       {},
       {},
       [&](const std::string& l) {
         // Failed statistics of the host take its own four samples; its applications are still
         // listed and walked.
         return has(l, {"mirt_vhost_", "vhost=\"v\""});
       }},
      {"/v1/vhosts/v/apps",
       {"error unable to fetch apps {vhost=v,error=" + error + "}"},
       std::vector<std::string>(kSmallWorldWalk.begin() + 3, kSmallWorldWalk.begin() + 10),
       [&](const std::string& l) { return !has(l, {"mirt_vhost_"}) && has(l, {"vhost=\"v\""}); }},
      {"/v1/stats/current/vhosts/v/apps/a",
       {},
       {},
       [&](const std::string& l) {
         // The application label is enough to tell the samples, since SmallWorld has an
         // application a in host v only.
         return has(l, {"mirt_app_", "app=\"a\""});
       }},
      {"/v1/vhosts/v/apps/a:pushes",
       {"error unable to fetch pushes {vhost=v,app=a,error=" + error + "}"},
       {},
       [&](const std::string& l) {
         // The pushes are lost but the streams, which are asked for next, are not.
         return has(l, {"mirt_push_", "app=\"a\""});
       }},
      {"/v1/vhosts/v/apps/a/streams",
       {"error unable to fetch stream {vhost=v,app=a,error=" + error + "}"},
       {"/v1/stats/current/vhosts/v/apps/a/streams/s"},
       [&](const std::string& l) {
         // The same samples go missing as in the next case, but here the list failed: there is a
         // log entry, and the stream's statistics are not requested.
         return has(l, {"mirt_stream_", "app=\"a\""});
       }},
      {"/v1/stats/current/vhosts/v/apps/a/streams/s",
       {},
       {},
       [&](const std::string& l) {
         // Here the request is made and fails, so no target is missing and nothing is logged.
         return has(l, {"mirt_stream_", "app=\"a\""});
       }},
  };
  const std::vector<std::string> all_lines = SampleLines(kSmallWorldText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::map<std::string, std::string> answers = SmallWorld();
    // A target without an entry in the table answers kBroken with status 200, so the failure lies
    // in the body and not in the HTTP status.
    answers.erase(c.failing);
    FakeMediaServer server(std::move(answers));
    // The fixture lives through all cases, so the entries of the previous one have to go before
    // this one's are compared.
    log_.text.clear();
    PointAt(server);

    const Scrape scrape = ScrapeOnce();
    // A failure below the host list does not fail the scrape.
    EXPECT_EQ(scrape.error, "");
    std::vector<std::string> want_lines;
    for (const std::string& line : all_lines) {
      if (!c.dropped(line)) want_lines.push_back(line);
    }
    // Guards the case itself: a predicate that matches no line would let the comparison below pass
    // without showing any loss.
    EXPECT_NE(want_lines.size(), all_lines.size());
    EXPECT_EQ(SampleLines(scrape.text), want_lines);
    std::vector<std::string> want_targets;
    for (const std::string& target : kSmallWorldWalk) {
      // Filters the full walk instead of listing the remaining targets, which keeps their order
      // and so checks that the walk goes on in sequence after the failure.
      if (std::find(c.unasked.begin(), c.unasked.end(), target) == c.unasked.end()) {
        want_targets.push_back(target);
      }
    }
    EXPECT_EQ(server.Targets(), want_targets);
    EXPECT_EQ(Entries(), c.entries);
    // The log is searched for the token as it was given and, on the next line, as the client holds
    // it.
    EXPECT_THAT(log_.text, Not(HasSubstr(kToken)));
    EXPECT_THAT(log_.text, Not(HasSubstr(config_.API.Token)));
  }
}

TEST_F(CollectorTest, UnlistableVHostsFailTheScrapeWithOnePanicEntry) {
  // With an empty table every target answers kBroken, including the host list.
  FakeMediaServer server({});
  PointAt(server);
  const std::string error = BrokenError();

  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.text, "");
  // A failure of the whole walk has no metric of its own to hang on, so it is reported against the
  // descriptor of the hosts' client count.
  EXPECT_EQ(scrape.error,
            "error collecting metric " + promDescStatsVHostClientTotal.String() + ": " + error);
  // Without the host list there is nothing to go on with, so one request is made and no other
  // follows.
  EXPECT_THAT(server.Targets(), ElementsAre("/v1/vhosts"));
  EXPECT_THAT(Entries(), ElementsAre("panic unable to fetch vhosts {error=" + error + "}"));

  // Collect itself returns: the panic ends the walk, not the thread that runs it.
  RecordingMetricSink sink;
  // Calls the walk directly, without a registry in between, to see what the sink receives: a
  // single metric that carries the error.
  WalkMediaServer(config_.API, {config_.Walk, config_.Metrics, config_.Filter}, config_.log, sink,
                  sink.context());
  // Both ASSERTs guard the lines below them, which index the vector and dereference the error.
  ASSERT_EQ(sink.metrics.size(), 1u);
  ASSERT_NE(sink.metrics[0].error(), nullptr);
  EXPECT_EQ(sink.metrics[0].error()->text(), error);
}

TEST_F(CollectorTest, EmptyAnswersMakeNothingAndLogNothing) {
  const std::map<std::string, std::string> worlds[] = {
      {{"/v1/vhosts", List({})}},
      {{"/v1/vhosts", R"({"statusCode":200,"response":null})"}},
      // Statistics without data, and lists that hold none.
      {{"/v1/vhosts", List({"v"})},
       {"/v1/stats/current/vhosts/v", R"({"statusCode":404,"message":"no such vhost"})"},
       {"/v1/vhosts/v/apps", List({"a"})},
       {"/v1/stats/current/vhosts/v/apps/a", R"({"response":null})"},
       {"/v1/vhosts/v/apps/a:pushes", R"({"statusCode":200})"},
       {"/v1/vhosts/v/apps/a/streams", R"({"response":null})"}},
  };
  for (const auto& world : worlds) {
    FakeMediaServer server(world);
    PointAt(server);
    const Scrape scrape = ScrapeOnce();
    EXPECT_EQ(scrape.text, "");
    EXPECT_EQ(scrape.error, "");
    // The world holds exactly the targets a full walk of it needs, so the counts agree when the
    // walk neither stops early nor asks for more: one request for the empty host lists, six for
    // the last world.
    EXPECT_EQ(server.Targets().size(), world.size());
    EXPECT_EQ(log_.text, "");
  }
}

// Repeated names are walked like any others, and the registry detects the duplicate when it
// gathers. The first world repeats a push in one answer, the second lists the same host twice.
TEST_F(CollectorTest, RepeatedSeriesFailTheScrape) {
  const std::string push = R"({"id":"p","stream":{"name":"s"},"state":"Pushing"})";
  // Statistics missing from these tables answer kBroken and are skipped silently, so the
  // duplicates alone make the error.
  const std::map<std::string, std::string> worlds[] = {
      {{"/v1/vhosts", List({"v"})},
       {"/v1/vhosts/v/apps", List({"a"})},
       {"/v1/vhosts/v/apps/a:pushes", R"({"response":[)" + push + "," + push + "]}"},
       {"/v1/vhosts/v/apps/a/streams", List({})}},
      {{"/v1/vhosts", List({"v", "v"})},
       {"/v1/stats/current/vhosts/v", Stats(1, 1, 1, 1)},
       {"/v1/vhosts/v/apps", List({})}},
  };
  for (const auto& world : worlds) {
    FakeMediaServer server(world);
    PointAt(server);
    const Scrape scrape = ScrapeOnce();
    // Only this part of the message is checked, as the text around it names the metric concerned.
    EXPECT_THAT(scrape.error,
                HasSubstr("was collected before with the same name and label values"));
  }
}

TEST_F(CollectorTest, ConcurrentScrapesWalkIndependently) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  // One collector and one registry are shared by all threads, so any state kept between or during
  // gatherings would mix their results.
  WalkCollector walk = Walk();
  metrics::Registry registry;
  ASSERT_TRUE(registry.Register(walk).ok());

  constexpr int kScrapes = 4;
  // Sized before the threads start, so each writes to an element of its own and the vector is not
  // reallocated under them.
  std::vector<Scrape> scrapes(kScrapes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kScrapes; ++i) {
    // The index is captured by value; by reference, a thread could read it after the loop has
    // moved on.
    threads.emplace_back([&, i] { scrapes[i] = Text(registry.Gather()); });
  }
  // Joining comes first, both because the results are read below and because a std::thread
  // destroyed while joinable ends the program.
  for (std::thread& thread : threads) thread.join();

  for (const Scrape& scrape : scrapes) {
    EXPECT_EQ(scrape.error, "");
    EXPECT_EQ(scrape.text, kSmallWorldText);
  }
  // 4 scrapes of 16 requests make 64: no gathering reuses another's answers.
  EXPECT_EQ(server.Targets().size(), kScrapes * kSmallWorldWalk.size());
}

TEST_F(CollectorTest, ParallelWalksHandOverWhatTheSequentialWalkHandsOver) {
  // SmallWorld, a world with failures, and a larger one in which requests really overlap.
  std::map<std::string, std::string> failing = SmallWorld();
  // One failing list at the level of an application and one at the level of a host, so that
  // entries and skipped requests from different branches have to agree too.
  failing.erase("/v1/vhosts/v/apps/a:pushes");
  failing.erase("/v1/vhosts/w/apps");
  // 3 hosts with 4 applications of 6 streams each: 1 + 3 * 2 + 12 * 3 + 72 = 115 requests, enough
  // to keep several threads busy.
  std::map<std::string, std::string> large = {{"/v1/vhosts", List({"x", "y", "z"})}};
  for (const char* vhost : {"x", "y", "z"}) {
    const std::string v = std::string("/v1/vhosts/") + vhost;
    large[v + "/apps"] = List({"a1", "a2", "a3", "a4"});
    large["/v1/stats/current/vhosts/" + std::string(vhost)] = Stats(1, 2, 3, 4);
    for (const char* app : {"a1", "a2", "a3", "a4"}) {
      const std::string a = v + "/apps/" + app;
      large[a + ":pushes"] = R"({"response":[{"id":"p","stream":{"name":"s1"}}]})";
      large[a + "/streams"] = List({"s1", "s2", "s3", "s4", "s5", "s6"});
      const std::string stats = "/v1/stats/current/vhosts/" + std::string(vhost) + "/apps/" + app;
      large[stats] = Stats(5, 6, 7, 8);
      // Each stream has its own number in all four values, so an answer credited to the wrong
      // stream changes the text.
      for (int s = 1; s <= 6; ++s)
        large[stats + "/streams/s" + std::to_string(s)] = Stats(s, s, s, s);
    }
  }
  for (const auto& world : {SmallWorld(), failing, large}) {
    FakeMediaServer sequential_server(world);
    log_.text.clear();
    PointAt(sequential_server);
    // The reference for this world. It is made with the Concurrency that the end of the loop sets
    // back to 1.
    const Scrape sequential = ScrapeOnce();
    std::vector<std::string> entries = Entries();
    // Entries and targets are compared as sorted lists because threads may log and ask in any
    // order; their number and content must still match the sequential walk.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> targets = sequential_server.Targets();
    std::sort(targets.begin(), targets.end());

    // 4 threads are fewer than the large world can occupy, while 64 are more than the 16 requests
    // of SmallWorld.
    for (const std::int64_t concurrency : {4, 64}) {
      SCOPED_TRACE(concurrency);
      FakeMediaServer server(world);
      log_.text.clear();
      PointAt(server);
      config_.Walk.Concurrency = concurrency;
      const Scrape parallel = ScrapeOnce();
      EXPECT_EQ(parallel.error, sequential.error);
      // The text needs no sorting here, as the gathered families and their samples come out
      // ordered whatever order the walk sent them in.
      EXPECT_EQ(parallel.text, sequential.text);
      std::vector<std::string> parallel_entries = Entries();
      std::sort(parallel_entries.begin(), parallel_entries.end());
      EXPECT_EQ(parallel_entries, entries);
      std::vector<std::string> parallel_targets = server.Targets();
      std::sort(parallel_targets.begin(), parallel_targets.end());
      EXPECT_EQ(parallel_targets, targets);
    }
    // Without this the reference walk of the next world would itself run in parallel and the
    // comparison would lose its meaning.
    config_.Walk.Concurrency = 1;
  }
}

TEST_F(CollectorTest, RefusalsStatedInAnswersAreFailures) {
  // The raw string needs the delimiter j, because the message ends in )" and would close a plain
  // one. The refusal is stated in the body; the HTTP status is still 200.
  const std::string unauthorized = R"j({"statusCode":401,"message":"[HTTP] Unauthorized (401)"})j";
  {
    FakeMediaServer server({{"/v1/vhosts", unauthorized}});
    PointAt(server);
    const Scrape scrape = ScrapeOnce();
    const std::string error =
        R"j(the media server answered with status 401: "[HTTP] Unauthorized (401)")j";
    EXPECT_EQ(scrape.error,
              "error collecting metric " + promDescStatsVHostClientTotal.String() + ": " + error);
    // A refused host list is handled like an unreadable one: the scrape fails and a single panic
    // entry is written.
    EXPECT_THAT(Entries(), ElementsAre("panic unable to fetch vhosts {error=" + error + "}"));
  }
  // Below the vhost list: a refusal is that list's failure, a 404 (gone meanwhile) nothing.
  std::map<std::string, std::string> world = SmallWorld();
  // A message of 100 characters, longer than the error quotes: the expected entry below has the
  // first 64 followed by "...".
  world["/v1/vhosts/v/apps"] = R"({"statusCode":500,"message":")" + std::string(100, 'x') + R"("})";
  world["/v1/vhosts/w/apps/c:pushes"] = R"({"statusCode":403,"message":"Forbidden"})";
  world["/v1/vhosts/w/apps/c/streams"] = R"({"statusCode":404,"message":"Could not find"})";
  FakeMediaServer server(world);
  log_.text.clear();
  PointAt(server);
  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.error, "");
  // Exactly two entries: the refused applications of v and the refused pushes of c. The streams of
  // c answered 404, which counts as an empty list and is not logged.
  EXPECT_THAT(Entries(),
              ElementsAre("error unable to fetch apps {vhost=v,error=the media server answered "
                          "with status 500: \"" +
                              std::string(64, 'x') + "\"...}",
                          "error unable to fetch pushes {vhost=w,app=c,error=the media server "
                          "answered with status 403: \"Forbidden\"}"));
}

TEST_F(CollectorTest, HttpStatusesOutside2xxAreFailedCallsWhateverTheBody) {
  {
    // The body is valid JSON without a statusCode, so nothing but the HTTP status marks the call
    // as failed, and the error quotes that status and not the body's message.
    FakeMediaServer server({{"/v1/vhosts", R"({"message":"Unauthorized"})"}},
                           {{"/v1/vhosts", 401}});
    PointAt(server);
    const std::string error = "the media server answered 401 Unauthorized";
    EXPECT_EQ(ScrapeOnce().error,
              "error collecting metric " + promDescStatsVHostClientTotal.String() + ": " + error);
    EXPECT_THAT(Entries(), ElementsAre("panic unable to fetch vhosts {error=" + error + "}"));
  }
  // Below the vhost list the lists log their failures; statistics are left out silently, also
  // when the body holds data; only the media server's own "not found" is an empty list.
  std::map<std::string, std::string> world = SmallWorld();
  // Sent with HTTP 404 but without a statusCode of 404 in the body, so this is a failed call and
  // is logged. The streams of c, a few lines below, have both and count as an empty list.
  world["/v1/vhosts/v/apps/a/streams"] = R"({"message":"Not Found"})";
  world["/v1/vhosts/w/apps"] = List({"c"});
  // A null statusCode decides nothing; the HTTP status 500 given below makes the call fail.
  world["/v1/vhosts/w/apps/c:pushes"] = R"({"statusCode":null})";
  world["/v1/vhosts/w/apps/c/streams"] = R"({"statusCode":404,"message":"Could not find"})";
  // The host statistics keep their readable body from SmallWorld and get status 502, which shows
  // that the data is not used when the status is bad.
  FakeMediaServer server(world, {{"/v1/stats/current/vhosts/v", 502},
                                 {"/v1/vhosts/v/apps/a/streams", 404},
                                 {"/v1/vhosts/w/apps/c:pushes", 500},
                                 {"/v1/vhosts/w/apps/c/streams", 404}});
  log_.text.clear();
  PointAt(server);
  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.error, "");
  // The host loses its own statistics without a log entry, and the next line shows that its
  // applications were walked all the same.
  EXPECT_THAT(scrape.text, Not(HasSubstr("mirt_vhost_client_total{vhost=\"v\"}")));
  EXPECT_THAT(scrape.text, HasSubstr("mirt_app_client_total{app=\"a\",vhost=\"v\"} 1\n"));
  EXPECT_THAT(Entries(),
              ElementsAre("error unable to fetch stream {vhost=v,app=a,error=the media server "
                          "answered 404 Not Found}",
                          "error unable to fetch pushes {vhost=w,app=c,error=the media server "
                          "answered 500 Internal Server Error}"));
}

TEST_F(CollectorTest, ObjectsWithNamesLongerThanTheCapAreSkippedWithTheirListsEntry) {
  // One character more than the limit of 8 set below, the shortest name that is refused.
  const std::string long_name(9, 'n');
  std::map<std::string, std::string> world = SmallWorld();
  // Each list mixes a refused name with an accepted one, and the streams put the refused one
  // first, so a walk that gave up at the first long name would miss s. Host w is not listed in
  // this world.
  world["/v1/vhosts"] = List({"v", long_name});
  world["/v1/vhosts/v/apps"] = List({"a", long_name});
  world["/v1/vhosts/v/apps/a/streams"] = List({long_name, "s"});
  // Three pushes: one with a long id, one with a long stream name, one within the limit. Both
  // names become labels, so either of them is enough to leave the push out.
  world["/v1/vhosts/v/apps/a:pushes"] =
      R"({"response":[{"id":"nnnnnnnnn","stream":{"name":"s"}},{"id":"p","stream":{"name":)"
      R"("nnnnnnnnn"}},{"id":"p","stream":{"name":"s"}}]})";
  FakeMediaServer server(world);
  PointAt(server);
  config_.Walk.MaxNameLength = 8;
  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.error, "");
  // The part shared by all five messages; the kind of object goes before it and the quoted name
  // after it.
  const std::string too_long = "'s name is longer than api.max_name_length (8 bytes): \"";
  // In the order of the walk. A refused object is logged under the message of a list: the host
  // under the fetching of its applications, the others under that of the list they stood in. The
  // two refused pushes give an entry each.
  EXPECT_THAT(
      Entries(),
      ElementsAre(
          "error unable to fetch apps {vhost=\"nnnnnnnnn\",error=a virtual host" + too_long +
              "nnnnnnnnn\"}",
          "error unable to fetch apps {vhost=v,error=an application" + too_long + "nnnnnnnnn\"}",
          "error unable to fetch pushes {vhost=v,app=a,error=a push" + too_long + "nnnnnnnnn\"}",
          "error unable to fetch pushes {vhost=v,app=a,error=a push" + too_long + "nnnnnnnnn\"}",
          "error unable to fetch stream {vhost=v,app=a,error=a stream" + too_long +
              "nnnnnnnnn\"}"));
  for (const std::string& target : server.Targets()) {
    // A refused name must not reach a request path, neither for its statistics nor for the lists
    // below it.
    EXPECT_THAT(target, Not(HasSubstr(long_name)));
  }
  // The others are walked as ever.
  EXPECT_THAT(scrape.text, HasSubstr("mirt_stream_client_total{app=\"a\",stream=\"s\",vhost="
                                     "\"v\"} 5\n"));
  EXPECT_THAT(scrape.text, HasSubstr("mirt_push_up{app=\"a\",id=\"p\",state=\"\",stream=\"s\","
                                     "vhost=\"v\"} 1\n"));
}

TEST_F(CollectorTest, AWalkStopsAtItsMemoryBudgetSayingHowFarItGot) {
  std::vector<std::string> apps;
  // A list long enough to dominate what the walk holds, both as an answer and as the requests that
  // follow from it: three for each application.
  for (int i = 0; i < 1000; ++i) apps.push_back("app-" + std::to_string(i));
  std::map<std::string, std::string> world = SmallWorld();
  world["/v1/vhosts/v/apps"] = List(apps);
  FakeMediaServer server(world);
  PointAt(server);
  struct Case {
    std::int64_t budget;
    // Matched as substrings, because the message about the answer goes on with a number that is
    // not pinned here.
    std::vector<std::string> entries;  // pieces of them, in order
    std::string stopped;               // of the scrape's error; empty: none
  };
  // Both limits are hit after the host list, the statistics of v and its application list, hence 3
  // requests. 5 are known: the host list and two for each of the two hosts. The requests of the
  // 1000 applications are not counted, as they did not fit.
  const Case cases[] = {
      // Enough for the answer of 1000 names, not for the 3000 requests they make.
      {200 << 10,
       {"warn walk stopped at the memory limit {max_walk_memory=204800,requests=3,known=5}"},
       "(204800 bytes) after 3 of 5 known requests"},
      // The answer alone outgrows the budget as it arrives.
      {32 << 10,
       {"error unable to fetch apps {vhost=v,error=json: the walk would hold more than "
        "api.max_walk_memory (32768 bytes) with the first ",
        "warn walk stopped at the memory limit {max_walk_memory=32768,requests=3,known=5}"},
       "(32768 bytes) after 3 of 5 known requests"},
      // Within the budget the walk goes to its end, every time: what each step held went back.
      {1 << 20, {}, ""},
      {1 << 20, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    // The server and the other settings stay the same for all cases, so the budget is what makes
    // the difference.
    config_.Walk.MaxWalkMemory = c.budget;
    log_.text.clear();
    const Scrape scrape = ScrapeOnce();
    if (c.stopped.empty()) {
      // (The applications' own requests fail: the media server knows none of them.)
      EXPECT_EQ(scrape.error, "");
      // The failing requests of the applications do write entries here, so the log is searched for
      // the memory limit instead of being expected empty.
      EXPECT_THAT(Entries(), Each(Not(HasSubstr("memory"))));
      continue;
    } else {
      // Reaching the budget fails the scrape as a whole; an incomplete walk is not passed off as a
      // complete one.
      EXPECT_THAT(scrape.error,
                  HasSubstr(": the walk stopped at api.max_walk_memory " + c.stopped));
    }
    const std::vector<std::string> entries = Entries();
    // The sizes must agree before the loop indexes c.entries by the position in entries.
    ASSERT_EQ(entries.size(), c.entries.size()) << ::testing::PrintToString(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_THAT(entries[i], HasSubstr(c.entries[i]));
    }
  }
}

TEST_F(CollectorTest, AListLongerThanTheSettingAllowsFailsItsCall) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  // SmallWorld lists two hosts, one more than allowed. As it is the host list that fails, the
  // scrape fails with it and nothing else is requested; the list is not cut to its first entry.
  config_.Walk.MaxListEntries = 1;
  const Scrape scrape = ScrapeOnce();
  EXPECT_THAT(scrape.error, HasSubstr(": json: list of more than 1 entries in field response "
                                      "(raise api.max_list_entries to allow more)"));
  EXPECT_THAT(server.Targets(), ElementsAre("/v1/vhosts"));
}

TEST_F(CollectorTest, WithoutExtendedStatisticsTheirFieldsAreNotRead) {
  // Three protocols: more connections than the list limit allows, which only a reader of the
  // extended fields meets.
  std::map<std::string, std::string> world = {
      {"/v1/vhosts", List({"v"})},
      {"/v1/stats/current/vhosts/v",
       R"({"statusCode":200,"response":{"totalConnections":3,"connections":)"
       R"({"webrtc":1,"llhls":1,"srt":1}}})"},
      {"/v1/vhosts/v/apps", List({})},
  };
  FakeMediaServer server(world);
  PointAt(server);
  // The limit lies between the two readings: the lists of this world hold at most one name, the
  // connections object holds three.
  config_.Walk.MaxListEntries = 2;
  // Passes because the connections object is skipped unread, so its three members do not count
  // against the limit of 2.
  EXPECT_THAT(ScrapeOnce().text, HasSubstr("mirt_vhost_client_total{vhost=\"v\"} 3\n"));
  config_.Metrics.Extended = true;
  // Now the object is read and exceeds the limit, which fails the whole statistics answer: even
  // the plain client count is gone.
  EXPECT_THAT(ScrapeOnce().text, Not(HasSubstr("mirt_vhost_client_total")));
}

// The context a gathering gives its collectors, set by the test.
class TestContext : public util::Context {
 public:
  std::optional<Clock::time_point> Deadline() const override { return deadline; }
  // fetch_add returns the count before this call, so with abandon_after = 3 the first three calls
  // say false and the fourth says true. That lets a test stop a walk at a chosen step without
  // timing.
  bool Abandoned() const override { return asked.fetch_add(1) >= abandon_after; }

  // Empty means that there is no deadline.
  std::optional<Clock::time_point> deadline;
  // High enough that a test which does not set it is not abandoned.
  int abandon_after = 1 << 30;
  // Mutable because Abandoned() is const, and atomic because more than one thread may ask.
  mutable std::atomic<int> asked{0};
};

TEST_F(CollectorTest, AWalkStopsAtItsDeadlineOrWhenNobodyWaits) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  WalkCollector walk = Walk();
  metrics::Registry registry;
  ASSERT_TRUE(registry.Register(walk).ok());
  const std::string prefix = "error collecting metric " + promDescStatsVHostClientTotal.String();

  TestContext late;
  // Already past when the gathering starts, so the walk has to stop before its first request,
  // whatever the speed of the machine.
  late.deadline = util::Context::Clock::now() - std::chrono::seconds(1);
  Scrape scrape = Text(registry.Gather(late));
  // The one known request is the host list, which the walk starts from.
  EXPECT_EQ(scrape.error,
            prefix + ": the walk stopped at the scrape's deadline after 0 of 1 known requests");
  EXPECT_THAT(server.Targets(), IsEmpty());
  EXPECT_THAT(Entries(),
              ElementsAre("warn walk stopped at the scrape's deadline {requests=0,known=1}"));

  // Abandoned after the vhost list and two more requests: the metrics made so far are not
  // handed out, and the rest is never asked for.
  log_.text.clear();
  TestContext leaves;
  // The three times that Abandoned() says false let three requests through; the walk stops before
  // the fourth.
  leaves.abandon_after = 3;
  scrape = Text(registry.Gather(leaves));
  // 11 are known by then: the host list, two for each of the two hosts, and three for each of the
  // applications a and b, which the third request made known.
  EXPECT_EQ(scrape.error, prefix +
                              ": the walk stopped, no scraper waiting any more, after 3 of 11 "
                              "known requests");
  EXPECT_THAT(server.Targets(),
              ElementsAre(kSmallWorldWalk[0], kSmallWorldWalk[1], kSmallWorldWalk[2]));
  // Logged as info, while a missed deadline is a warning.
  EXPECT_THAT(Entries(),
              ElementsAre("info walk stopped, no scraper waiting {requests=3,known=11}"));
}

// Throws std::bad_alloc at its first metric, as an allocation on a walk's thread might.
class FailingOnceSink : public metrics::MetricSink {
 public:
  void Send(metrics::Metric metric) override {
    // With a concurrency of 8 the walk's threads may send at the same time. The guard also
    // releases the mutex when the exception below leaves the function.
    std::lock_guard lock(mutex_);
    if (!failed_) {
      // Set before the throw, so that the next metric is accepted. Otherwise the metric reporting
      // the failure would be refused as well and the test could not see it.
      failed_ = true;
      throw std::bad_alloc();
    }
    metrics_.push_back(std::move(metric));
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> errors;
    for (const metrics::Metric& m : metrics_) {
      // Ordinary metrics may have arrived before the walk came to its end; those without an error
      // are passed over.
      if (m.error() != nullptr) errors.push_back(m.error()->text());
    }
    return errors;
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;
  std::vector<metrics::Metric> metrics_;
};

TEST_F(CollectorTest, AFailureOnAnyOfTheWalksThreadsEndsThatWalkOnly) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  // 1 lets the failure happen in a sequential walk, 8 in one with several threads, where an
  // exception leaving a thread would end the program.
  for (const std::int64_t concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    log_.text.clear();
    config_.Walk.Concurrency = concurrency;
    FailingOnceSink sink;
    WalkMediaServer(config_.API, {config_.Walk, config_.Metrics, config_.Filter}, config_.log, sink,
                    sink.context());
    const std::vector<std::string> errors = sink.Errors();
    // One error for the walk, not one for each thread that had to stop.
    ASSERT_EQ(errors.size(), 1u);
    // The count that follows depends on how far the other threads had got, so the beginning alone
    // is compared.
    EXPECT_THAT(errors[0], ::testing::StartsWith("the walk failed (std::bad_alloc) after "));
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0], ::testing::StartsWith("error walk failed {error=std::bad_alloc,"));
  }
}

// ---------------------------------------------------------------------------
// Extended statistics, filters and the series limit

// One object of each level; the statistics carry every extended field, in shapes that should
// each leave out their own series only.
std::map<std::string, std::string> ExtendedWorld() {
  // The host has every field in readable form, the application and the stream mostly unreadable
  // ones. The plain statistics are intact at each level, so their samples must appear whatever
  // happens to the fields beside them.
  return {
      {"/v1/vhosts", List({"v"})},
      {"/v1/stats/current/vhosts/v",
       R"({"statusCode":200,"response":{"totalConnections":6,"maxTotalConnections":9,)"
       R"("totalBytesIn":1,"totalBytesOut":2,)"
       R"("connections":{"webrtc":3,"llhls":2,"moq":1},)"
       R"("avgThroughputIn":8000,"avgThroughputOut":16000,"maxThroughputIn":10000,)"
       R"("maxThroughputOut":2e4,"lastThroughputIn":7999.5,"lastThroughputOut":0,)"
       R"("createdTime":"2023-03-15T19:46:13.728+09:00","lastRecvTime":"2023-03-15T10:46:14Z",)"
       R"("lastSentTime":"2023-03-15T10:46:15.000+00:00"}})"},
      {"/v1/vhosts/v/apps", List({"a"})},
      // Missing, null, text for a number, an object, a boolean; an unreadable time, a time
      // that is a number (which the record's rules refuse: the answer fails as before).
      {"/v1/stats/current/vhosts/v/apps/a",
       R"({"statusCode":200,"response":{"totalConnections":1,"maxTotalConnections":2,)"
       R"("totalBytesIn":3,"totalBytesOut":4,"connections":null,)"
       R"("avgThroughputIn":null,"avgThroughputOut":"12","maxThroughputOut":{"x":1},)"
       R"("lastThroughputIn":true,"lastThroughputOut":[1],)"
       R"("createdTime":"yesterday","lastSentTime":"2023-03-15T10:46:15+00:00"}})"},
      {"/v1/vhosts/v/apps/a:pushes", R"({"response":[]})"},
      {"/v1/vhosts/v/apps/a/streams", List({"s"})},
      // Connections of the wrong kinds one by one, a repeated protocol (the last counts),
      // a list where the object should be for the throughput.
      {"/v1/stats/current/vhosts/v/apps/a/streams/s",
       R"({"statusCode":200,"response":{"totalConnections":5,"maxTotalConnections":6,)"
       R"("totalBytesIn":7,"totalBytesOut":8,)"
       R"("connections":{"webrtc":"3","llhls":null,"ovt":{"a":1},"hlsv3":2,"srt":[1],"hlsv3":4,)"
       R"("file":1e999,"push":-1},"maxThroughputIn":1.5,"lastRecvTime":"2023-03-15T10:46:13+0000",)"
       R"("lastSentTime":""}})"},
  };
}

// Sample lines alone, without headers. The host's creation time of 19:46:13.728 at +09:00 is
// 10:46:13.728 UTC and keeps its fraction: 1.678877173728e+09. The stream's offset written as
// +0000 is read as well. Of its protocols two remain: hlsv3 with its last value 4, and push with
// -1; the one with 1e999 is dropped.
constexpr char kExtendedText[] =
    R"(mirt_app_bytes_in_total{app="a",vhost="v"} 3
mirt_app_bytes_out_total{app="a",vhost="v"} 4
mirt_app_client_max{app="a",vhost="v"} 2
mirt_app_client_total{app="a",vhost="v"} 1
mirt_app_last_sent_timestamp_seconds{app="a",vhost="v"} 1.678877175e+09
mirt_stream_bytes_in_total{app="a",stream="s",vhost="v"} 7
mirt_stream_bytes_out_total{app="a",stream="s",vhost="v"} 8
mirt_stream_client_max{app="a",stream="s",vhost="v"} 6
mirt_stream_client_total{app="a",stream="s",vhost="v"} 5
mirt_stream_connections{app="a",protocol="hlsv3",stream="s",vhost="v"} 4
mirt_stream_connections{app="a",protocol="push",stream="s",vhost="v"} -1
mirt_stream_last_recv_timestamp_seconds{app="a",stream="s",vhost="v"} 1.678877173e+09
mirt_stream_max_throughput_in_bits_per_second{app="a",stream="s",vhost="v"} 1.5
mirt_vhost_avg_throughput_in_bits_per_second{vhost="v"} 8000
mirt_vhost_avg_throughput_out_bits_per_second{vhost="v"} 16000
mirt_vhost_bytes_in_total{vhost="v"} 1
mirt_vhost_bytes_out_total{vhost="v"} 2
mirt_vhost_client_max{vhost="v"} 9
mirt_vhost_client_total{vhost="v"} 6
mirt_vhost_connections{protocol="llhls",vhost="v"} 2
mirt_vhost_connections{protocol="moq",vhost="v"} 1
mirt_vhost_connections{protocol="webrtc",vhost="v"} 3
mirt_vhost_created_timestamp_seconds{vhost="v"} 1.678877173728e+09
mirt_vhost_last_recv_timestamp_seconds{vhost="v"} 1.678877174e+09
mirt_vhost_last_sent_timestamp_seconds{vhost="v"} 1.678877175e+09
mirt_vhost_last_throughput_in_bits_per_second{vhost="v"} 7999.5
mirt_vhost_last_throughput_out_bits_per_second{vhost="v"} 0
mirt_vhost_max_throughput_in_bits_per_second{vhost="v"} 10000
mirt_vhost_max_throughput_out_bits_per_second{vhost="v"} 20000
)";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  // Puts back the newline that SampleLines cut off, so the result can be compared with one text
  // constant, and a mismatch is shown line by line.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(CollectorTest, ExtendedStatisticsLeaveOutOnlyTheFieldsTheyCannotRead) {
  FakeMediaServer server(ExtendedWorld());
  PointAt(server);
  config_.Metrics.Extended = true;
  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.error, "");
  EXPECT_EQ(Joined(SampleLines(scrape.text)), kExtendedText);
  // Fields that cannot be read are left out without an entry in the log.
  EXPECT_EQ(log_.text, "");

  // Off, the same answers make the sixteen families only.
  config_.Metrics.Extended = false;
  // Four plain samples for the one host, application and stream make 12; the push list of this
  // world is empty. The plain names end in _total or _max, which none of the extended names does.
  EXPECT_THAT(SampleLines(ScrapeOnce().text),
              ::testing::AllOf(
                  ::testing::SizeIs(12),
                  ::testing::Each(::testing::AnyOf(HasSubstr("_total{"), HasSubstr("_max{")))));
}

util::NameFilter Filter(const char* include, const char* exclude) {
  util::NameFilter filter;
  // Null leaves that side of the filter unset, which is not the same as an empty pattern. value()
  // throws when the pattern does not compile, so a mistake in a test shows at once.
  if (include != nullptr) filter.include = util::Pattern::Compile(include).value();
  if (exclude != nullptr) filter.exclude = util::Pattern::Compile(exclude).value();
  return filter;
}

TEST_F(CollectorTest, FilteredObjectsAndAllBelowThemAreNeverRequested) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  // Anchored: "v" does not admit "vv", and "a|c" not "abc".
  config_.Filter.VHosts = Filter(nullptr, "w");
  // Admits a and leaves out b; c belongs to host w, which the filter on hosts has already removed
  // together with all below it.
  config_.Filter.Apps = Filter("a|c", nullptr);
  // Excludes every stream. The list is still requested, since the names are known only from it,
  // but no statistics follow.
  config_.Filter.Streams = Filter(nullptr, ".*");
  const Scrape scrape = ScrapeOnce();
  EXPECT_EQ(scrape.error, "");
  EXPECT_THAT(server.Targets(),
              ElementsAre("/v1/vhosts", "/v1/stats/current/vhosts/v", "/v1/vhosts/v/apps",
                          "/v1/stats/current/vhosts/v/apps/a", "/v1/vhosts/v/apps/a:pushes",
                          "/v1/vhosts/v/apps/a/streams"));
  EXPECT_THAT(scrape.text, Not(HasSubstr("vhost=\"w\"")));
  EXPECT_THAT(scrape.text, Not(HasSubstr("mirt_stream_")));
  // The push belongs to stream s, which is filtered out, and is still reported: pushes follow the
  // filter on applications.
  EXPECT_THAT(scrape.text, HasSubstr("mirt_push_up{app=\"a\""));
}

TEST_F(CollectorTest, AWalkBeyondTheSeriesLimitFailsTheScrapeSayingWhichLevelGrew) {
  FakeMediaServer server(SmallWorld());
  PointAt(server);
  // SmallWorld hands over 32 series: 4 per host, application and stream, 8 of pushes.
  struct Case {
    std::int64_t limit;
    std::string level;  // empty: within the limit
  };
  // The level is that of the first series beyond the limit, in the order of the walk. Host v makes
  // series 1 to 4, application a 5 to 8, its pushes 9 to 12, its stream 13 to 16, and host w
  // follows in the same way. Limit 4 is passed by an application's series, 9 by a push's, 31 by
  // the last stream's. Exactly 32 is still within the limit.
  const Case cases[] = {{32, ""}, {4, "app"}, {9, "push"}, {31, "stream"}, {1, "vhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    log_.text.clear();
    config_.Metrics.MaxSeries = c.limit;
    const Scrape scrape = ScrapeOnce();
    if (c.level.empty()) {
      EXPECT_EQ(scrape.error, "");
      EXPECT_EQ(log_.text, "");
      continue;
    }
    EXPECT_THAT(scrape.error,
                HasSubstr("the walk stopped at metrics.max_series (" + std::to_string(c.limit) +
                          " series; more " + c.level + " series followed) after "));
    const std::vector<std::string> entries = Entries();
    // One warning for the walk, however many series would have followed.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0],
                ::testing::StartsWith("warn walk stopped at the series limit {grew=" + c.level +
                                      ",max_series=" + std::to_string(c.limit) + ","));
  }
  // A parallel walk stops as well.
  config_.Walk.Concurrency = 8;
  // In a parallel walk the threads decide which level passes the limit, so the expected text ends
  // before the level is named.
  config_.Metrics.MaxSeries = 10;
  EXPECT_THAT(ScrapeOnce().error, HasSubstr("the walk stopped at metrics.max_series (10 series"));
}

}  // namespace
}  // namespace mirt::prometheus
