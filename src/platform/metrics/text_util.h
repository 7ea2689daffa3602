// Text helpers shared by the metrics library's units: name rules and
// the one-line form of a metric in error texts.
// Private to platform/metrics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metric.h"

namespace mirt::metrics::internal {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__".
bool IsValidLabelName(std::string_view name);

// A metric in the one-line text form that error texts show, e.g.
// `label:{name:"a" value:"x"} gauge:{value:1}`: its label pairs (`values`
// follow `names`), then its value; `detail` is the metric that holds a
// summary's or histogram's count and quantiles or buckets. An invalid metric
// shows as "".
std::string MetricText(const std::vector<std::string>& names,
                       const std::vector<std::string>& values, Metric::Kind kind, double value,
                       const Metric* detail);
std::string MetricText(const Metric& metric);

}  // namespace mirt::metrics::internal
