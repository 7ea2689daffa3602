/*
 * Checks the HTTP side of metrics: the scrape handler, the probe server, the time budget of a
 * scrape, and the sharing of one gathering between scrapes that overlap. Small collectors feed a
 * registry, a handler answers a made-up request into a recording writer, and the test reads
 * status, headers and body from it. The concurrent tests use collectors that wait on atomic flags,
 * so the test decides when a gathering ends. Their order of steps matters: wait until a gathering
 * has begun or a scrape has joined it, then release it, then join the threads before reading their
 * answers.
 */
#include "platform/metrics/metrics_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "support/gzip.h"
#include "support/metrics_proto.h"
#include "support/recording_writer.h"
#include "support/wait.h"
#include "test_collector.h"

namespace mirt::metrics {
namespace {

using ::mirt::test_support::Eventually;
using ::mirt::test_support::Gunzip;
using ::mirt::test_support::RecordingWriter;
using test_support::FuncCollector;
using test_support::Send;

// A collector that sends one gauge once `release` is set, counting its gatherings. It polls
// its context meanwhile and returns early once abandoned.
struct HeldCollector {
  // Declared before the collector, which is given its address. The callback also holds a pointer
  // to this struct, so the struct must stay where it was made.
  const Desc desc{"held", "h", {}};
  std::atomic<int> gatherings{0};
  std::atomic<bool> release{false};
  std::atomic<bool> saw_abandoned{false};
  FuncCollector collector{{&desc}, [this](MetricSink& sink) {
                            // Counted on entry, so a test can wait for a gathering to have begun
                            // while it is still being held.
                            gatherings.fetch_add(1);
                            while (!release.load()) {
                              if (sink.context().Abandoned()) {
                                saw_abandoned = true;
                                return;
                              }
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                            Send(sink, NewConstMetric(desc, ValueType::kGauge, 1));
                          }};
};

// A GET for /metrics; tests vary just the headers, which decide format, compression and time
// limit.
http_server::Request MakeRequest(std::vector<http_server::Header> headers = {}) {
  http_server::Request request;
  request.method = "GET";
  request.path = request.target = "/metrics";
  request.headers = std::move(headers);
  return request;
}

// How the answer begins when nothing else is registered. One scrape is in flight because the
// scrape being answered counts itself.
constexpr const char* kInstrumentation =
    "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
    "promhttp_metric_handler_requests_in_flight 1\n"
    "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE promhttp_metric_handler_requests_total counter\n";

TEST(MetricsHandlerTest, FirstAndSecondScrape) {
  Registry registry;
  auto handler = NewMetricsHandler(registry);
  ASSERT_TRUE(handler.ok()) << handler.error().text();

  RecordingWriter first;
  (*handler)(MakeRequest(), first);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.headers.count("Content-Encoding"), 0u);
  // The three status codes are listed from the start with zeros. The scrape does not see itself
  // under 200, since it is counted after its answer is finished.
  EXPECT_EQ(first.body, std::string(kInstrumentation) +
                            "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                            "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                            "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");

  RecordingWriter second;
  (*handler)(MakeRequest(), second);
  // Now the first scrape shows, but still not the current one.
  EXPECT_EQ(second.body, std::string(kInstrumentation) +
                             "promhttp_metric_handler_requests_total{code=\"200\"} 1\n"
                             "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                             "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");

  // A second handler over the same registry shares the instrumentation.
  auto again = NewMetricsHandler(registry);
  ASSERT_TRUE(again.ok()) << again.error().text();
  RecordingWriter third;
  (*again)(MakeRequest(), third);
  EXPECT_NE(third.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"),
            std::string::npos);
}

TEST(MetricsHandlerTest, InstrumentationNamesTakenByOthersAreRefused) {
  Registry registry;
  // Same name as one of the handler's own counters but a different help text, so the two cannot
  // live in one registry and the handler is refused.
  const Desc taken("promhttp_metric_handler_requests_total", "something else", {});
  FuncCollector other({&taken});
  ASSERT_TRUE(registry.Register(other).ok());
  EXPECT_FALSE(NewMetricsHandler(registry).ok());
}

TEST(MetricsHandlerTest, GatheringErrorGivesStatus500Uncompressed) {
  const Desc d("d", "h", {"x"});
  // Two metrics with the same name and label values are a gathering error. The second is the one
  // named in the answer.
  FuncCollector duplicates({&d}, [&](MetricSink& sink) {
    Send(sink, NewConstMetric(d, ValueType::kGauge, 1, {"same"}));
    Send(sink, NewConstMetric(d, ValueType::kGauge, 2, {"same"}));
  });
  Registry registry;
  ASSERT_TRUE(registry.Register(duplicates).ok());
  auto handler = NewMetricsHandler(registry);
  ASSERT_TRUE(handler.ok());

  // The request accepts gzip, yet the error has to arrive as plain text with no encoding header.
  RecordingWriter w;
  (*handler)(MakeRequest({{"Accept-Encoding", "gzip"}}), w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(w.body,
            "An error has occurred while serving metrics:\n\n"
            R"(collected metric "d" { label:{name:"x" value:"same"} gauge:{value:2}} was )"
            "collected before with the same name and label values\n");

  // Counted under "500" once the answer is finished; nothing in flight.
  const GatherResult gathered = registry.Gather();
  std::map<std::string, double> values;
  for (const auto& f : test_support::ProtoFamilies(gathered)) {
    for (const auto& m : f.metric()) {
      // Keys look like "name/500" where there is a label and are the bare name otherwise.
      const std::string key = f.name() + (m.label_size() > 0 ? "/" + m.label(0).value() : "");
      values[key] = m.has_counter() ? m.counter().value() : m.gauge().value();
    }
  }
  EXPECT_EQ(values["promhttp_metric_handler_requests_total/500"], 1);
  EXPECT_EQ(values["promhttp_metric_handler_requests_total/200"], 0);
  EXPECT_EQ(values["promhttp_metric_handler_requests_in_flight"], 0);
}

TEST(MetricsHandlerTest, NegotiatedFormatAndGzip) {
  const Desc d("d", "h", {});
  FuncCollector one({&d},
                    [&](MetricSink& sink) { Send(sink, NewConstMetric(d, ValueType::kGauge, 1)); });
  Registry registry;
  ASSERT_TRUE(registry.Register(one).ok());
  auto handler = NewMetricsHandler(registry);
  ASSERT_TRUE(handler.ok());

  // The round's number is also the count of earlier successes, so round 2 must show 2 under code
  // 200. The header name is in lower case and gzip stands among other codings, and both must be
  // understood.
  for (int i = 0; i < 3; ++i) {  // compressors come back from the pool
    RecordingWriter w;
    (*handler)(MakeRequest({{"accept-encoding", "deflate, gzip;q=1.0, br"}}), w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers["Content-Encoding"], "gzip");
    const std::string text = Gunzip(w.body);
    EXPECT_EQ(text.rfind("# HELP d h\n# TYPE d gauge\nd 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("requests_total{code=\"200\"} " + std::to_string(i) + "\n"),
              std::string::npos);
  }

  // Each format's Content-Type, as scrapers compare it.
  const std::string proto_range =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";
  // The answer has a blank after each semicolon where the request has none, so the type is not
  // simply the request's text sent back.
  const std::string proto_type =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  const std::pair<std::string, std::string> types[] = {
      {"text/plain", "text/plain; version=0.0.4; charset=utf-8"},
      {proto_range + "text", proto_type + "text"},
      {proto_range + "compact-text", proto_type + "compact-text"},
      {proto_range + "delimited", proto_type + "delimited"},
  };
  for (const auto& [accept, type] : types) {
    RecordingWriter w;
    (*handler)(MakeRequest({{"Accept", accept}}), w);
    EXPECT_EQ(w.headers["Content-Type"], type) << accept;
  }

  RecordingWriter proto;
  (*handler)(MakeRequest({{"Accept", proto_range + "delimited"}}), proto);
  ASSERT_FALSE(proto.body.empty());
  // A delimited answer puts the length before each message. Here that is a single byte, so the
  // message starts at index 1.
  const auto size = static_cast<unsigned char>(proto.body[0]);  // below 128: one byte
  io::prometheus::client::MetricFamily first;
  ASSERT_TRUE(first.ParseFromString(proto.body.substr(1, size)));
  EXPECT_EQ(first.name(), "d");
}

TEST(MetricsHandlerTest, StopsAtTheFirstFailedWrite) {
  const Desc a("a", "h", {}), b("b", "h", {});
  FuncCollector two({&a, &b}, [&](MetricSink& sink) {
    Send(sink, NewConstMetric(a, ValueType::kGauge, 1));
    Send(sink, NewConstMetric(b, ValueType::kGauge, 2));
  });
  Registry registry;
  ASSERT_TRUE(registry.Register(two).ok());
  auto handler = NewMetricsHandler(registry);
  ASSERT_TRUE(handler.ok());
  RecordingWriter w;
  // The second write fails. One family is one write, so the body holds the whole of "a" and
  // nothing of "b".
  w.writes_allowed = 1;
  (*handler)(MakeRequest(), w);
  EXPECT_EQ(w.body, "# HELP a h\n# TYPE a gauge\na 1\n");
}

}  // namespace
}  // namespace mirt::metrics

namespace mirt::metrics {
namespace {

using ::mirt::test_support::Eventually;
using ::mirt::test_support::RecordingWriter;

// The names of the families in a delimited protobuf answer, in their order.
std::vector<std::string> DelimitedNames(const std::string& body) {
  // Walks the body message by message: read a length, parse that many bytes, step over them.
  // Expects a complete body, as the length bytes are read without a check for the end.
  std::vector<std::string> names;
  for (std::size_t at = 0; at < body.size();) {
    std::uint64_t size = 0;
    int shift = 0;
    // The length is a varint with seven bits per byte, lowest group first, and a set high bit
    // means that more follows. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
    while (static_cast<unsigned char>(body[at]) & 0x80) {
      size |= std::uint64_t(body[at++] & 0x7f) << shift;
      shift += 7;
    }
    size |= std::uint64_t(body[at++]) << shift;
    io::prometheus::client::MetricFamily family;
    // Gives up with one telling name, so that the comparison in the test fails visibly.
    if (!family.ParseFromString(body.substr(at, size))) return {"unparsable"};
    names.push_back(family.name());
    at += size;
  }
  return names;
}

TEST(ProbeServerTest, TheWalksFamiliesThenTheProbesGaugesOrTheGaugesAloneOnFailure) {
  const Desc d("d", "h", {});
  // Read by the collector through a reference, so setting it later changes what the next gathering
  // does.
  bool fail = false;
  FuncCollector walk({&d}, [&](MetricSink& sink) {
    Send(sink, NewConstMetric(d, ValueType::kGauge, 1));
    if (fail) Send(sink, NewConstMetric(d, ValueType::kGauge, 2));  // a gathering error
  });
  Registry registry;
  ASSERT_TRUE(registry.Register(walk).ok());
  SharedGatherer gatherer(registry);
  const ProbeServer server("p_");
  // Stops just before the value, because the duration differs from run to run.
  const std::string gauges =
      "# HELP p_probe_duration_seconds How long the probe's walk of the target took, in "
      "seconds.\n# TYPE p_probe_duration_seconds gauge\np_probe_duration_seconds ";

  RecordingWriter text;
  EXPECT_EQ(server.Serve(MakeRequest({{"Accept-Encoding", "gzip"}}), text, gatherer, {}), 200);
  const std::string body = Gunzip(text.body);
  // Looks for the text at position 0, so the walk's family must come first with the probe's gauges
  // directly after it.
  EXPECT_EQ(body.rfind("# HELP d h\n# TYPE d gauge\nd 1\n" + gauges, 0), 0u) << body;
  EXPECT_NE(body.find("\np_probe_success 1\n"), std::string::npos) << body;

  RecordingWriter proto;
  server.Serve(MakeRequest({{"Accept",
                             "application/vnd.google.protobuf;"
                             "proto=io.prometheus.client.MetricFamily;encoding=delimited"}}),
               proto, gatherer, {});
  // The protobuf answer must hold the same families in the same order, and nothing else.
  EXPECT_EQ(DelimitedNames(proto.body),
            (std::vector<std::string>{"d", "p_probe_duration_seconds", "p_probe_success"}));

  fail = true;
  RecordingWriter failed;
  // A failed walk is still a successful answer: status 200, with the failure told by the success
  // gauge being 0.
  EXPECT_EQ(server.Serve(MakeRequest(), failed, gatherer, {}), 200);
  // The gauges now stand at the very start, so nothing of the half-gathered family was sent ahead
  // of them.
  EXPECT_EQ(failed.body.rfind(gauges, 0), 0u) << failed.body;
  EXPECT_NE(failed.body.find("\np_probe_success 0\n"), std::string::npos) << failed.body;
}

TEST(ScrapeBudgetTest, FromTheScrapersLimitAndTheSetting) {
  using std::chrono::milliseconds;
  // The header is the scraper's limit in seconds and the cap is the configured one. A missing
  // result means no limit, which is not the same as a limit of zero.
  struct Case {
    std::string_view header;
    std::optional<milliseconds> cap;
    std::optional<milliseconds> want;
  };
  // The header gives the smaller of 90 % and half a second less: 10 s gives 9.0 against 9.5, so 9
  // s, and 2 s gives 1.8 against 1.5, so 1.5 s. The cap then applies if it is smaller still. In
  // the last case half a microsecond rounds down to 0 ms, a deadline that has passed on arrival.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},  // neither: no limit, as always
      {"", milliseconds(8000), milliseconds(8000)},
      {"10", std::nullopt, milliseconds(9000)},  // 90 %
      {"2", std::nullopt, milliseconds(1500)},   // at least half a second less
      {"0.5", std::nullopt, milliseconds(250)},  // too short for that: half
      {"10", milliseconds(4000), milliseconds(4000)},
      {"10", milliseconds(60000), milliseconds(9000)},
      {"soon", milliseconds(3000), milliseconds(3000)},  // not a number: as absent
      {"-1", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      // Huge limits are no limit from the header: never a deadline that overflows into the
      // past, failing the scrape at once.
      {"1e15", std::nullopt, std::nullopt},
      {"1e16", milliseconds(8000), milliseconds(8000)},
      {"inf", std::nullopt, std::nullopt},
      {"1e9", std::nullopt, std::nullopt},
      {"9e8", std::nullopt, milliseconds(810'000'000'000)},
      {"0.000001", std::nullopt, milliseconds(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrapeBudget(c.header, c.cap), c.want) << c.header;
  }
}

// A collector that stops at once when its deadline has passed, as the walk does, failing the
// gathering once `fail` is set; otherwise it sends one gauge.
struct DeadlineCollector {
  // Comes before the collector, which takes its address when it is built.
  const Desc desc{"walked", "w", {}};
  std::atomic<int> gatherings{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> fail{false};
  FuncCollector collector{{&desc}, [this](MetricSink& sink) {
                            gatherings.fetch_add(1);
                            // Empty when the gathering has no limit, in which case the gauge is
                            // sent at once.
                            const auto deadline = sink.context().Deadline();
                            if (deadline && *deadline <= std::chrono::steady_clock::now()) {
                              stopped.fetch_add(1);
                              // Holds the gathering that is cut short open until the test sets the
                              // flag, which gives a second scrape time to join it.
                              EXPECT_TRUE(Eventually([this] { return fail.load(); }));
                              // An invalid metric carries the error into the result and so turns
                              // the whole gathering into a failure.
                              sink.Send(NewInvalidMetric(desc, util::Error("stopped short")));
                              return;
                            }
                            Send(sink, NewConstMetric(desc, ValueType::kGauge, 1));
                          }};
};

TEST(SharedGatheringDeadlineTest, ConcurrentWaiterIsNotGivenAGatheringCutShortByAnotherDeadline) {
  DeadlineCollector walked;
  Registry registry;
  ASSERT_TRUE(registry.Register(walked.collector).ok());
  auto handler = NewMetricsHandler(registry);
  ASSERT_TRUE(handler.ok());
  // The patient scraper has no limit, or Prometheus' default one.
  for (const std::vector<http_server::Header>& patient_headers :
       {std::vector<http_server::Header>{},
        std::vector<http_server::Header>{{"X-Prometheus-Scrape-Timeout-Seconds", "10"}}}) {
    SCOPED_TRACE(patient_headers.size());
    // The collector serves both rounds of the loop, so the counts are compared with where this
    // round began.
    const int gatherings = walked.gatherings.load();
    // Has to be reset before the first scrape starts, or the second round's gathering would end
    // before anyone could join it.
    walked.fail = false;
    // A scraper allowing a microsecond starts a gathering that stops at once ...
    RecordingWriter hurried, patient;
    std::thread first([&] {
      (*handler)(MakeRequest({{"X-Prometheus-Scrape-Timeout-Seconds", "0.000001"}}), hurried);
    });
    // Makes sure that the hurried scrape is the one that started the gathering; the patient one
    // must find it running.
    EXPECT_TRUE(Eventually([&] { return walked.gatherings.load() == gatherings + 1; }));
    // ... and a scraper with all the time it needs joins it before it ends.
    std::thread second([&] { (*handler)(MakeRequest(patient_headers), patient); });
    // The count rises while the scrape waits, which tells the test that it has joined. Setting the
    // flag earlier could let the first gathering end before that.
    EXPECT_TRUE(Eventually([&] { return patient.asked.load() > 0; }));
    walked.fail = true;
    first.join();
    second.join();
    // The hurried scrape gets the failure its own limit caused, while the patient one gets a fresh
    // gathering.
    EXPECT_EQ(hurried.status, 500);
    EXPECT_EQ(patient.status, 200) << patient.body;
    EXPECT_NE(patient.body.find("\nwalked 1\n"), std::string::npos) << patient.body;
    // The one cut short, and one for the patient scraper.
    EXPECT_EQ(walked.gatherings.load(), gatherings + 2);
  }
}

TEST(SharedGatheringDeadlineTest, HugeLimitsAreNoLimit) {
  DeadlineCollector walked;
  Registry registry;
  ASSERT_TRUE(registry.Register(walked.collector).ok());
  // The longest duration the type can hold: added to the current time as it stands, it would
  // overflow.
  auto handler = NewMetricsHandler(registry, {.timeout = std::chrono::milliseconds::max()});
  ASSERT_TRUE(handler.ok());
  for (const char* seconds : {"1e15", "1e16", "9e8", "inf"}) {
    RecordingWriter writer;
    (*handler)(MakeRequest({{"X-Prometheus-Scrape-Timeout-Seconds", seconds}}), writer);
    EXPECT_EQ(writer.status, 200) << seconds << ": " << writer.body;
  }
  // No gathering saw a deadline in the past, which is how an overflow would have shown itself. 9e8
  // seconds is kept as a limit, but one decades away.
  EXPECT_EQ(walked.stopped.load(), 0);
}

// A gathering's result lives as long as the scrapes that answer with it, not until the next
// gathering, which for a probed target may come minutes later; a collector is gathered
// without a registry as one holding it alone would.
TEST(SharedGathererTest, AResultGoesWithTheLastScrapeThatHoldsIt) {
  const Desc desc{"kept", "k", {}};
  FuncCollector collector{{&desc}, [&desc](MetricSink& sink) {
                            Send(sink, NewConstMetric(desc, ValueType::kGauge, 1));
                          }};
  SharedGatherer gatherer(collector);
  // A waiter with no deadline and a client that never leaves, so the wait can end just with a
  // result.
  const SharedGatherer::Waiter waiter{.deadline = {}, .gone = [] { return false; }};
  // Watches the result without keeping it alive.
  std::weak_ptr<const GatherResult> seen;
  {
    // Lives in this inner block, so the test's own hold on the result ends with the brace.
    SharedGatherer::Outcome outcome = gatherer.Wait(waiter);
    const auto* result = std::get_if<std::shared_ptr<const GatherResult>>(&outcome);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(test_support::ToText(**result), "# HELP kept k\n# TYPE kept gauge\nkept 1\n");
    seen = *result;
  }
  // Polled and not checked at once, as the gatherer may let go of its share a moment later.
  EXPECT_TRUE(Eventually([&] { return seen.expired(); }));
}

// A handler over a registry that holds only a HeldCollector.
class SharedGatheringTest : public ::testing::Test {
 protected:
  // The collector is registered before the handler is made. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(registry.Register(held.collector).ok());
    auto made = NewMetricsHandler(registry);
    ASSERT_TRUE(made.ok());
    handler = std::move(*made);
  }

  // Declared first and so destroyed last: the registry refers to this collector, and the handler
  // to the registry.
  HeldCollector held;
  Registry registry;
  http_server::Handler handler;
};

TEST_F(SharedGatheringTest, ConcurrentScrapesShareOneGathering) {
  constexpr int kScrapes = 4;
  // Sized before the threads start, since each thread keeps a reference to its element and the
  // vector must not move them.
  std::vector<RecordingWriter> writers(kScrapes);
  std::vector<std::thread> scrapes;
  for (int i = 0; i < kScrapes; ++i) {
    // Different formats from one gathering.
    std::vector<http_server::Header> headers;
    if (i % 2 == 1) headers.push_back({"Accept-Encoding", "gzip"});
    // The index and the headers are copied because both end with this turn of the loop, before the
    // thread may have used them.
    scrapes.emplace_back([&, i, headers] { handler(MakeRequest(headers), writers[i]); });
  }
  // Waits until every scrape has been seen waiting. Releasing sooner could end the gathering
  // before a late scrape joined, and that one would start a second.
  EXPECT_TRUE(Eventually([&] {
    for (const RecordingWriter& w : writers) {
      if (w.asked.load() == 0) return false;
    }
    return true;
  }));
  held.release = true;
  for (std::thread& t : scrapes) t.join();

  EXPECT_EQ(held.gatherings.load(), 1);
  // Odd scrapes asked for gzip, so their bodies are unpacked before the comparison.
  for (int i = 0; i < kScrapes; ++i) {
    EXPECT_EQ(writers[i].status, 200);
    const std::string body = i % 2 == 1 ? Gunzip(writers[i].body) : writers[i].body;
    EXPECT_NE(body.find("held 1\n"), std::string::npos) << body;
  }

  // A scrape after the gathering has ended gathers again.
  RecordingWriter later;
  handler(MakeRequest(), later);
  EXPECT_EQ(later.status, 200);
  // The collector stays released, so this gathering ends at once. The count shows that a finished
  // result is not handed out again.
  EXPECT_EQ(held.gatherings.load(), 2);
}

TEST_F(SharedGatheringTest, ConcurrentScrapeWhoseDeadlinePassesAnswersAlone) {
  RecordingWriter patient;
  // Starts the gathering and, having no limit, keeps it wanted for the rest of the test.
  std::thread waits([&] { handler(MakeRequest(), patient); });
  EXPECT_TRUE(Eventually([&] { return patient.asked.load() > 0; }));
  // 0.2 s from the scraper: a deadline 0.1 s after its arrival.
  RecordingWriter hurried;
  // Runs on the test's own thread and must return although the collector is still held. Half of
  // 0.2 s is 0.1 s, the figure named in the answer.
  handler(MakeRequest({{"X-Prometheus-Scrape-Timeout-Seconds", "0.2"}}), hurried);
  EXPECT_EQ(hurried.status, 500);
  EXPECT_EQ(hurried.body,
            "An error has occurred while serving metrics:\n\nscrape timeout: the gathering did "
            "not end within 0.1s (shared with 1 other scrape(s), which may wait longer)\n");

  held.release = true;
  waits.join();
  EXPECT_EQ(patient.status, 200);
  EXPECT_EQ(held.gatherings.load(), 1);
  // One scrape giving up must not cancel a gathering that another still waits for.
  EXPECT_FALSE(held.saw_abandoned.load());
}

// The scrape that starts a gathering runs it: when one that joined allows longer, the
// gathering goes on past the starter's own deadline, and the starter answers with it.
TEST_F(SharedGatheringTest, TheScrapeThatGathersAnswersWithTheGatheringAJoinerProlonged) {
  RecordingWriter hurried, patient;
  // 0.2 s from the scraper: a deadline 0.1 s after its arrival.
  std::thread starts([&] {
    handler(MakeRequest({{"X-Prometheus-Scrape-Timeout-Seconds", "0.2"}}), hurried);
  });
  // The hurried scrape has to be the one that gathers, so the patient one is not sent until the
  // collector is running.
  EXPECT_TRUE(Eventually([&] { return held.gatherings.load() == 1; }));
  std::thread joins([&] { handler(MakeRequest(), patient); });
  EXPECT_TRUE(Eventually([&] { return patient.asked.load() > 0; }));
  // Twice the starter's 0.1 s, so its own deadline has surely passed when the collector is
  // released.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  held.release = true;
  starts.join();
  joins.join();
  // Although it is late by its own limit, the starter answers with the result, and no second
  // gathering was needed.
  EXPECT_EQ(hurried.status, 200) << hurried.body;
  EXPECT_EQ(patient.status, 200) << patient.body;
  EXPECT_EQ(held.gatherings.load(), 1);
}

TEST_F(SharedGatheringTest, ConcurrentGatheringIsAbandonedWhenItsScrapersLeave) {
  RecordingWriter leaves;
  std::thread scrape([&] { handler(MakeRequest(), leaves); });
  EXPECT_TRUE(Eventually([&] { return leaves.asked.load() > 0; }));
  // Plays a client that hangs up. The collector is still held, so the scrape can end just by
  // noticing this.
  leaves.gone = true;
  scrape.join();
  EXPECT_EQ(leaves.status, 500);
  // With nobody left waiting, the collector must learn through its context that it can stop.
  EXPECT_TRUE(Eventually([&] { return held.saw_abandoned.load(); }));

  // The next scrape is not given the abandoned gathering.
  held.release = true;
  RecordingWriter next;
  handler(MakeRequest(), next);
  EXPECT_EQ(next.status, 200);
  // The abandoned gathering and a new one. Sharing the first would have left the count at 1.
  EXPECT_EQ(held.gatherings.load(), 2);
}

}  // namespace
}  // namespace mirt::metrics
