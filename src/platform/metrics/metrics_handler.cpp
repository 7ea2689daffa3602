/*
 * Serves scrapes and probes over HTTP and counts the answers given. A request first goes through
 * WaitForGathering, which turns its time limit into a deadline and yields either a shared
 * gathering or an error text. A gathering goes on to WriteGathered, which negotiates format and
 * compression and streams the families; a text becomes a 500, or for a probe whose client is still
 * there a 200 with failure gauges. The gauge and counter live in the registry being served, so
 * they appear in its own scrapes, and they are raised before and after the work respectively.
 */
#include "platform/metrics/metrics_handler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http_server/handler.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/gzip_pool.h"
#include "platform/metrics/negotiate.h"
#include "platform/metrics/shared_gather.h"

namespace mirt::metrics {
namespace {

// Thread-safe: the value is atomic.
class InFlightGauge : public Collector {
 public:
  InFlightGauge(std::string name, std::string help) : desc_(std::move(name), std::move(help), {}) {}
  void Describe(DescSink& sink) const override { sink.Send(desc_); }
  void Collect(MetricSink& sink) const override {
    auto m = NewConstMetric(desc_, ValueType::kGauge, static_cast<double>(value_.load()));
    if (m.ok()) sink.Send(std::move(m).value());
  }
  bool ReturnsAtOnce() const override { return true; }
  void Add(std::int64_t delta) { value_.fetch_add(delta); }

 private:
  const Desc desc_;
  std::atomic<std::int64_t> value_{0};
};

// Thread-safe: the counts are atomic. The handler answers with the given status codes only,
// so they are a fixed table.
class StatusCounter : public Collector {
 public:
  // codes_ must stay declared before counts_: members are initialised in declaration order, and
  // counts_ takes its size from the member, as the parameter has been moved from by then. Slot i
  // of counts_ belongs to codes_[i], and the size stays fixed because atomics can be neither
  // copied nor moved.
  StatusCounter(std::string name, std::string help, std::vector<int> codes)
      : desc_(std::move(name), std::move(help), {"code"}),
        codes_(std::move(codes)),
        counts_(codes_.size()) {}
  void Describe(DescSink& sink) const override { sink.Send(desc_); }
  void Collect(MetricSink& sink) const override {
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      // Codes not yet counted are sent too, with value 0, so each series exists before its first
      // answer.
      auto m = NewConstMetric(desc_, ValueType::kCounter, static_cast<double>(counts_[i].load()),
                              {std::to_string(codes_[i])});
      if (m.ok()) sink.Send(std::move(m).value());
    }
  }
  bool ReturnsAtOnce() const override { return true; }
  // A code outside codes_ matches no slot and is dropped: with {200, 500, 503}, a 404 changes
  // nothing. Neither vector changes after construction, so the search needs no lock.
  void Increment(int code) {
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      if (codes_[i] == code) counts_[i].fetch_add(1);
    }
  }

 private:
  const Desc desc_;
  const std::vector<int> codes_;
  std::vector<std::atomic<std::uint64_t>> counts_;
};

// The two instruments of `names` in `registry`, or those an earlier call registered there.
util::Result<std::pair<StatusCounter*, InFlightGauge*>> RegisterInstruments(
    Registry& registry, const RequestMetricNames& names) {
  auto counter = registry.RegisterOrExisting(
      std::make_unique<StatusCounter>(names.total, names.total_help, names.codes));
  if (!counter.ok()) return counter.error();
  auto in_flight = registry.RegisterOrExisting(
      std::make_unique<InFlightGauge>(names.in_flight, names.in_flight_help));
  if (!in_flight.ok()) return in_flight.error();
  // The registry may hand back a collector that was there before instead of the one just made, and
  // its type is known only as Collector. The checked cast gives null for a foreign type, which
  // becomes an error below.
  auto* counter_collector = dynamic_cast<StatusCounter*>(*counter);
  auto* in_flight_collector = dynamic_cast<InFlightGauge*>(*in_flight);
  if (counter_collector == nullptr || in_flight_collector == nullptr) {
    return util::Error("the instrumentation " + names.total + " and " + names.in_flight +
                       " is already registered by another collector");
  }
  return std::pair{counter_collector, in_flight_collector};
}

// Passes every call on to the answer's own writer and keeps the status sent.
class StatusRecorder : public http_server::ResponseWriter {
 public:
  explicit StatusRecorder(http_server::ResponseWriter& writer) : writer_(writer) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    writer_.SetHeader(name, value);
  }
  void WriteHeader(int status) override {
    // The first status wins, since 0 stands for none yet. Later calls are still passed on but
    // leave the recorded status alone.
    if (status_ == 0) status_ = status;
    writer_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    // A body written without a preceding WriteHeader counts as 200, and status() reports the same
    // for a handler that sent nothing at all.
    if (status_ == 0) status_ = 200;
    return writer_.Write(data);
  }
  bool ClientGone() const override { return writer_.ClientGone(); }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http_server::ResponseWriter& writer_;
  int status_ = 0;
};

// Shared by all copies of the handler and all its requests; thread-safe
// through the registry, the atomic instrumentation and the pool's lock.
class MetricsHandler {
 public:
  MetricsHandler(Registry& registry, InFlightGauge& in_flight, StatusCounter& counter,
                 HandlerOptions options)
      : gatherer_(registry), in_flight_(in_flight), counter_(counter), options_(options) {}

  // The gauge goes up before the gathering and the counter only after the answer, so a gathering
  // started by this scrape shows it as in flight but not yet in the total.
  void Handle(const http_server::Request& request, http_server::ResponseWriter& writer) {
    in_flight_.Add(1);
    const int status = Serve(request, writer);
    in_flight_.Add(-1);
    counter_.Increment(status);
  }

 private:
  int Serve(const http_server::Request& request, http_server::ResponseWriter& writer);

  SharedGatherer gatherer_;
  InFlightGauge& in_flight_;
  StatusCounter& counter_;
  const HandlerOptions options_;
  GzipPool gzip_pool_;
};

// Must be called before any other header or body goes out. Returning the status lets callers pass
// it straight on to the counter.
int ServeError(http_server::ResponseWriter& writer, const std::string& text) {
  http_server::AnswerPlainText(writer, 500,
                               "An error has occurred while serving metrics:\n\n" + text + "\n");
  return 500;
}

// Three significant digits: 9000 ms gives "9s", 1500 ms gives "1.5s" and 12345 ms gives "12.3s".
std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3gs", static_cast<double>(duration.count()) / 1000);
  return text;
}

// The gathering for one scrape, or the text of why there is none.
std::variant<std::shared_ptr<const GatherResult>, std::string> WaitForGathering(
    const http_server::Request& request, http_server::ResponseWriter& writer,
    SharedGatherer& gatherer, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = SharedGatherer::Clock;
  const std::optional<std::chrono::milliseconds> budget =
      ScrapeBudget(request.FindHeader("X-Prometheus-Scrape-Timeout-Seconds"), timeout);
  SharedGatherer::Waiter waiter{.deadline = {}, .gone = [&writer] { return writer.ClientGone(); }};
  // Without a budget the deadline stays empty and the wait has no time limit. A cap from the
  // options passes through ScrapeBudget without an upper bound, so a plain addition to the clock
  // could overflow.
  if (budget) waiter.deadline = util::SaturatingAdd(Clock::now(), *budget);
  SharedGatherer::Outcome outcome = gatherer.Wait(waiter);
  if (const auto* timed_out = std::get_if<SharedGatherer::TimedOut>(&outcome)) {
    // Reading *budget relies on TimedOut arising only when a deadline was set.
    std::string text = "scrape timeout: the gathering did not end within " + Seconds(*budget);
    // The count includes this scrape, hence the subtraction: 3 waiters read as "shared with 2
    // other scrape(s)".
    if (timed_out->waiters > 1) {
      text += " (shared with " + std::to_string(timed_out->waiters - 1) +
              " other scrape(s), which may wait longer)";
    }
    return text;
  }
  if (std::holds_alternative<SharedGatherer::Gone>(outcome)) {
    return std::string("the client went away before the gathering ended");
  }
  auto gathered = std::get<std::shared_ptr<const GatherResult>>(std::move(outcome));
  // One error fails the whole scrape: its text is returned and the gathered families are not sent.
  if (const auto error = gathered->error()) return error->text();
  return gathered;
}

// Writes the families of `results`, one gathering after the other, in the negotiated
// format; every format concatenates.
int WriteGathered(const http_server::Request& request, http_server::ResponseWriter& writer,
                  std::initializer_list<const GatherResult*> results, GzipPool& gzip_pool) {
  const Format format = NegotiateFormat(request.FindHeader("Accept"));
  const bool gzip = AcceptsGzip(request.FindHeader("Accept-Encoding"));
  writer.SetHeader("Content-Type", ContentType(format));
  if (gzip) writer.SetHeader("Content-Encoding", "gzip");
  // Headers have to be set before this call. From here on the status is out, so a refused write
  // below can only end the answer early, and the function still returns 200.
  writer.WriteHeader(200);

  // One buffer for the whole answer, reused: uncompressed, each family is
  // encoded into it and sent before the next one is encoded.
  std::string buffer;
  if (!gzip) {
    for (const GatherResult* gathered : results) {
      FamilyEncoder encoder(*gathered, format);
      for (std::size_t i = 0; i < encoder.size(); ++i) {
        buffer.clear();
        encoder.Encode(i, buffer);
        if (!writer.Write(buffer)) return 200;
      }
    }
    return 200;
  }
  // Compressed, small families are collected up to kGzipChunk before they go
  // to deflate: each call into zlib has a fixed cost, and the compressed
  // bytes come out in deflate's own blocks anyway.
  constexpr std::size_t kGzipChunk = 256 * 1024;
  // The lease gives the compressor back to the pool on every return below, also after a refused
  // write. Begin then starts a fresh stream for each answer, whatever state the last one left.
  GzipPool::Lease compressor = gzip_pool.Acquire();
  compressor->Begin([&writer](std::string_view bytes) { return writer.Write(bytes); });
  for (const GatherResult* gathered : results) {
    FamilyEncoder encoder(*gathered, format);
    for (std::size_t i = 0; i < encoder.size(); ++i) {
      encoder.Encode(i, buffer);
      // The size is checked after a family is appended, so a chunk may exceed the limit: 250 KiB
      // plus a family of 10 KiB goes out as 260 KiB. The buffer is not emptied between gatherings,
      // so one chunk may hold the end of one and the start of the next.
      if (buffer.size() >= kGzipChunk) {
        if (!compressor->Write(buffer)) return 200;
        buffer.clear();
      }
    }
  }
  // Sends what stayed below the chunk size; it has to come before Finish, which writes the
  // trailer.
  if (!compressor->Write(buffer)) return 200;
  compressor->Finish();
  return 200;
}

int MetricsHandler::Serve(const http_server::Request& request,
                          http_server::ResponseWriter& writer) {
  // When current_timeout is set, its answer replaces the fixed timeout even if it is none; there
  // is no falling back.
  auto gathered =
      WaitForGathering(request, writer, gatherer_,
                       options_.current_timeout ? options_.current_timeout() : options_.timeout);
  if (const auto* error = std::get_if<std::string>(&gathered)) return ServeError(writer, *error);
  // The raw pointer stays valid because `gathered` holds its share of the result until the answer
  // is written.
  return WriteGathered(request, writer,
                       {std::get<std::shared_ptr<const GatherResult>>(gathered).get()}, gzip_pool_);
}

// The probe's own two gauges, made once per answer.
class ProbeResultCollector : public Collector {
 public:
  ProbeResultCollector(std::string_view prefix, bool success, double seconds)
      : success_desc_(std::string(prefix) + "probe_success",
                      "Whether the probe's walk of the target succeeded (1) or failed (0).", {}),
        duration_desc_(std::string(prefix) + "probe_duration_seconds",
                       "How long the probe's walk of the target took, in seconds.", {}),
        success_(success),
        seconds_(seconds) {}
  void Describe(DescSink& sink) const override {
    sink.Send(success_desc_);
    sink.Send(duration_desc_);
  }
  void Collect(MetricSink& sink) const override {
    auto success = NewConstMetric(success_desc_, ValueType::kGauge, success_ ? 1 : 0);
    if (success.ok()) sink.Send(std::move(success).value());
    auto duration = NewConstMetric(duration_desc_, ValueType::kGauge, seconds_);
    if (duration.ok()) sink.Send(std::move(duration).value());
  }
  bool ReturnsAtOnce() const override { return true; }

 private:
  const Desc success_desc_;
  const Desc duration_desc_;
  const bool success_;
  const double seconds_;
};

}  // namespace

std::optional<std::chrono::milliseconds> ScrapeBudget(
    std::string_view header, std::optional<std::chrono::milliseconds> cap) {
  // Some thirty years: beyond any scrape, and far within what a deadline can hold.
  constexpr double kLongest = 1e9;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // The whole header must be one number: "10s" and " 10" are refused, while "1e3" is taken as
  // 1000. The range test is written as a negation so that NaN, for which both comparisons are
  // false, is refused too.
  if (header.empty() || ec != std::errc() || end != header.data() + header.size() ||
      !(seconds > 0 && seconds < kLongest)) {
    return cap;
  }
  // Above 5 s the 90 % rule is the smaller: 10 s gives 9 s. From 1 s to 5 s half a second is taken
  // off: 2 s gives 1.5 s. Below 1 s half is left, which keeps the result positive: 0.6 s gives 0.3
  // s.
  const double allowed = std::min(0.9 * seconds, std::max(seconds - 0.5, seconds / 2));
  // The cast cuts off fractions of a millisecond, so a header of 0.001 gives a budget of 0 ms, not
  // an absent one.
  const auto budget = std::chrono::milliseconds(static_cast<std::int64_t>(allowed * 1000));
  // The smaller limit wins: with a header of 10 s, a cap of 5 s gives 5 s and a cap of 30 s leaves
  // 9 s.
  if (cap && *cap < budget) return cap;
  return budget;
}

util::Result<http_server::Handler> NewMetricsHandler(Registry& registry, HandlerOptions options) {
  static const RequestMetricNames kNames{
      .total = "promhttp_metric_handler_requests_total",
      .total_help = "Total number of scrapes by HTTP status code.",
      .in_flight = "promhttp_metric_handler_requests_in_flight",
      .in_flight_help = "Current number of scrapes being served.",
      .codes = {200, 500, 503},
  };
  auto instruments = RegisterInstruments(registry, kNames);
  if (!instruments.ok()) return instruments.error();
  // The pool's mutex makes MetricsHandler uncopyable, so the lambda holds it by shared_ptr and
  // copies of the lambda use the same gatherer and pool. The pair holds the counter first, whereas
  // the constructor takes the gauge first.
  auto handler = std::make_shared<MetricsHandler>(registry, *instruments->second,
                                                  *instruments->first, options);
  return http_server::Handler(
      [handler](const http_server::Request& request, http_server::ResponseWriter& writer) {
        handler->Handle(request, writer);
      });
}

util::Result<http_server::Handler> InstrumentHandler(Registry& registry,
                                                     const RequestMetricNames& names,
                                                     http_server::Handler handler) {
  auto instruments = RegisterInstruments(registry, names);
  if (!instruments.ok()) return instruments.error();
  // These refer to collectors the registry owns, and the lambda keeps the references, which is why
  // the registry must outlive the handler.
  StatusCounter& counter = *instruments->first;
  InFlightGauge& in_flight = *instruments->second;
  return http_server::Handler(
      [&counter, &in_flight, handler = std::move(handler)](const http_server::Request& request,
                                                           http_server::ResponseWriter& writer) {
        in_flight.Add(1);
        StatusRecorder recorder(writer);
        handler(request, recorder);
        in_flight.Add(-1);
        counter.Increment(recorder.status());
      });
}

struct ProbeServer::State {
  GzipPool gzip_pool;
};

ProbeServer::ProbeServer(std::string prefix) : prefix_(std::move(prefix)), state_(new State) {}
// Defined here because unique_ptr can delete State only where the type is complete.
ProbeServer::~ProbeServer() = default;

int ProbeServer::Serve(const http_server::Request& request, http_server::ResponseWriter& writer,
                       SharedGatherer& gatherer,
                       std::optional<std::chrono::milliseconds> timeout) const {
  const auto start = std::chrono::steady_clock::now();
  auto gathered = WaitForGathering(request, writer, gatherer, timeout);
  // Taken right after the wait, so encoding and sending are left out. It measures this scrape's
  // wait, which is shorter than the gathering when the scrape joined one already running.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const auto* error = std::get_if<std::string>(&gathered);
  // The error text does not tell a departed client from a timeout or a failed gathering, so the
  // writer is asked again.
  if (error != nullptr && writer.ClientGone()) return ServeError(writer, *error);
  // A registry per answer keeps this probe's success and duration apart from those of probes
  // running at the same time, which use the same metric names.
  Registry own;
  own.MustRegister(std::make_unique<ProbeResultCollector>(prefix_, error == nullptr, took.count()));
  const GatherResult result = own.Gather();
  if (error != nullptr) return WriteGathered(request, writer, {&result}, state_->gzip_pool);
  // The target's families go first and the two gauges last; both results outlive the call, one
  // through `gathered` and the other as a local.
  return WriteGathered(request, writer,
                       {std::get<std::shared_ptr<const GatherResult>>(gathered).get(), &result},
                       state_->gzip_pool);
}

}  // namespace mirt::metrics
