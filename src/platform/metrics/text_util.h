// Text helpers shared by the metrics library's units: name rules, float layout,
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

// Appends the shortest decimal text that reads back as `v`, laid out like
// printf's %g but with as many digits as needed: exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1e-05",
// "1.8446744073709552e+19"), plain otherwise ("123456", "0.0001").
// Infinities and NaN come out as "+Inf", "-Inf" and "NaN".
void AppendFloat(std::string& out, double v);
// The same, written at `out`, which has room for kMaxFloatText bytes; returns
// the end of what was written.
inline constexpr std::size_t kMaxFloatText = 32;
char* WriteFloat(char* out, double v);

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
