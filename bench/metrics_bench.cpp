// Gathering and encoding cost per series, the figure a scrape adds on top of
// the collectors' own work. Run: build/bench/metrics_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/metrics/collector.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/gzip_pool.h"
#include "platform/metrics/metrics_handler.h"
#include "platform/metrics/registry.h"

namespace mirt::metrics {
namespace {

// Shaped like the exporter's stream statistics: four families with labels
// vhost, app and stream, four series per stream, handed over stream by stream
// in an order unlike the sorted exposition.
class StreamsCollector : public Collector {
 public:
  // Integer division drops a remainder: 10 series would make 2 streams and hence 8 series.
  // Arguments should be multiples of four for the per-series figure to hold.
  explicit StreamsCollector(int series, bool shuffled = true) {
    const int streams = series / 4;
    for (int i = 0; i < streams; ++i) {
      // The stream number alone makes each label set unique, while vhosts and apps repeat. Number
      // 60 gives vhost4, app7 and stream-60.
      streams_.push_back({"vhost" + std::to_string(i % 7), "app" + std::to_string(i % 53),
                          "stream-" + std::to_string(i)});
    }
    if (shuffled) {
      // The fixed seed gives the same shuffle on each construction, so repeated runs work on the
      // same order.
      std::shuffle(streams_.begin(), streams_.end(), std::mt19937(42));
    } else {
      // The keys are compared in the alphabetical order of the label names, not in the order they
      // are stored. Values compare as text, so stream-10 comes before stream-9.
      std::sort(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
        return std::tie(a[1], a[2], a[0]) < std::tie(b[1], b[2], b[0]);  // app, stream, vhost
      });
    }
  }
  void Describe(DescSink& sink) const override {
    for (const Desc& d : descs_) sink.Send(d);
  }
  void Collect(MetricSink& sink) const override {
    // Starting from 1 on each call makes every collection produce the same values: 112648 first,
    // then 892164241. The modulus keeps them below 1e11, so the product fits 64 bits and the
    // conversion to double is exact.
    double value = 1;
    for (const auto& labels : streams_) {
      // The families alternate within each stream, so even in sorted stream order the samples of
      // one family do not arrive together.
      for (std::size_t d = 0; d < 4; ++d) {
        // Counts and byte totals: integers, many of them large.
        value =
            static_cast<double>((static_cast<std::uint64_t>(value) * 7919 + 104729) % 100000000000);
        auto m = NewConstMetric(descs_[d], d == 0 ? ValueType::kGauge : ValueType::kCounter, value,
                                labels);
        if (m.ok()) sink.Send(std::move(m).value());
      }
    }
  }

 private:
  // Must stay declared before descs_, whose initializers read it: members are initialized in
  // declaration order.
  const std::vector<std::string> labels_{"vhost", "app", "stream"};
  const Desc descs_[4] = {
      {"mirt_stream_client_total", "client count of current stream", labels_},
      {"mirt_stream_client_max", "client max of current stream", labels_},
      {"mirt_stream_bytes_in_total", "total bytes in stream", labels_},
      {"mirt_stream_bytes_out_total", "total bytes out stream", labels_},
  };
  std::vector<std::vector<std::string>> streams_;
};

// The library multiplies the value by the iterations, divides by the time and inverts the result,
// which leaves nanoseconds per series. With 100000 series in 20 ms, 1e-4 / 0.02 = 0.005, inverted
// 200. The bytes are those of a single pass, or 0 where nothing is encoded.
void ReportPerSeries(benchmark::State& state, std::size_t bytes) {
  const double series = static_cast<double>(state.range(0));
  state.counters["ns/series"] = benchmark::Counter(
      series * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The collector alone, into a sink that drops the metrics: the part of
// gathering's cost that is the collector's own.
void BM_CollectOnly(benchmark::State& state) {
  StreamsCollector collector(static_cast<int>(state.range(0)));
  class Drop : public MetricSink {
   public:
    // Taking the metric's address keeps the compiler from removing the work of building it.
    void Send(Metric metric) override { benchmark::DoNotOptimize(&metric); }
  } sink;
  for (auto _ : state) collector.Collect(sink);
  ReportPerSeries(state, 0);
}

void BM_Gather(benchmark::State& state) {
  StreamsCollector collector(static_cast<int>(state.range(0)));
  Registry registry;
  registry.MustRegister(collector);
  for (auto _ : state) {
    // The result is destroyed inside the loop, so releasing its memory is part of the measured
    // time, while registration is not.
    GatherResult gathered = registry.Gather();
    benchmark::DoNotOptimize(&gathered);
  }
  ReportPerSeries(state, 0);
}

// range(1) == 1: series handed over already in exposition order.
void GatherEncode(benchmark::State& state, Format format, bool gzip) {
  StreamsCollector collector(static_cast<int>(state.range(0)), state.range(1) == 0);
  Registry registry;
  registry.MustRegister(collector);
  // Lives outside the loop, so whatever the pool keeps carries over between iterations.
  GzipPool pool;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const GatherResult gathered = registry.Gather();
    std::string buffer;
    bytes = 0;
    // Receives the output on both paths. With gzip the compressor writes to it, so the reported
    // bytes are the compressed size; otherwise they are the encoded size. The reset above limits
    // the figure to one pass.
    auto count = [&bytes](std::string_view b) {
      bytes += b.size();
      return true;
    };
    FamilyEncoder encoder(gathered, format);
    if (gzip) {
      // As the handler does: families gathered into large pieces for deflate.
      auto compressor = pool.Acquire();
      compressor->Begin(count);
      for (std::size_t i = 0; i < encoder.size(); ++i) {
        (void)encoder.Encode(i, buffer);
        // Encode appends, so families pile up in the buffer until the threshold is met. The check
        // comes after a whole family is added, so a piece can be well above 256 KiB.
        if (buffer.size() >= 256 * 1024) {
          compressor->Write(buffer);
          buffer.clear();
        }
      }
      // Hands over what stayed below the threshold. It has to come before Finish, which ends the
      // compressed stream.
      compressor->Write(buffer);
      compressor->Finish();
    } else {
      for (std::size_t i = 0; i < encoder.size(); ++i) {
        // Each family is counted by itself; without the clear, earlier families would be counted
        // again.
        buffer.clear();
        (void)encoder.Encode(i, buffer);
        count(buffer);
      }
    }
  }
  ReportPerSeries(state, bytes);
}

void BM_GatherText(benchmark::State& state) { GatherEncode(state, Format::kText, false); }
void BM_GatherGzipText(benchmark::State& state) { GatherEncode(state, Format::kText, true); }
void BM_GatherDelimited(benchmark::State& state) {
  GatherEncode(state, Format::kProtoDelimited, false);
}

// Encoding alone, of one gathering made beforehand: the encoder's own cost.
void EncodeOnly(benchmark::State& state, Format format) {
  StreamsCollector collector(static_cast<int>(state.range(0)));
  Registry registry;
  registry.MustRegister(collector);
  const GatherResult gathered = registry.Gather();
  // Kept across iterations, so its capacity is reused once it has grown. GatherEncode starts each
  // pass with an empty string and pays for that growth again.
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Built anew in each iteration, so the encoder's own setup counts as encoding cost.
    FamilyEncoder encoder(gathered, format);
    bytes = 0;
    for (std::size_t i = 0; i < encoder.size(); ++i) {
      buffer.clear();
      (void)encoder.Encode(i, buffer);
      bytes += buffer.size();
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ReportPerSeries(state, bytes);
}

void BM_EncodeText(benchmark::State& state) { EncodeOnly(state, Format::kText); }
void BM_EncodeDelimited(benchmark::State& state) { EncodeOnly(state, Format::kProtoDelimited); }
void BM_EncodeProtoText(benchmark::State& state) { EncodeOnly(state, Format::kProtoText); }
void BM_EncodeCompactText(benchmark::State& state) { EncodeOnly(state, Format::kProtoCompactText); }

// The whole handler over a writer that only counts bytes.
class CountingWriter : public http_server::ResponseWriter {
 public:
  // Headers and status are discarded, so only the body enters the byte count.
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  bool Write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  std::size_t bytes = 0;
};

// The header is sent even when its value is empty, which names no coding; "gzip" offers
// compression. The reported bytes are the body as written in the last iteration.
void BM_Handler(benchmark::State& state, const char* accept_encoding) {
  StreamsCollector collector(static_cast<int>(state.range(0)));
  Registry registry;
  registry.MustRegister(collector);
  auto handler = NewMetricsHandler(registry);
  http_server::Request request;
  request.headers.push_back({"Accept-Encoding", accept_encoding});
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingWriter writer;
    (*handler)(request, writer);
    bytes = writer.bytes;
  }
  ReportPerSeries(state, bytes);
}

// Concurrent scrapes of one registry, each thread one scraper, as under
// several Prometheus servers or `wrk -c8`: the figure to compare between
// thread counts is the wall time per scrape (real_time). How the allocator's
// arenas are set shows here too: GLIBC_TUNABLES=glibc.malloc.arena_max=N.
void BM_ConcurrentHandler(benchmark::State& state) {
  // The handler's initializer registers the collector and then builds the handler from the
  // registry, so both must be declared before it. The size is fixed at 4000 series, or 1000
  // streams, because this benchmark is registered with thread counts and no arguments.
  struct Shared {
    Shared()
        : collector(4000), handler([this] {
            registry.MustRegister(collector);
            return *NewMetricsHandler(registry);
          }()) {}
    StreamsCollector collector;
    Registry registry;
    http_server::Handler handler;
  };
  // A function-local static is built once by the first thread to arrive while the others wait, and
  // this happens before the timed loop.
  static Shared shared;
  const http_server::Request request;
  for (auto _ : state) {
    CountingWriter writer;
    shared.handler(request, writer);
    benchmark::DoNotOptimize(writer.bytes);
  }
  // One item is one scrape. The library adds up the threads' items, so the rate covers all
  // scrapers together.
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendSampleValue(benchmark::State& state) {
  // Mixes small and large integers, fractions, a tiny value and 2^64, which lies just past the
  // unsigned 64-bit range.
  const double values[] = {
      0, 1, 42, 123456, 1e6, 0.1, 1.8446744073709552e19, 1234567.891, 3.14159e-7, 987654321012.0};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) AppendSampleValue(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  // The factor is the number of entries in values and must change with it, so that one item stays
  // one formatted number.
  state.SetItemsProcessed(state.iterations() * 10);
}

BENCHMARK(BM_CollectOnly)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gather)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// The product gives four runs, each size once shuffled (0) and once sorted (1). The first argument
// is read as range(0), the second as range(1).
BENCHMARK(BM_GatherText)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"series", "sorted"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherGzipText)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"series", "sorted"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherDelimited)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"series", "sorted"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeText)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDelimited)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProtoText)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCompactText)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handler, text, "")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handler, gzip, "gzip")->Arg(100000)->Unit(benchmark::kMillisecond);
// Runs with 1, 2, 4 and 8 threads. Wall time is used because CPU time would leave out the time
// threads spend blocked on each other.
BENCHMARK(BM_ConcurrentHandler)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendSampleValue);

}  // namespace
}  // namespace mirt::metrics

BENCHMARK_MAIN();
