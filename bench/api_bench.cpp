// Reading the media server's answers and making their metrics: the CPU a
// scrape spends per request on top of the exchange itself, and the heap
// allocations it makes ("allocs" per iteration; malloc is shared by the
// concurrent scrapes, so fewer of them matter beside the time).
// Run: build/bench/api_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "api/request.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"
#include "prometheus/catalogue.h"
#include "prometheus/walk.h"

// Every allocation of the process is counted; the benchmarks read the count
// around their loops.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes the replaced pair for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mirt::api {
namespace {

// Reports the allocations per iteration made since `before`.
void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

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

// An application's two pushes, as the media server writes them.
constexpr char kPushAnswer[] =
    R"({"message":"OK","response":[{"app":"app-1","createdTime":"2026-12-20T07:19:48.123+00:00",)"
    R"("finishTime":"1970-01-01T00:00:00.000+00:00","id":"push-1","isConfig":false,)"
    R"("protocol":"rtmp","sentBytes":0,"sentTime":0,"sequence":1,)"
    R"("startTime":"2026-12-20T07:19:48.123+00:00","state":"pushing",)"
    R"("stream":{"name":"stream-1","trackIds":[0,1],"variantNames":[]},"streamKey":"key-1",)"
    R"("totalsentBytes":0,"totalsentTime":0,"url":"rtmp://127.0.0.1:1935/app-1/stream-1",)"
    R"("vhost":"vhost-1"},{"app":"app-1","createdTime":"2026-12-20T07:19:48.123+00:00",)"
    R"("finishTime":"1970-01-01T00:00:00.000+00:00","id":"push-2","isConfig":false,)"
    R"("protocol":"srt","sentBytes":0,"sentTime":0,"sequence":2,)"
    R"("startTime":"2026-12-20T07:19:48.123+00:00","state":"connecting",)"
    R"("stream":{"name":"stream-2","trackIds":[0,1],"variantNames":[]},"streamKey":"key-2",)"
    R"("totalsentBytes":0,"totalsentTime":0,"url":"srt://127.0.0.1:1935/app-1/stream-2",)"
    R"("vhost":"vhost-1"}],"statusCode":200})";

std::string ListAnswer(int names) {
  std::string body = R"({"message":"OK","response":[)";
  for (int i = 1; i <= names; ++i) {
    if (i > 1) body += ',';
    body += "\"stream-" + std::to_string(i) + '"';
  }
  body += R"(],"statusCode":200})";
  return body;
}

// Decoding `body` into a fresh `Record` per iteration.
template <typename Record>
void DecodeEach(benchmark::State& state, const std::string& body) {
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    Record record;
    util::Status status = Decode(body, &record);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(record);
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeStats(benchmark::State& state) { DecodeEach<ResponseStats>(state, kStatsAnswer); }

void BM_DecodePushes(benchmark::State& state) {
  DecodeEach<ResponsePushStatus>(state, kPushAnswer);
}

void BM_DecodeList(benchmark::State& state) {
  DecodeEach<ResponseList>(state, ListAnswer(static_cast<int>(state.range(0))));
  state.counters["ns/name"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The four metrics of one stream's statistics, as the walk makes them.
void BM_ResponseStatsToMetrics(benchmark::State& state) {
  ResponseStats stats;
  if (!Decode(kStatsAnswer, &stats).ok()) state.SkipWithError("the answer does not decode");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    auto metrics = prometheus::ResponseStatsToMetrics(&stats, prometheus::promDescStatsStream,
                                                      {"vhost-1", "app-1", "stream-1"});
    benchmark::DoNotOptimize(metrics);
  }
  CountAllocations(state, before);
}

BENCHMARK(BM_DecodeStats);
BENCHMARK(BM_DecodePushes);
// 100 000 names make an answer above 1 MiB, which is read in slices.
BENCHMARK(BM_DecodeList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseStatsToMetrics);

}  // namespace
}  // namespace mirt::api

BENCHMARK_MAIN();
