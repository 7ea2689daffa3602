// The HTTP handler that serves a registry's metrics: gathers on every request,
// negotiates the format, compresses on request, and counts its own scrapes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/handler.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/shared_gather.h"
#include "platform/util/result.h"

namespace mirt::metrics {

// Makes the handler over `registry`, which must outlive it, and registers its
// two metrics there: the gauge promhttp_metric_handler_requests_in_flight and
// the counter promhttp_metric_handler_requests_total by status code (series
// "200", "500" and "503" from the start). Metrics already registered by an
// earlier handler are reused; any other refusal is returned.
//
// Per request: gathering errors give status 500 with their text, uncompressed;
// otherwise the families go out one by one as they are encoded, gzip-compressed
// when accepted, until a write fails. The counter counts the answer after it
// is finished. The handler may serve many requests at once.
//
// Scrapes that overlap share one gathering (shared_gather.h). A scrape's time
// limit comes from the header X-Prometheus-Scrape-Timeout-Seconds, which
// Prometheus sends, and `options.timeout`: the gathering's deadline for that
// scrape is ScrapeBudget after its arrival. A scrape whose deadline passes
// before the gathering ends gets status 500 saying so; so does one whose
// client has gone, if anything can still reach it.
struct HandlerOptions {
  // Caps the header's limit and applies without the header; none: only the
  // header's limit, and without the header none at all.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // When set, asked on every scrape in place of `timeout`, for settings that change
  // while serving. Called from many scrapes at once.
  std::function<std::optional<std::chrono::milliseconds>()> current_timeout = {};
};

util::Result<http_server::Handler> NewMetricsHandler(Registry& registry,
                                                     HandlerOptions options = {});

// The instrumentation of a handler: a counter of finished answers by status code (label
// "code"), whose series for `codes` exist from the start and which counts no other, and a
// gauge of the answers under way.
struct RequestMetricNames {
  std::string total;
  std::string total_help;
  std::string in_flight;
  std::string in_flight_help;
  std::vector<int> codes;
};

// `handler` counted in the two metrics of `names`, registered in `registry` (which must
// outlive the handler; metrics an earlier call registered are reused, any other refusal is
// returned). An answer counts once it is finished, by the status it was sent with.
util::Result<http_server::Handler> InstrumentHandler(Registry& registry,
                                                     const RequestMetricNames& names,
                                                     http_server::Handler handler);

// Answers probes in the multi-target pattern: one gathering of `gatherer` for the probed
// target, within the scrape's budget as for the metrics handler, followed by two gauges,
// PREFIXprobe_success and PREFIXprobe_duration_seconds. A gathering that fails or times out
// is answered with status 200 and the two gauges alone, success 0, as blackbox-style
// probes are: the scrape of the exporter succeeded, the target did not. A client gone
// before the end gets status 500. Thread-safe.
class ProbeServer {
 public:
  explicit ProbeServer(std::string prefix);
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  // Returns the status sent.
  int Serve(const http_server::Request& request, http_server::ResponseWriter& writer,
            SharedGatherer& gatherer, std::optional<std::chrono::milliseconds> timeout) const;

 private:
  struct State;
  const std::string prefix_;
  std::unique_ptr<State> state_;
};

// How long the gathering for one scrape may take: for a header of T seconds,
// a little less than T (90 % of it, and at least half a second less when T
// allows), capped by `cap`; `cap` alone without a header. A header that is no
// positive number, or one of 1e9 seconds or more (infinite among them), sets no
// limit and counts as absent. None: no limit.
std::optional<std::chrono::milliseconds> ScrapeBudget(std::string_view header,
                                                      std::optional<std::chrono::milliseconds> cap);

}  // namespace mirt::metrics
