/*
 * Checks the spelling of metric and label names, and renders a metric as text made of name:{...}
 * groups. The short MetricText takes a metric apart for the long one, which writes the labels
 * first and then one group chosen by kind. Separators depend on what the output string already
 * holds, so the order of the appends matters.
 */
#include "platform/metrics/text_util.h"

#include <cmath>
#include <cstdint>

#include "platform/metrics/gathered.h"
#include "platform/util/float_text.h"
#include "platform/util/quote.h"

namespace mirt::metrics::internal {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A colon may stand anywhere, a digit anywhere but first: "a1" and ":a" pass, "1a" fails.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsNameStart(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Only a double underscore is refused as a prefix, so "_a" passes; substr clamps, so a
  // one-character name is fine.
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsNameStart(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

namespace {

void AppendTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    util::AppendFloat(out, v);
  }
}

void AppendField(std::string& out, const char* name, double v) {
  // back() needs a non-empty string, so a group must be open already. The first field follows '{'
  // directly, later ones get a space: "{sample_count:3 sample_sum:".
  if (out.back() != '{') out += ' ';
  out += name;
  out += ':';
  AppendTextFloat(out, v);
}

// Integers bypass double, so counts above 2^53 keep every digit.
void AppendField(std::string& out, const char* name, std::uint64_t v) {
  if (out.back() != '{') out += ' ';
  out += name;
  out += ':';
  out += std::to_string(v);
}

}  // namespace

// `names` must be at least as long as `values`, as they pair by index. `detail` is read only for
// summaries and histograms, where `value` is the sum; other kinds may pass null.
std::string MetricText(const std::vector<std::string>& names,
                       const std::vector<std::string>& values, Metric::Kind kind, double value,
                       const Metric* detail) {
  std::string out;
  if (kind == Metric::Kind::kInvalid) return out;
  auto open = [&out](const char* name) {
    if (!out.empty()) out += ' ';
    out += name;
    out += ":{";
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    open("label");
    out += "name:";
    util::AppendQuoted(out, names[i]);
    out += " value:";
    util::AppendQuoted(out, values[i]);
    out += '}';
  }
  switch (kind) {
    case Metric::Kind::kCounter:
    case Metric::Kind::kGauge:
    case Metric::Kind::kUntyped:
      open(kind == Metric::Kind::kCounter ? "counter"
           : kind == Metric::Kind::kGauge ? "gauge"
                                          : "untyped");
      AppendField(out, "value", value);
      out += '}';
      break;
    case Metric::Kind::kSummary:
      open("summary");
      AppendField(out, "sample_count", MetricAccess::count(*detail));
      AppendField(out, "sample_sum", value);
      for (const auto& [q, v] : MetricAccess::quantiles(*detail)) {
        out += " quantile:{";
        AppendField(out, "quantile", q);
        AppendField(out, "value", v);
        out += '}';
      }
      out += '}';
      break;
    case Metric::Kind::kHistogram:
      open("histogram");
      AppendField(out, "sample_count", MetricAccess::count(*detail));
      AppendField(out, "sample_sum", value);
      // Counts are written as stored; nothing is added up here.
      for (const auto& [bound, count] : MetricAccess::buckets(*detail)) {
        out += " bucket:{";
        AppendField(out, "cumulative_count", count);
        AppendField(out, "upper_bound", bound);
        out += '}';
      }
      out += '}';
      break;
    case Metric::Kind::kInvalid:
      break;
  }
  return out;
}

std::string MetricText(const Metric& metric) {
  return MetricText(metric.desc().sorted_label_names(), metric.label_values(), metric.kind(),
                    MetricAccess::value(metric), &metric);
}

}  // namespace mirt::metrics::internal
