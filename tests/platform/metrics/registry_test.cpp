/*
 * Exercises a metrics registry from both ends: which collectors it accepts, and what one gathering
 * makes of the metrics they send. Most tests build descriptors, wrap them with a sending function
 * in a FuncCollector, register it and call Gather. The result is then checked as error texts, as
 * protobuf families or as exposition text. A collector registered by reference stays owned by the
 * test, while RegisterOrExisting and the owning form of MustRegister take a unique_ptr. Later
 * tests add throwing, waiting and concurrent use.
 */
#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "support/metrics_proto.h"
#include "test_collector.h"

namespace mirt::metrics {
namespace {

using test_support::FuncCollector;
using test_support::ProtoFamilies;
using test_support::Send;
using test_support::ToText;

// Registers one collector for "m" and then offers others that clash with it in different ways,
// comparing the whole error text each time. The registry is shared by all steps, so each one also
// relies on the earlier refusals having changed nothing.
TEST(RegisterTest, Refusals) {
  const Desc m("m", "help", {"a"});
  // Equal in content to m but a separate object, so a match has to come from the content and not
  // from the address.
  const Desc m_copy("m", "help", {"a"});
  const Desc m_other_help("m", "other", {"a"});
  const Desc m_other_labels("m", "help", {"b"});
  const Desc m_const("m", "help", {"a"}, {{"k", "v"}});
  const Desc n("n", "help", {});
  const Desc invalid("bad name", "help", {});

  Registry registry;
  FuncCollector first({&m});
  ASSERT_TRUE(registry.Register(first).ok());

  struct Case {
    std::vector<const Desc*> descs;
    std::string error;
  };
  // The text depends on the whole set of descriptors. m_copy alone equals the set of `first`, so
  // the collector counts as a duplicate; together with n the set is new, and the error names the
  // descriptor that is already there. m_const differs in its constant labels, yet a shared name
  // still demands the same label names and help.
  const std::vector<Case> cases = {
      {{&n, &invalid},
       R"(descriptor Desc{fqName: "bad name", help: "help", constLabels: {}, variableLabels: {}} )"
       R"(is invalid: "bad name" is not a valid metric name)"},
      {{&m_copy}, "duplicate metrics collector registration attempted"},
      {{&m_copy, &n},
       R"(descriptor Desc{fqName: "m", help: "help", constLabels: {}, variableLabels: {a}} )"
       "already exists with the same fully-qualified name and const label values"},
      {{&m_other_help},
       "a previously registered descriptor with the same fully-qualified name as "
       R"(Desc{fqName: "m", help: "other", constLabels: {}, variableLabels: {a}} )"
       "has different label names or a different help string"},
      {{&m_other_labels},
       "a previously registered descriptor with the same fully-qualified name as "
       R"(Desc{fqName: "m", help: "help", constLabels: {}, variableLabels: {b}} )"
       "has different label names or a different help string"},
      {{&m_const},
       "a previously registered descriptor with the same fully-qualified name as "
       R"(Desc{fqName: "m", help: "help", constLabels: {k="v"}, variableLabels: {a}} )"
       "has different label names or a different help string"},
  };
  for (const Case& c : cases) {
    FuncCollector collector(c.descs);
    const util::Status s = registry.Register(collector);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().text(), c.error);
  }
  // The same object offered twice gets the same answer as an equal copy.
  EXPECT_EQ(registry.Register(first).error().text(),
            "duplicate metrics collector registration attempted");
  // MustRegister turns the refusal into an exception where Register returns a status.
  EXPECT_THROW(registry.MustRegister(first), RegistrationError);

  // Refused collectors left nothing behind: "n" is still free.
  FuncCollector with_n({&n});
  // "n" was part of two refused sets above, once beside an invalid descriptor and once beside a
  // known one. Had either been entered in part, this registration would fail.
  EXPECT_TRUE(registry.Register(with_n).ok());

  // Inconsistency inside one collector.
  const Desc p("p", "help", {}), p_other("p", "other", {});
  // Neither "p" is registered yet, so the clash can only be found by comparing the descriptors of
  // this one collector with each other.
  FuncCollector inconsistent({&p, &p_other});
  EXPECT_EQ(registry.Register(inconsistent).error().text(),
            "descriptors reported by collector have inconsistent label names or help strings for "
            "the same fully-qualified name, offending descriptor: "
            R"(Desc{fqName: "p", help: "other", constLabels: {}, variableLabels: {}})");
}

TEST(RegisterTest, EarlyRefusalStillLetsDescribeFinish) {
  // Placed first in the list, so that the verdict is settled while a hundred valid descriptors are
  // still to come. The test passes only if Register comes back with a refusal instead of hanging
  // on the rest.
  const Desc invalid("bad name", "help", {});
  std::vector<Desc> many;
  for (int i = 0; i < 100; ++i)
    many.emplace_back("d" + std::to_string(i), "h", std::vector<std::string>{});
  std::vector<const Desc*> descs = {&invalid};
  // Pointers are taken only once the vector is full, because growing it would move the elements
  // and leave earlier pointers dangling.
  for (const Desc& d : many) descs.push_back(&d);
  Registry registry;
  FuncCollector collector(descs);
  EXPECT_FALSE(registry.Register(collector).ok());
}

TEST(RegisterTest, RegisterOrExistingReusesTheRegisteredCollector) {
  // Declared before the registry, so it outlives the collectors the registry owns, which hold a
  // pointer to it.
  const Desc m("m", "help", {});
  Registry registry;
  auto first = registry.RegisterOrExisting(std::make_unique<FuncCollector>(std::vector{&m}));
  ASSERT_TRUE(first.ok());
  auto second = registry.RegisterOrExisting(std::make_unique<FuncCollector>(std::vector{&m}));
  ASSERT_TRUE(second.ok());
  // The second collector describes the same set, so the caller gets a pointer to the first one and
  // can go on using it.
  EXPECT_EQ(*first, *second);
  // Only an equal set of descriptors is answered with the existing collector; the same name with
  // other help remains an error.
  const Desc m_other("m", "other", {});
  auto refused =
      registry.RegisterOrExisting(std::make_unique<FuncCollector>(std::vector{&m_other}));
  EXPECT_FALSE(refused.ok());
}

TEST(GatherTest, DuplicateSeriesIsDroppedWithItsError) {
  const Desc up("mirt_push_up", "state of push", {"vhost", "app", "stream", "id", "state"});
  Registry registry;
  // The third metric repeats all label values of the first, while the second differs in id and so
  // is a series of its own.
  FuncCollector collector({&up}, [&](MetricSink& sink) {
    Send(sink, NewConstMetric(up, ValueType::kGauge, 1, {"v", "a", "s", "1", "active"}));
    Send(sink, NewConstMetric(up, ValueType::kGauge, 1, {"v", "a", "s", "2", "active"}));
    Send(sink, NewConstMetric(up, ValueType::kGauge, 1, {"v", "a", "s", "1", "active"}));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  const GatherResult gathered = registry.Gather();
  ASSERT_TRUE(gathered.error());
  // Labels appear sorted by name, app before id before state, and not in the order in which the
  // descriptor declares them.
  EXPECT_EQ(gathered.error()->text(),
            R"(collected metric "mirt_push_up" { label:{name:"app" value:"a"} )"
            R"(label:{name:"id" value:"1"} label:{name:"state" value:"active"} )"
            R"(label:{name:"stream" value:"s"} label:{name:"vhost" value:"v"} )"
            R"(gauge:{value:1}} was collected before with the same name and label values)");
  const std::vector<pb::MetricFamily> families = ProtoFamilies(gathered);
  ASSERT_EQ(families.size(), 1u);
  // The first of the two equal series stays, so ids 1 and 2 remain.
  EXPECT_EQ(families[0].metric_size(), 2);
}

// Error texts show a summary's quantiles and a histogram's buckets, whether
// the check that failed saw the metric (type) or the gathered series
// (duplicate).
TEST(GatherTest, ErrorTextsShowQuantilesAndBuckets) {
  const Desc s("s", "h", {"x"});
  const Desc h("h", "h", {});
  const Desc g("g", "h", {"k"});
  // Same name, help and label as g, so the metric type is the only thing left to object to.
  const Desc g_as_histogram("g", "h", {"k"});
  Registry registry;
  FuncCollector collector({}, [&](MetricSink& sink) {
    // Quantiles are given in descending order and with a negative zero; the expected text has them
    // ascending, with the zero shown as plain 0 and NAN as nan.
    Send(sink, NewConstSummary(s, 3, 1.5, {{0.99, NAN}, {0.5, -0.0}}, {"y"}));
    Send(sink, NewConstSummary(s, 3, 1.5, {{0.99, NAN}, {0.5, -0.0}}, {"y"}));
    // The count is the largest 64-bit unsigned value and must appear digit by digit, which a
    // detour through double would spoil. The infinite bucket is given first but expected last.
    Send(sink, NewConstHistogram(h, 18446744073709551615u, 1e-05, {{INFINITY, 2}, {0.25, 1}}));
    Send(sink, NewConstHistogram(h, 18446744073709551615u, 1e-05, {{INFINITY, 2}, {0.25, 1}}));
    Send(sink, NewConstMetric(g, ValueType::kGauge, 1, {"a"}));
    // The gauge sent just before has fixed the type of family "g", so this histogram is the one
    // refused, although its label value is new.
    Send(sink, NewConstHistogram(g_as_histogram, 0, -INFINITY, {}, {"b"}));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  // The two kinds of check word the metric differently: a duplicate has its name in quotes and its
  // content in braces, a type mismatch has neither.
  EXPECT_EQ(registry.Gather().error()->text(),
            "3 error(s) occurred:\n"
            R"(* collected metric "s" { label:{name:"x" value:"y"} summary:{sample_count:3 )"
            R"(sample_sum:1.5 quantile:{quantile:0.5 value:0} quantile:{quantile:0.99 )"
            R"(value:nan}}} was collected before with the same name and label values)"
            "\n"
            R"(* collected metric "h" { histogram:{sample_count:18446744073709551615 )"
            R"(sample_sum:1e-05 bucket:{cumulative_count:1 upper_bound:0.25} )"
            R"(bucket:{cumulative_count:2 upper_bound:inf}}} was collected before with the same )"
            "name and label values\n"
            R"(* collected metric g label:{name:"k" value:"b"} histogram:{sample_count:0 )"
            R"(sample_sum:-inf} should be a Gauge)");
}

// Sends one metric for each check, in a known order, with valid ones in between. The numbers
// beside the sends are the positions of the errors in the expected text; sends without a number
// must pass, including the last, which shows that earlier failures of family "a" do not block it.
TEST(GatherTest, ChecksRecordErrorsInOrderOfArrival) {
  const Desc a("a", "help a", {"x"});
  const Desc a_other_help("a", "other help", {"x"});
  const Desc invalid("bad name", "h", {});
  const Desc summary("s", "a summary", {});
  const Desc s_count("s_count", "collides", {});
  const Desc h_sum("h_sum", "collided", {});
  const Desc histogram("h", "a histogram", {});
  const Desc quantile("q", "summary with quantile", {"quantile"});
  Registry registry;
  FuncCollector collector({}, [&](MetricSink& sink) {
    Send(sink, NewConstMetric(a, ValueType::kCounter, 1, {"1"}));
    Send(sink, NewConstMetric(a, ValueType::kCounter, 2, {"1"}));             // 1: duplicate
    // The label value is new, so this fails for its help text alone: the first "a" to arrive sets
    // the help for the family.
    Send(sink, NewConstMetric(a_other_help, ValueType::kCounter, 3, {"2"}));  // 2
    Send(sink, NewConstMetric(a, ValueType::kGauge, 4, {"3"}));               // 3
    // The name error of the descriptor takes precedence, and the error carried by the metric does
    // not show up in the text.
    sink.Send(NewInvalidMetric(invalid, util::Error("ignored")));             // 4
    // Here the descriptor is valid, so the carried error is reported, with the descriptor in front
    // of it.
    sink.Send(NewInvalidMetric(a, util::Error("unable to fetch vhosts")));    // 5
    Send(sink, NewConstSummary(summary, 1, 1, {}));
    // A summary named "s" writes a line s_count of its own in the text format, which a metric of
    // that name would repeat.
    Send(sink, NewConstMetric(s_count, ValueType::kGauge, 1));  // 6
    Send(sink, NewConstMetric(h_sum, ValueType::kGauge, 1));
    // The same clash the other way round: h_sum is already there when the histogram that would
    // write a line of that name arrives.
    Send(sink, NewConstHistogram(histogram, 1, 1, {}));        // 7
    // Summaries use the label "quantile" for their own lines, so a descriptor may not bring one.
    Send(sink, NewConstSummary(quantile, 1, 1, {}, {"0.5"}));  // 8
    Send(sink, NewConstMetric(a, ValueType::kCounter, 5, {"4"}));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  const GatherResult gathered = registry.Gather();
  ASSERT_TRUE(gathered.error());
  EXPECT_EQ(
      gathered.error()->text(),
      "8 error(s) occurred:\n"
      R"(* collected metric "a" { label:{name:"x" value:"1"} counter:{value:2}} was )"
      "collected before with the same name and label values\n"
      R"(* collected metric a label:{name:"x" value:"2"} counter:{value:3} has help )"
      R"("other help" but should have "help a")"
      "\n"
      R"(* collected metric a label:{name:"x" value:"3"} gauge:{value:4} should be a Counter)"
      "\n"
      R"(* "bad name" is not a valid metric name)"
      "\n"
      R"(* error collecting metric Desc{fqName: "a", help: "help a", constLabels: {}, )"
      "variableLabels: {x}}: unable to fetch vhosts\n"
      R"(* collected metric named "s_count" collides with previously collected summary )"
      R"(named "s")"
      "\n"
      R"(* collected histogram or summary named "h" collides with previously collected )"
      R"(metric named "h_sum")"
      "\n"
      R"(* collected metric "q" { label:{name:"quantile" value:"0.5"} summary:{sample_count:1 )"
      R"(sample_sum:1}} must not have an explicit "quantile" label)");
  // What passed stays; the family whose only metric failed is left out.
  EXPECT_EQ(ToText(gathered),
            "# HELP a help a\n# TYPE a counter\na{x=\"1\"} 1\na{x=\"4\"} 5\n"
            "# HELP h_sum collided\n# TYPE h_sum gauge\nh_sum 1\n"
            "# HELP s a summary\n# TYPE s summary\ns_sum 1\ns_count 1\n");
}

TEST(GatherTest, KeepsTheFirstTenErrorsAndCountsTheRest) {
  const Desc d("d", "h", {"x"});
  Registry registry;
  // Duplicates are found after sorting, the failed metrics on arrival: the texts kept are
  // still the first ten in order of arrival.
  FuncCollector collector({&d}, [&](MetricSink& sink) {
    // Sends 60 metrics. The 30 gauges share two label values, so the first two pass and 28 are
    // duplicates; with the 30 failed metrics that makes 58 errors, of which 10 are kept and 48
    // counted.
    for (int i = 0; i < 30; ++i) {
      Send(sink, NewConstMetric(d, ValueType::kGauge, i, {i % 2 == 0 ? "same" : "other"}));
      sink.Send(NewInvalidMetric(d, util::Error("failure " + std::to_string(i))));
    }
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  const GatherResult gathered = registry.Gather();
  EXPECT_EQ(gathered.errors().size(), kErrorsKept);
  EXPECT_EQ(gathered.errors_dropped(), 48u);
  const std::string text = gathered.error()->text();
  // The first line counts all errors, including those whose text was dropped.
  EXPECT_EQ(text.substr(0, text.find('\n')), "58 error(s) occurred:");
  EXPECT_NE(text.find("failure 0\n"), std::string::npos);
  EXPECT_NE(text.find("gauge:{value:2}} was collected before"), std::string::npos);
  // In order of arrival the ten kept are failures 0 and 1, then a duplicate and a failure for each
  // i from 2 to 5. Keeping errors in the order they are found would fill the ten places with
  // failures 0 to 9 instead.
  EXPECT_EQ(text.find("failure 9\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\n')), "\nand 48 more");
}

// Two collectors throw, one of them for lack of memory, and one works. Each exception must become
// an error of the result, and the working collector's metric must still arrive.
TEST(GatherTest, AnExceptionFromACollectorFailsTheGatheringOnly) {
  const Desc d("d", "h", {});
  FuncCollector throws({}, [](MetricSink&) { throw std::runtime_error("out of luck"); });
  FuncCollector sends(
      {&d}, [&](MetricSink& sink) { Send(sink, NewConstMetric(d, ValueType::kGauge, 1)); });
  FuncCollector runs_out({}, [](MetricSink&) { throw std::bad_alloc(); });
  Registry registry;
  ASSERT_TRUE(registry.Register(throws).ok());
  ASSERT_TRUE(registry.Register(sends).ok());
  ASSERT_TRUE(registry.Register(runs_out).ok());
  const GatherResult gathered = registry.Gather();
  // Stops the test here if the count is wrong, because the next line indexes both errors.
  ASSERT_EQ(gathered.errors().size(), 2u);
  std::vector<std::string> texts = {gathered.errors()[0].text(), gathered.errors()[1].text()};
  // Collectors may run at the same time, so the order of the two errors is not fixed; sorting
  // makes the comparison independent of it.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a collector failed: out of luck",
                                             "a collector failed: std::bad_alloc"}));
  EXPECT_EQ(ToText(gathered), "# HELP d h\n# TYPE d gauge\nd 1\n");
}

TEST(GatherTest, SortsFamiliesAndSeriesWhateverTheArrivalOrder) {
  const Desc b("b", "h", {"x", "y"});
  const Desc a("a", "h", {});
  // Not among the descriptors the collector reports, and still gathered without an error. Its
  // capital letter also sorts before the lowercase names, as names are compared by bytes.
  const Desc undescribed("B", "h", {});
  Registry registry;
  // Values with '\0' take the slower comparison; order must not change.
  const std::vector<std::pair<std::string, std::string>> values = {{"b", ""},
                                                                   {"a", "z"},
                                                                   {"", "q"},
                                                                   {"a b", "1"},
                                                                   {"a", std::string("\0b", 2)},
                                                                   {"ab", "0"},
                                                                   {"a", ""},
                                                                   {"a", std::string("\0", 1)}};
  FuncCollector collector({&a, &b}, [&](MetricSink& sink) {
    for (const auto& [x, y] : values) Send(sink, NewConstMetric(b, ValueType::kGauge, 1, {x, y}));
    Send(sink, NewConstMetric(a, ValueType::kGauge, 1));
    Send(sink, NewConstMetric(undescribed, ValueType::kGauge, 1));
  });
  ASSERT_TRUE(registry.Register(collector).ok());
  const GatherResult gathered = registry.Gather();
  ASSERT_FALSE(gathered.error()) << gathered.error()->text();
  const std::vector<pb::MetricFamily> families = ProtoFamilies(gathered);
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  std::vector<std::pair<std::string, std::string>> order;
  // Index 2 is family "b", as the names checked above confirm. Its labels x and y are already in
  // name order, so label 0 is x.
  for (const auto& m : families[2].metric()) {
    order.emplace_back(m.label(0).value(), m.label(1).value());
  }
  // Series are ordered by x first and by y only where x is equal. A value that is the start of
  // another comes before it, so "a" precedes "a b", and "a b" precedes "ab" because a blank is
  // less than 'b'. The strings with '\0' are given their length, since a plain literal would end
  // at that byte.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{{"", "q"},
                                                                     {"a", ""},
                                                                     {"a", std::string("\0", 1)},
                                                                     {"a", std::string("\0b", 2)},
                                                                     {"a", "z"},
                                                                     {"a b", "1"},
                                                                     {"ab", "0"},
                                                                     {"b", ""}}));
}

TEST(GatherTest, ManyMetricsFromSeveralCollectors) {
  const Desc d("d", "h", {"collector", "i"});
  Registry registry;
  // Holding the collectors by pointer keeps their addresses fixed while the vector grows; the
  // registry was given references to them.
  std::vector<std::unique_ptr<FuncCollector>> collectors;
  for (int c = 0; c < 4; ++c) {
    // Captures c by value, because the lambda runs in Gather, after the loop variable is gone. Its
    // value becomes a label, so the same i from two collectors makes two series.
    collectors.push_back(
        std::make_unique<FuncCollector>(std::vector<const Desc*>{}, [&d, c](MetricSink& sink) {
          for (int i = 0; i < 5000; ++i) {
            Send(sink,
                 NewConstMetric(d, ValueType::kCounter, i, {std::to_string(c), std::to_string(i)}));
          }
        }));
    ASSERT_TRUE(registry.Register(*collectors.back()).ok());
  }
  const GatherResult gathered = registry.Gather();
  ASSERT_FALSE(gathered.error());
  const std::vector<pb::MetricFamily> families = ProtoFamilies(gathered);
  ASSERT_EQ(families.size(), 1u);
  // Four collectors with 5000 series each, merged into one family with none lost.
  EXPECT_EQ(families[0].metric_size(), 20000);
}

// A collector that says it returns at once, or not.
class SaysQuick : public FuncCollector {
 public:
  SaysQuick(bool quick, std::function<void(MetricSink&)> collect)
      : FuncCollector({}, std::move(collect)), quick_(quick) {}
  // The answer the registry gets about whether this collector may wait. The test sets it either
  // way while the collecting function stays the same.
  bool ReturnsAtOnce() const override { return quick_; }

 private:
  bool quick_;
};

TEST(GatherTest, StartsMoreCollectorsWhileOneWaits) {
  // The first collector waits for the second: gathering only finishes when it
  // calls the second while the first is still running, or, when the second
  // returns at once, has called it before.
  for (const bool second_quick : {false, true}) {
    SCOPED_TRACE(second_quick ? "second returns at once" : "second may wait");
    // Made anew in each pass, since a promise can be fulfilled only once.
    std::promise<void> second_ran;
    std::future<void> second_done = second_ran.get_future();
    const Desc d("d", "h", {});
    bool first_saw_second = false;
    FuncCollector first({}, [&](MetricSink&) {
      first_saw_second =
          second_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    SaysQuick second(second_quick, [&](MetricSink& sink) {
      Send(sink, NewConstMetric(d, ValueType::kGauge, 1));
      // Tells the waiting collector that this one has run; the metric was sent before.
      second_ran.set_value();
    });
    Registry registry;
    ASSERT_TRUE(registry.Register(first).ok());
    ASSERT_TRUE(registry.Register(second).ok());
    EXPECT_EQ(ToText(registry.Gather()), "# HELP d h\n# TYPE d gauge\nd 1\n");
    // Gather returns only after both collectors are done, so the flag has its final value here.
    EXPECT_TRUE(first_saw_second);
  }
}

TEST(GatherTest, ConcurrentGatherings) {
  const Desc d("d", "h", {"i"});
  FuncCollector numbers({&d}, [&](MetricSink& sink) {
    for (int i = 0; i < 200; ++i) {
      Send(sink, NewConstMetric(d, ValueType::kGauge, i, {std::to_string(i)}));
    }
  });
  Registry registry;
  ASSERT_TRUE(registry.Register(numbers).ok());
  // Taken before any thread starts, as the text every later gathering must match. An exact
  // comparison works because the output is sorted.
  const std::string expected = ToText(registry.Gather());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // Eight threads gather 25 times each from the same registry and add to one atomic counter.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (ToText(registry.Gather()) != expected) ++mismatches;
      }
    });
  }
  // Registration while gathering goes on.
  const Desc e("e", "h", {});
  // Describes "e" but sends nothing, so the expected text stays valid whether a gathering sees
  // this collector or not.
  FuncCollector late({&e});
  EXPECT_TRUE(registry.Register(late).ok());
  // The threads use the registry, the expected text and the counter by reference, so they must end
  // before the count is read and the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Gathers the real process, so only the sorted names are compared and not the values. The list is
// exact: anything else registered in the default registry by this test program that yields a
// metric would break it.
TEST(GatherTest, DefaultRegistryHoldsTheProcessCollector) {
  const GatherResult gathered = DefaultRegistry().Gather();
  ASSERT_FALSE(gathered.error());
  std::vector<std::string> names;
  for (const auto& f : ProtoFamilies(gathered)) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                       "process_resident_memory_bytes", "process_start_time_seconds",
                       "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"}));
  // Repeated calls must return the same object, or collectors registered through one call would be
  // missing from the next.
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace mirt::metrics
