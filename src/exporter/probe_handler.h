// The /probe endpoint of the multi-target pattern: one exporter walking any media server
// that `probe.targets` admits, with the settings of the module the query names.
#pragma once

#include "exporter/config_data.h"
#include "platform/http_server/handler.h"

namespace mirt::exporter {

// The handler for `GET /probe?target=URL&module=NAME` over `config`, which must have a
// `probe` block and outlive the handler; its logger is the walks' logger. A target without
// a scheme is taken as "http://TARGET"; the URL so made must match `probe.targets` in full,
// or the answer is 400 and the target is never contacted. No `module` means "default", the
// top-level settings; an unknown one is 400 too. Otherwise the target is walked as /metrics
// walks `api.url` (metrics::ProbeServer): scrapes of the same target and module that overlap
// share one walk, and the walk keeps to the scrape's deadline and stops when its scrapers
// are gone. The walk of a (target, module) not probed for kProbeIdle is forgotten.
// Thread-safe.
http_server::Handler NewProbeHandler(const configData& config);

inline constexpr std::chrono::minutes kProbeIdle{5};

}  // namespace mirt::exporter
