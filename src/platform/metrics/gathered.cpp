#include "platform/metrics/gathered.h"

#include <cstring>

#include "platform/metrics/text_util.h"

namespace mirt::metrics::internal {

void AppendKeyValue(std::string& keys, std::string_view value) {
  // Values with a '\0' are rare: copy the common case in one piece.
  const char* nul = static_cast<const char*>(std::memchr(value.data(), '\0', value.size()));
  if (nul == nullptr) {
    keys.append(value);
  } else {
    for (const char c : value) {
      keys += c;
      if (c == '\0') keys += '\x01';
    }
  }
  keys.append("\0\0", 2);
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
