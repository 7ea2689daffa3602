// Encoding gathered families in the exposition formats.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/negotiate.h"
#include "platform/util/result.h"

namespace io::prometheus::client {
class MetricFamily;
}

namespace mirt::metrics {

namespace pb = ::io::prometheus::client;

class GatherResult;
namespace internal {
struct GatheredFamily;
}

// Appends `family` to `out` in `format`: the text format 0.0.4; the wire
// encoding preceded by its length as a varint; the protocol-buffer text form
// or its one-line form, each followed by a newline. Fails, appending nothing,
// for a family without name or metrics or with a metric not of its type.
util::Status EncodeFamily(const pb::MetricFamily& family, Format format, std::string& out);

// Encodes the families of one gathering, one at a time, in their order. The
// text format is written straight from the gathering's own form; the
// protocol-buffer formats fill one MetricFamily message per family, reused
// from family to family, and encode it as EncodeFamily does. The output is
// the same as EncodeFamily's for each of GatherResult::families().
// Not thread-safe: one encoder serves one answer. `gathered` must outlive it.
class FamilyEncoder {
 public:
  FamilyEncoder(const GatherResult& gathered, Format format);
  ~FamilyEncoder();
  FamilyEncoder(const FamilyEncoder&) = delete;
  FamilyEncoder& operator=(const FamilyEncoder&) = delete;

  std::size_t size() const;
  // Appends family `i` to `out`; fails, appending nothing, as EncodeFamily
  // does.
  util::Status Encode(std::size_t i, std::string& out);

 private:
  const std::vector<internal::GatheredFamily>& families_;
  Format format_;
  std::unique_ptr<pb::MetricFamily> scratch_;  // protocol-buffer formats only
};

// Appends `v` as the text format writes sample values: the shortest text that
// reads back exactly, in %g layout ("1e+06", "123456", "0.0001", "1e-05"), and
// "+Inf", "-Inf", "NaN".
void AppendSampleValue(std::string& out, double v);

}  // namespace mirt::metrics
