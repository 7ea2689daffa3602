// Encoding gathered families in the exposition formats.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/metrics/negotiate.h"

namespace mirt::metrics {

class GatherResult;
namespace internal {
struct GatheredFamily;
}

// Encodes the families of one gathering, one at a time, in their order, each
// written straight from the gathering's own form: the text format 0.0.4; the
// wire encoding of a MetricFamily message preceded by its length as a varint;
// the message's protocol-buffer text form or its one-line form, each followed
// by a newline. The protocol-buffer forms are byte for byte what libprotobuf
// writes for the same message (SerializeToString; TextFormat::Printer with
// its default options, the one-line form without its trailing blank).
// Not thread-safe: one encoder serves one answer. `gathered` must outlive it.
class FamilyEncoder {
 public:
  FamilyEncoder(const GatherResult& gathered, Format format);
  ~FamilyEncoder();
  FamilyEncoder(const FamilyEncoder&) = delete;
  FamilyEncoder& operator=(const FamilyEncoder&) = delete;

  std::size_t size() const;
  // Appends family `i` to `out`. A gathered family is consistent, so this
  // cannot fail.
  void Encode(std::size_t i, std::string& out);

 private:
  const std::vector<internal::GatheredFamily>& families_;
  Format format_;
  std::vector<std::size_t> sizes_;  // the delimited form's scratch room
};

// Appends `v` as the text format writes sample values: the shortest text that
// reads back exactly, in %g layout ("1e+06", "123456", "0.0001", "1e-05"), and
// "+Inf", "-Inf", "NaN".
void AppendSampleValue(std::string& out, double v);

}  // namespace mirt::metrics
