#include "platform/metrics/gathered.h"

#include <algorithm>
#include <cstring>

#include "platform/metrics/text_util.h"

namespace mirt::metrics::internal {

std::size_t WriteKey(std::string& keys, std::size_t used, const std::vector<std::string>& values) {
  // Room for the longest form: every byte a '\0' written as two.
  std::size_t bound = used;
  for (const std::string& v : values) bound += 2 * v.size() + 2;
  if (bound > keys.size()) keys.resize(std::max(bound, 2 * keys.size()));
  char* out = keys.data() + used;
  for (const std::string& v : values) {
    // Values with a '\0' are rare: copy the common case in one piece.
    if (std::memchr(v.data(), '\0', v.size()) == nullptr) {
      std::memcpy(out, v.data(), v.size());
      out += v.size();
    } else {
      for (const char c : v) {
        *out++ = c;
        if (c == '\0') *out++ = '\x01';
      }
    }
    *out++ = '\0';
    *out++ = '\0';
  }
  return static_cast<std::size_t>(out - keys.data());
}

const char* NextKeyValue(const char* p, std::string& value) {
  value.clear();
  for (;;) {
    // Every value ends in "\0\0", so the search stops inside the key.
    const char* nul = p + std::strlen(p);
    value.append(p, nul);
    if (nul[1] == '\0') return nul + 2;
    value += '\0';
    p = nul + 2;
  }
}

std::string MetricText(const GatheredFamily& family, const GatheredSeries& series) {
  std::vector<std::string> values(series.label_count);
  const char* p = family.keys.data() + series.key_offset;
  for (std::string& value : values) p = NextKeyValue(p, value);
  const Metric* detail = series.detail == kNoDetail ? nullptr : &family.details[series.detail];
  return MetricText(series.desc->sorted_label_names(), values, family.kind, series.value, detail);
}

}  // namespace mirt::metrics::internal
