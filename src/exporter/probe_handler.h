// The /probe endpoint of the multi-target pattern: one exporter walking any media server
// that `probe.targets` admits, with the settings of the module the query names.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "exporter/config_data.h"
#include "platform/http_server/handler.h"
#include "platform/log/logger.h"
#include "platform/metrics/metrics_handler.h"
#include "platform/util/name_filter.h"

namespace mirt::exporter {

// How long the probe table keeps an entry, for each (target, module) probed lately its walk,
// shared gatherings and connections. How many entries it keeps is
// `probe.max_targets`: a probe of a new (target, module) when the table is full takes the
// place of the entry probed least recently, of those no probe is using; when every entry is
// in use, the probe is answered 503.
struct ProbeLimits {
  // An entry not probed for this long is forgotten, and its connections closed: checked
  // on each probe and every quarter of it in between.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
};

// The handler for `GET /probe?target=URL&module=NAME` over `config`, which must have a
// `probe` block and outlive the handler; `logger` is the walks' logger. A target without
// a scheme is taken as "http://TARGET"; the URL so made must match `probe.targets` in full,
// or the answer is 400 and the target is never contacted. No `module` means "default", the
// top-level settings; an unknown one is 400 too. Otherwise the target is walked as /metrics
// walks `api.url` (metrics::ProbeServer): scrapes of the same target and module that overlap
// share one walk, and the walk keeps to the scrape's deadline and stops when its scrapers
// are gone. Each (target, module) has connections of its own, closed when it is forgotten.
// Thread-safe.
http_server::Handler NewProbeHandler(const configData& config, const log::Logger& logger,
                                     ProbeLimits limits = {});

// Whether `url`, a request of a probe or a redirect met on the way, lies under a target that
// `targets` admits: the whole of it, or one of its first kTargetPrefixesTried prefixes that
// hold at least its scheme and authority and end where a path segment, the query or the
// fragment begins, matches in full. Every hop of a probe's walk is checked by it before it
// is sent; one outside fails its request with "redirect to a URL outside probe.targets".
// Costs at most kTargetPrefixesTried + 1 matches of at most the URL's length each.
bool TargetsAdmit(const util::Pattern& targets, std::string_view url);
inline constexpr std::size_t kTargetPrefixesTried = 16;

// The exporter's own counts of the probes it answers, by status (every status the handler
// answers with), and of those under way: on /metrics, beside the scrapes' counts.
extern const metrics::RequestMetricNames kProbeRequestMetrics;

}  // namespace mirt::exporter
