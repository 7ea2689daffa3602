// The collector: configData's Describe and Collect (declared with the record in
// exporter/config_data.h, defined in collector.cpp) and the conversion of one statistics
// answer into metrics.
//
// Collect walks the media server, Walk.Concurrency requests at once: the vhosts; per host its
// statistics and applications; per application its statistics, pushes and streams; per
// stream its statistics; names the record's filters leave out are not walked, nor anything
// below them. With Metrics.Extended the statistics answers make the extended families too.
// Each metric goes to the sink as soon as it is made; a walk that would hand over more than
// Metrics.MaxSeries stops, logs a warning and fails the scrape with its text; so does a walk
// that would hold more than Walk.MaxWalkMemory (its steps, the names they share, the answers
// being read, counted as they arrive). An object whose name is longer than Walk.MaxNameLength
// is skipped, with all below it, and its list's error entry. Failed listings
// are logged through the record's logger with the fields "vhost", "app" and "error"; failed
// statistics calls and metrics that cannot be made are skipped silently. When the virtual
// hosts cannot be listed, the sink receives one metric carrying the error (the scrape then
// fails with its text) and "unable to fetch vhosts" is written at the panic level, which ends
// the walk inside Collect. Any number of walks may run at once: they read only the record and
// the catalogue.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "api/response_push.h"
#include "api/response_stats.h"
#include "exporter/config_data.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"

namespace mirt::prometheus {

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
