// Encoding gathered families in the exposition formats.
#pragma once

#include <string>

#include "platform/metrics/negotiate.h"
#include "platform/util/result.h"

namespace io::prometheus::client {
class MetricFamily;
}

namespace mirt::metrics {

namespace pb = ::io::prometheus::client;

// Appends `family` to `out` in `format`: the text format 0.0.4; the wire
// encoding preceded by its length as a varint; the protocol-buffer text form
// or its one-line form, each followed by a newline. Fails, appending nothing,
// for a family without name or metrics or with a metric not of its type.
util::Status EncodeFamily(const pb::MetricFamily& family, Format format, std::string& out);

// Appends `v` as the text format writes sample values: the shortest text that
// reads back exactly, in %g layout ("1e+06", "123456", "0.0001", "1e-05"), and
// "+Inf", "-Inf", "NaN".
void AppendSampleValue(std::string& out, double v);

}  // namespace mirt::metrics
