#include "platform/metrics/encode.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metrics/encode_proto.h"
#include "platform/metrics/gathered.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text_util.h"
#include "platform/util/escape.h"
#include "platform/util/float_text.h"

namespace mirt::metrics {
namespace {

// Help texts escape '\\' and '\n'; label values also '"'.
constexpr util::Escaper kHelpText({{'\\', "\\\\"}, {'\n', "\\n"}});
constexpr util::Escaper kLabelValue({{'\\', "\\\\"}, {'\n', "\\n"}, {'"', "\\\""}});
static_assert(kLabelValue.MaxGrowth() == 2, "KeyLabels::Bound counts two bytes a byte");

char* Write(char* out, std::string_view text) {
  // An empty view may hold no pointer at all, which memcpy must not see.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The label pairs of one series: names from the descriptor with values from
// the family's keys. Write puts them comma-separated.
class KeyLabels {
 public:
  KeyLabels(const internal::GatheredFamily& family, const internal::GatheredSeries& series)
      : names_(series.desc->sorted_label_names()),
        key_(family.keys.data() + series.key_offset),
        key_size_(series.key_size),
        count_(series.label_count) {}
  bool empty() const { return count_ == 0; }
  // The most that Write can write: escaping at most doubles a value.
  std::size_t Bound() const {
    std::size_t bound = 2 * std::size_t{key_size_};
    for (std::uint32_t i = 0; i < count_; ++i) bound += names_[i].size() + 4;
    return bound;
  }
  char* Write(char* out) const {
    const char* p = key_;
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (i > 0) *out++ = ',';
      out = metrics::Write(out, names_[i]);
      *out++ = '=';
      *out++ = '"';
      p = internal::EscapeKeyValue(
          p, [&out](const char* q) { return kLabelValue.WriteToNul(out, q); },
          [&out] { *out++ = '\0'; });  // the format keeps a '\0' as it is
      *out++ = '"';
    }
    return out;
  }

 private:
  const std::vector<std::string>& names_;
  const char* key_;
  std::uint32_t key_size_;
  std::uint32_t count_;
};

// One series' values.
struct Values {
  Metric::Kind kind;
  double value;  // the sum for summaries and histograms
  std::uint64_t count = 0;
  const std::vector<std::pair<double, double>>* quantiles = nullptr;
  const std::vector<std::pair<double, std::uint64_t>>* buckets = nullptr;
};

// One sample line, written in place: `out` grows by a bound of the line's
// length first, so that the line needs no appends of its own.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const KeyLabels& labels, const char* extra_name, double extra_value,
                  double value) {
  const std::string_view extra = extra_name != nullptr ? extra_name : "";
  const std::size_t bound =
      name.size() + suffix.size() + labels.Bound() + extra.size() + 2 * util::kMaxFloatText + 8;
  const std::size_t at = out.size();
  out.resize(at + bound);
  char* w = out.data() + at;
  w = Write(w, name);
  w = Write(w, suffix);
  const bool no_labels = labels.empty();
  if (!no_labels || extra_name != nullptr) {
    *w++ = '{';
    w = labels.Write(w);
    if (extra_name != nullptr) {
      if (!no_labels) *w++ = ',';
      w = Write(w, extra);
      *w++ = '=';
      *w++ = '"';
      w = util::WriteFloat(w, extra_value);
      *w++ = '"';
    }
    *w++ = '}';
  }
  *w++ = ' ';
  w = util::WriteFloat(w, value);
  *w++ = '\n';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void AppendMetric(std::string& out, std::string_view name, const KeyLabels& labels,
                  const Values& v) {
  switch (v.kind) {
    case Metric::Kind::kCounter:
    case Metric::Kind::kGauge:
    case Metric::Kind::kUntyped:
      AppendSample(out, name, {}, labels, nullptr, 0, v.value);
      break;
    case Metric::Kind::kSummary:
      for (const auto& [q, value] : *v.quantiles) {
        AppendSample(out, name, {}, labels, "quantile", q, value);
      }
      AppendSample(out, name, "_sum", labels, nullptr, 0, v.value);
      AppendSample(out, name, "_count", labels, nullptr, 0, static_cast<double>(v.count));
      break;
    case Metric::Kind::kHistogram: {
      bool inf_seen = false;
      for (const auto& [bound, count] : *v.buckets) {
        AppendSample(out, name, "_bucket", labels, "le", bound, static_cast<double>(count));
        if (std::isinf(bound) && bound > 0) inf_seen = true;
      }
      if (!inf_seen) {
        AppendSample(out, name, "_bucket", labels, "le", INFINITY, static_cast<double>(v.count));
      }
      AppendSample(out, name, "_sum", labels, nullptr, 0, v.value);
      AppendSample(out, name, "_count", labels, nullptr, 0, static_cast<double>(v.count));
      break;
    }
    case Metric::Kind::kInvalid:
      break;
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  const char* type_name) {
  out.append("# HELP ", 7);
  out.append(name);
  out += ' ';
  kHelpText.Append(out, help);
  out += '\n';
  out.append("# TYPE ", 7);
  out.append(name);
  out += ' ';
  out += type_name;
  out += '\n';
}

const char* TypeName(Metric::Kind kind) {
  switch (kind) {
    case Metric::Kind::kCounter:
      return "counter";
    case Metric::Kind::kGauge:
      return "gauge";
    case Metric::Kind::kSummary:
      return "summary";
    case Metric::Kind::kHistogram:
      return "histogram";
    default:
      return "untyped";
  }
}

// The text format, from a family that the gathering has already made
// consistent: nothing can fail.
void EncodeText(const internal::GatheredFamily& family, std::string& out) {
  const std::string& name = family.desc->name();
  AppendHeader(out, name, family.desc->help(), TypeName(family.kind));
  const std::size_t start = out.size();
  bool reserved = false;
  for (const internal::GatheredSeries& series : family.series) {
    Values v{family.kind, series.value};
    if (series.detail != internal::kNoDetail) {
      using internal::MetricAccess;
      const Metric& metric = family.details[series.detail];
      v.count = MetricAccess::count(metric);
      v.quantiles = &MetricAccess::quantiles(metric);
      v.buckets = &MetricAccess::buckets(metric);
    }
    AppendMetric(out, name, KeyLabels(family, series), v);
    if (!reserved) {
      // Series of one family are alike in length: room for all of them at
      // once, judged by the first, spares the copies of a growing buffer.
      reserved = true;
      const std::size_t first = out.size() - start;
      out.reserve(out.size() + (first + first / 4) * (family.series.size() - 1));
    }
  }
}

}  // namespace

void AppendSampleValue(std::string& out, double v) { util::AppendFloat(out, v); }

FamilyEncoder::FamilyEncoder(const GatherResult& gathered, Format format)
    : families_(gathered.gathered_), format_(format) {}

FamilyEncoder::~FamilyEncoder() = default;

std::size_t FamilyEncoder::size() const { return families_.size(); }

void FamilyEncoder::Encode(std::size_t i, std::string& out) {
  const internal::GatheredFamily& family = families_[i];
  switch (format_) {
    case Format::kText:
      EncodeText(family, out);
      break;
    case Format::kProtoDelimited:
      internal::AppendDelimited(family, sizes_, out);
      break;
    case Format::kProtoText:
      internal::AppendProtoText(family, /*single_line=*/false, out);
      break;
    case Format::kProtoCompactText:
      internal::AppendProtoText(family, /*single_line=*/true, out);
      break;
  }
}

}  // namespace mirt::metrics
