// The form a gathering produces before any encoding: per family its first
// descriptor and type, one contiguous buffer of label values, and a compact
// record per series in exposition order. Label names stay with the
// descriptors (Desc::sorted_label_names), so no per-series objects remain
// once a metric has been checked. Private to platform/metrics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/metrics/metric.h"

namespace mirt::metrics::internal {

// One series. Its label values are a key in GatheredFamily::keys: each value
// followed by "\0\0", a '\0' inside a value written as "\0\x01". Compared as
// bytes, two keys then order like their values compared label by label.
struct GatheredSeries {
  // The key's first 16 bytes as two big-endian words, zero-padded, so that
  // most comparisons settle without touching the keys.
  std::uint64_t key_prefix[2];
  std::uint32_t key_offset;
  std::uint32_t key_size;
  std::uint32_t label_count;
  std::uint32_t detail;  // index into GatheredFamily::details, or kNoDetail
  double value;          // the sum for summaries and histograms
  const Desc* desc;      // label names: desc->sorted_label_names()
  std::uint64_t seq;     // arrival order in the gathering
};
inline constexpr std::uint32_t kNoDetail = 0xFFFFFFFFu;

// Plain data, read only once the gathering has finished.
struct GatheredFamily {
  // The family's name and help text are those of this descriptor, the first
  // one of the name that the gathering accepted.
  const Desc* desc = nullptr;
  Metric::Kind kind = Metric::Kind::kUntyped;
  std::string keys;
  // Sorted by label values, without duplicates; never empty once gathered.
  std::vector<GatheredSeries> series;
  // Summaries and histograms keep their metric for its quantiles or buckets.
  std::vector<Metric> details;
};

// Writes the key of `values` into `keys` from byte `used` on, growing `keys`
// ahead of what is used; returns the bytes used after it.
std::size_t WriteKey(std::string& keys, std::size_t used, const std::vector<std::string>& values);
// Decodes the value at `p` into `value`; returns where the next one begins.
const char* NextKeyValue(const char* p, std::string& value);

// Escapes the value at `p` on its way out: `escape(q)` escapes the bytes from
// `q` up to the next '\0' and returns where that is; `nul()` writes a '\0' of
// the value. Returns where the next value begins.
template <typename Escape, typename Nul>
const char* EscapeKeyValue(const char* p, Escape&& escape, Nul&& nul) {
  for (;;) {
    p = escape(p);
    if (p[1] == '\0') return p + 2;
    nul();  // "\0\x01"
    p += 2;
  }
}

// The series in the form error texts show (MetricText in text_util.h).
std::string MetricText(const GatheredFamily& family, const GatheredSeries& series);

// What the encoders read of a Metric beyond its public accessors.
struct MetricAccess {
  static std::uint64_t count(const Metric& m);
  static const std::vector<std::pair<double, double>>& quantiles(const Metric& m);
  static const std::vector<std::pair<double, std::uint64_t>>& buckets(const Metric& m);
  // Metric::value_, which is not otherwise public.
  static double value(const Metric& m) { return m.value_; }
};

}  // namespace mirt::metrics::internal
