// Reading the media server's answers and making their metrics: the CPU a
// scrape spends per request on top of the exchange itself.
// Run: build/bench/api_bench
#include <benchmark/benchmark.h>

#include <string>

#include "api/request.h"
#include "api/response_lists.h"
#include "api/response_stats.h"
#include "prometheus/catalogue.h"
#include "prometheus/collector.h"

namespace mirt::api {
namespace {

// A stream's statistics as the media server writes them: compact, keys in
// byte order, most of them not read into the record.
constexpr char kStatsAnswer[] =
    R"({"message":"OK","response":{"avgThroughputIn":1584880,"avgThroughputOut":3169760,)"
    R"("connections":{"file":0,"hlsv3":4,"llhls":8,"ovt":0,"push":0,"srt":0,"thumbnail":0,)"
    R"("webrtc":4},"createdTime":"2026-12-20T08:18:01.099+00:00",)"
    R"("lastRecvTime":"2026-12-20T08:18:01.778+00:00",)"
    R"("lastSentTime":"2026-12-20T08:18:01.778+00:00","lastThroughputIn":1458089,)"
    R"("lastThroughputOut":2916179,"lastUpdatedTime":"2026-12-20T08:18:01.778+00:00",)"
    R"("maxThroughputIn":1981100,"maxThroughputOut":3962200,)"
    R"("maxTotalConnectionTime":"2026-12-20T08:18:01.099+00:00","maxTotalConnections":27,)"
    R"("totalBytesIn":713330516,"totalBytesOut":1426661033,"totalConnections":16},)"
    R"("statusCode":200})";

std::string ListAnswer(int names) {
  std::string body = R"({"message":"OK","response":[)";
  for (int i = 1; i <= names; ++i) {
    if (i > 1) body += ',';
    body += "\"stream-" + std::to_string(i) + '"';
  }
  body += R"(],"statusCode":200})";
  return body;
}

void BM_DecodeStats(benchmark::State& state) {
  const std::string body = kStatsAnswer;
  for (auto _ : state) {
    ResponseStats stats;
    util::Status status = Decode(body, &stats);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeList(benchmark::State& state) {
  const std::string body = ListAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ResponseList list;
    util::Status status = Decode(body, &list);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["ns/name"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The four metrics of one stream's statistics, as the walk makes them.
void BM_ResponseStatsToMetrics(benchmark::State& state) {
  ResponseStats stats;
  if (!Decode(kStatsAnswer, &stats).ok()) state.SkipWithError("the answer does not decode");
  for (auto _ : state) {
    auto metrics = prometheus::ResponseStatsToMetrics(&stats, prometheus::promDescStatsStream,
                                                      {"vhost-1", "app-1", "stream-1"});
    benchmark::DoNotOptimize(metrics);
  }
}

BENCHMARK(BM_DecodeStats);
BENCHMARK(BM_DecodeList)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseStatsToMetrics);

}  // namespace
}  // namespace mirt::api

BENCHMARK_MAIN();
