#include "platform/metrics/text_util.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "io/prometheus/client/metrics.pb.h"

namespace mirt::metrics::internal {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes), or 0.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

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

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    // Label values are mostly ASCII: skip eight such bytes at a time.
    if (n >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        n -= 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      --n;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p, n);
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    const unsigned char c = *p;
    const std::size_t len = Utf8SequenceLength(p, n);
    if (len == 0) {
      AppendHexByte(out, c);
      ++p;
      --n;
      continue;
    }
    if (len > 1) {
      // C1 controls (U+0080..U+009F) are not printable.
      if (len == 2 && c == 0xC2 && p[1] < 0xA0) {
        out += "\\u00";
        static constexpr char kHex[] = "0123456789abcdef";
        out += kHex[p[1] >> 4];
        out += kHex[p[1] & 0xF];
      } else {
        out.append(reinterpret_cast<const char*>(p), len);
      }
      p += len;
      n -= len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++p;
    --n;
  }
  out += '"';
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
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
        out.append(buf, r.ptr);
        return;
      }
      const char* d = buf[0] == '-' ? buf + 1 : buf;
      const char* end = r.ptr;
      const int exp = static_cast<int>(end - d) - 1;
      while (end > d + 1 && end[-1] == '0') --end;
      if (buf[0] == '-') out += '-';
      out += *d;
      if (end > d + 1) {
        out += '.';
        out.append(d + 1, end);
      }
      out += "e+";
      if (exp < 10) out += '0';
      char eb[4];
      const auto er = std::to_chars(eb, eb + sizeof eb, exp);
      out.append(eb, er.ptr);
      return;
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
  if (negative) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, er.ptr);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
  } else {
    out.append(digits, int_digits);
    out += '.';
    out.append(digits + int_digits, nd - int_digits);
  }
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

std::string MetricText(const io::prometheus::client::Metric& metric) {
  std::string out;
  auto open = [&out](const char* name) {
    if (!out.empty()) out += ' ';
    out += name;
    out += ":{";
  };
  for (const auto& label : metric.label()) {
    open("label");
    out += "name:";
    AppendQuoted(out, label.name());
    out += " value:";
    AppendQuoted(out, label.value());
    out += '}';
  }
  if (metric.has_gauge()) {
    open("gauge");
    AppendField(out, "value", metric.gauge().value());
    out += '}';
  }
  if (metric.has_counter()) {
    open("counter");
    AppendField(out, "value", metric.counter().value());
    out += '}';
  }
  if (metric.has_summary()) {
    open("summary");
    AppendField(out, "sample_count", metric.summary().sample_count());
    AppendField(out, "sample_sum", metric.summary().sample_sum());
    for (const auto& q : metric.summary().quantile()) {
      out += " quantile:{";
      AppendField(out, "quantile", q.quantile());
      AppendField(out, "value", q.value());
      out += '}';
    }
    out += '}';
  }
  if (metric.has_untyped()) {
    open("untyped");
    AppendField(out, "value", metric.untyped().value());
    out += '}';
  }
  if (metric.has_histogram()) {
    open("histogram");
    AppendField(out, "sample_count", metric.histogram().sample_count());
    AppendField(out, "sample_sum", metric.histogram().sample_sum());
    for (const auto& b : metric.histogram().bucket()) {
      out += " bucket:{";
      AppendField(out, "cumulative_count", b.cumulative_count());
      AppendField(out, "upper_bound", b.upper_bound());
      out += '}';
    }
    out += '}';
  }
  if (metric.has_timestamp_ms()) {
    if (!out.empty()) out += ' ';
    out += "timestamp_ms:" + std::to_string(metric.timestamp_ms());
  }
  return out;
}

}  // namespace mirt::metrics::internal
