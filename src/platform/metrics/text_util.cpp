#include "platform/metrics/text_util.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/metrics/gathered.h"
#include "platform/util/quote.h"

namespace mirt::metrics::internal {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsNameStart(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsNameStart(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

char* WriteFloat(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  // Most values are integers (counts, byte totals). Below 2^53 every integer
  // is exact, so its shortest digits are its decimal digits without trailing
  // zeros: no float conversion is needed.
  if (v > -9007199254740992.0 && v < 9007199254740992.0) {
    const auto i = static_cast<std::int64_t>(v);
    if (static_cast<double>(i) == v) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, i);
      if (i > -1000000 && i < 1000000) {
        std::memcpy(out, buf, static_cast<std::size_t>(r.ptr - buf));
        return out + (r.ptr - buf);
      }
      const char* d = buf[0] == '-' ? buf + 1 : buf;
      const char* end = r.ptr;
      const int exp = static_cast<int>(end - d) - 1;
      while (end > d + 1 && end[-1] == '0') --end;
      if (buf[0] == '-') *out++ = '-';
      *out++ = *d;
      if (end > d + 1) {
        *out++ = '.';
        std::memcpy(out, d + 1, static_cast<std::size_t>(end - d - 1));
        out += end - d - 1;
      }
      *out++ = 'e';
      *out++ = '+';
      if (exp < 10) *out++ = '0';
      return std::to_chars(out, out + 4, exp).ptr;
    }
  }
  // std::to_chars in scientific form gives the shortest digits that read back
  // exactly, as "d.ddde±XX"; lay them out as %g would with those digits.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  const char* q = p;
  for (; q < end && *q != 'e'; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), end, exp);
  if (negative) *out++ = '-';
  if (exp < -4 || exp >= 6) {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, nd - 1);
      out += nd - 1;
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) *out++ = '0';
    return std::to_chars(out, out + 4, a).ptr;
  }
  if (exp < 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-exp - 1));
    out += -exp - 1;
    std::memcpy(out, digits, nd);
    return out + nd;
  }
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  if (nd <= int_digits) {
    std::memcpy(out, digits, nd);
    out += nd;
    std::memset(out, '0', int_digits - nd);
    return out + (int_digits - nd);
  }
  std::memcpy(out, digits, int_digits);
  out += int_digits;
  *out++ = '.';
  std::memcpy(out, digits + int_digits, nd - int_digits);
  return out + (nd - int_digits);
}

void AppendFloat(std::string& out, double v) {
  char buffer[kMaxFloatText];
  out.append(buffer, WriteFloat(buffer, v));
}

namespace {

void AppendTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    AppendFloat(out, v);
  }
}

void AppendField(std::string& out, const char* name, double v) {
  if (out.back() != '{') out += ' ';
  out += name;
  out += ':';
  AppendTextFloat(out, v);
}

void AppendField(std::string& out, const char* name, std::uint64_t v) {
  if (out.back() != '{') out += ' ';
  out += name;
  out += ':';
  out += std::to_string(v);
}

}  // namespace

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
