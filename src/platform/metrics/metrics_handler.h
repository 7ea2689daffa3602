// The HTTP handler that serves a registry's metrics: gathers on every request,
// negotiates the format, compresses on request, and counts its own scrapes.
#pragma once

#include "platform/http_server/handler.h"
#include "platform/metrics/registry.h"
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
util::Result<http_server::Handler> NewMetricsHandler(Registry& registry);

}  // namespace mirt::metrics
