// The walk of the media server, a unit of its own: WalkMediaServer, which /metrics and /probe
// both call, and the conversion of one statistics answer into metrics.
//
// A walk takes the virtual hosts; per host its statistics and applications; per application
// its statistics, pushes and streams; per stream its statistics; names the module's filters
// leave out are not walked, nor anything below them. Up to Walk.Concurrency requests are in
// flight at once, taken in the order of that depth-first walk. With Metrics.Extended the
// statistics answers make the extended families too. Each metric goes to the sink as soon as
// it is made; a walk that would hand over more than Metrics.MaxSeries stops, logs a warning
// and fails the scrape with its text; so does a walk that would hold more than
// Walk.MaxWalkMemory (its steps, the names they share, the answers being read, counted as they
// arrive). An object whose name is longer than Walk.MaxNameLength is skipped, with all below
// it, and its list's error entry. Failed listings are logged with the fields "vhost", "app"
// and "error"; failed statistics calls and metrics that cannot be made are skipped silently.
// When the virtual hosts cannot be listed, the sink receives one metric carrying the error
// (the scrape then fails with its text) and "unable to fetch vhosts" is written at the panic
// level, which ends the walk. Any number of walks may run at once: they only read their
// arguments and the catalogue.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/response_push.h"
#include "api/response_stats.h"
#include "platform/log/logger.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"
#include "platform/util/context.h"
#include "prometheus/walk_settings.h"

namespace mirt::prometheus {

// One walk of the media server `target` (its URL, credential, TLS, connections) as `module`
// says, its metrics handed to `sink`, its entries written through `logger`, within the
// deadline of `context` and only while a scraper waits on it.
void WalkMediaServer(const api::Client& target, ModuleView module, const log::Logger& logger,
                     metrics::MetricSink& sink, const util::Context& context);

// Hands `sink` the descriptors of every family a walk may make: the catalogue, and with
// `extended` the extended groups after it.
void DescribeCatalogue(metrics::DescSink& sink, bool extended);

// The walk as the collector of a probed target: it owns its target and its logger, and reads
// its module's settings where their owner keeps them (they must outlive it), so that the
// many targets of one module share them. It describes the families its module makes.
class WalkCollector : public metrics::Collector {
 public:
  WalkCollector(api::Client target, ModuleView module, log::Logger logger);
  void Describe(metrics::DescSink& sink) const override;
  void Collect(metrics::MetricSink& sink) const override;

 private:
  const api::Client target_;
  const ModuleView module_;
  const log::Logger logger_;
};

// The metrics of one statistics answer, in the order of `descs` (at least four: client count
// as a gauge, client maximum, bytes in and bytes out as counters), each with `label_values`.
// None when `answer` or its data is absent. A metric the library refuses to make (a label
// value that is not UTF-8) is left out by itself.
std::vector<metrics::Metric> ResponseStatsToMetrics(const api::ResponseStats* answer,
                                                    std::span<const metrics::Desc* const> descs,
                                                    std::vector<std::string> label_values);

// Hands the four metrics of one push entry to `sink`, one by one: up (1, whatever the state;
// the state is its label), sequence, sent bytes, total sent bytes. "vhost" and "app" are the
// names walked, never the entry's own; "stream" is the entry's stream name, empty without a
// stream. A metric the library refuses to make is skipped and the next one still made.
void SendPushMetrics(metrics::MetricSink& sink, const api::ResponsePushData& push,
                     const std::string& vhost, const std::string& app);

}  // namespace mirt::prometheus
