#include "platform/metrics/gathered.h"

#include <cstring>

#include "io/prometheus/client/metrics.pb.h"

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

void WriteSeries(const GatheredFamily& family, const GatheredSeries& series, pb::Metric* out) {
  const std::vector<std::string>& names = series.desc->sorted_label_names();
  auto* labels = out->mutable_label();
  labels->Reserve(static_cast<int>(series.label_count));
  const char* p = family.keys.data() + series.key_offset;
  std::string value;
  for (std::uint32_t i = 0; i < series.label_count; ++i) {
    p = NextKeyValue(p, value);
    pb::LabelPair* pair = labels->Add();
    pair->set_name(names[i]);
    pair->set_value(value);
  }
  switch (family.kind) {
    case Metric::Kind::kCounter:
      out->mutable_counter()->set_value(series.value);
      break;
    case Metric::Kind::kGauge:
      out->mutable_gauge()->set_value(series.value);
      break;
    case Metric::Kind::kUntyped:
      out->mutable_untyped()->set_value(series.value);
      break;
    default:
      (void)family.details[series.detail].WriteValue(out);
      break;
  }
}

}  // namespace mirt::metrics::internal
