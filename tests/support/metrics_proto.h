// The metrics data model's messages for the tests: metrics and gatherings as
// libprotobuf sees them, and libprotobuf's own encodings, which the
// exposition's protocol-buffer forms must equal byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/negotiate.h"
#include "platform/metrics/registry.h"
#include "platform/util/result.h"

namespace mirt::metrics {

namespace pb = ::io::prometheus::client;

namespace test_support {

// Sets the value of `out`, a metric of `kind`: `value` (the sum of a summary or a
// histogram), and for those two their count and quantiles or cumulative buckets.
void SetValue(Metric::Kind kind, double value, std::uint64_t count,
              const std::vector<std::pair<double, double>>& quantiles,
              const std::vector<std::pair<double, std::uint64_t>>& buckets, pb::Metric* out);

// Fills `out` with the metric's labels, sorted by name, and its value. Fails
// for a metric made by NewInvalidMetric, with the error it was made with.
util::Status WriteMetric(const Metric& metric, pb::Metric* out);

// The families of a gathering as libprotobuf reads them from their delimited
// encoding (FamilyEncoder); throws std::logic_error when they do not read
// back exactly.
std::vector<pb::MetricFamily> ProtoFamilies(const GatherResult& gathered);

// `family` in a protocol-buffer format as libprotobuf writes it, laid out as
// the exposition lays out each family: the message after its length as a
// varint (SerializeDelimitedToZeroCopyStream), or TextFormat::Printer's text,
// in its single-line mode for kProtoCompactText without that mode's trailing
// blank, followed by a newline.
std::string LibprotobufEncoding(const pb::MetricFamily& family, Format format);

}  // namespace test_support
}  // namespace mirt::metrics
