// Text helpers shared by the metrics library's units: name rules, float layout,
// the one-line form of a metric in error texts.
// Private to platform/metrics.
#pragma once

#include <string>
#include <string_view>

#include "platform/metrics/metric.h"

namespace io::prometheus::client {
class Metric;
enum MetricType : int;
}  // namespace io::prometheus::client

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

// The data model's type of a metric kind; an invalid metric counts as untyped.
io::prometheus::client::MetricType ProtoType(Metric::Kind kind);

// A metric in the one-line text form that error texts show, e.g.
// `label:{name:"a" value:"x"} gauge:{value:1}`.
std::string MetricText(const io::prometheus::client::Metric& metric);

}  // namespace mirt::metrics::internal
