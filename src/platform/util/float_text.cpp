#include "platform/util/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace mirt::util {
namespace {

// A finite double as its shortest significant digits (no trailing zeros but a lone "0") and
// the decimal exponent of the first one.
struct Digits {
  bool negative = false;
  char digit[24];
  std::size_t count = 0;
  int exponent = 0;
};

char* Copy(char* out, const char* text, std::size_t size) {
  std::memcpy(out, text, size);
  return out + size;
}

// Below 2^53 every integer is exact, so its shortest digits are its decimal digits without
// trailing zeros: no float conversion is needed.
bool IsExactInteger(double v) {
  return v > -9007199254740992.0 && v < 9007199254740992.0 &&
         static_cast<double>(static_cast<std::int64_t>(v)) == v;
}

// An integer of a million or more in magnitude: its digits without the trailing zeros, in
// exponent form, as %g lays out an exponent of 6 or more.
char* WriteLargeInteger(char* out, std::int64_t i) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  const char* first = buf[0] == '-' ? buf + 1 : buf;
  const int exponent = static_cast<int>(end - first) - 1;
  while (end > first + 1 && end[-1] == '0') --end;
  if (buf[0] == '-') *out++ = '-';
  *out++ = *first;
  if (end > first + 1) {
    *out++ = '.';
    out = Copy(out, first + 1, static_cast<std::size_t>(end - first - 1));
  }
  *out++ = 'e';
  *out++ = '+';
  if (exponent < 10) *out++ = '0';
  return std::to_chars(out, out + 4, exponent).ptr;
}

// std::to_chars in scientific form gives the shortest digits that read back exactly, as
// "d.ddde±XX".
[[gnu::always_inline]] inline void ShortestDigits(double v, Digits& d) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  std::size_t count = 0;  // a local: stores through char pointers could alias d.count
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digit[count++] = *p;
  }
  d.count = count;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, d.exponent);
}

// Lays the digits out as %g would with that many of them.
[[gnu::always_inline]] inline char* LayOut(char* out, const Digits& d) {
  // Locals: stores through `out` could alias the fields of `d`.
  const char* digit = d.digit;
  const std::size_t count = d.count;
  const int exponent = d.exponent;
  if (d.negative) *out++ = '-';
  if (exponent < -4 || exponent >= 6) {
    *out++ = digit[0];
    if (count > 1) {
      *out++ = '.';
      out = Copy(out, digit + 1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-exponent - 1));
    out += -exponent - 1;
    return Copy(out, digit, count);
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (count <= integer_digits) {
    out = Copy(out, digit, count);
    std::memset(out, '0', integer_digits - count);
    return out + (integer_digits - count);
  }
  out = Copy(out, digit, integer_digits);
  *out++ = '.';
  return Copy(out, digit + integer_digits, count - integer_digits);
}

}  // namespace

char* WriteFloat(char* out, double v) {
  if (std::isnan(v)) return Copy(out, "NaN", 3);
  if (std::isinf(v)) return Copy(out, v > 0 ? "+Inf" : "-Inf", 4);
  // Most values are integers (counts, byte totals), and most of those small.
  if (IsExactInteger(v)) {
    const auto i = static_cast<std::int64_t>(v);
    if (i > -1000000 && i < 1000000) return std::to_chars(out, out + kMaxFloatText, i).ptr;
    return WriteLargeInteger(out, i);
  }
  Digits d;
  ShortestDigits(v, d);
  return LayOut(out, d);
}

void AppendFloat(std::string& out, double v) {
  char buffer[kMaxFloatText];
  out.append(buffer, WriteFloat(buffer, v));
}

void AppendFixedFloat(std::string& out, double v) {
  // 309 characters for the largest double, 326 for the smallest subnormal ("0.", 323 zeros,
  // "5").
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

void AppendScientificFloat(std::string& out, double v) {
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

void AppendFloat15Or17(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char buf[32];
  // Most values are integers (counts, byte totals); below 1e15 "%.15g" writes them digit for
  // digit, which the integer conversion does faster.
  if (std::fabs(v) < 1e15 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  // std::to_chars with a precision lays out as printf's %.*g does.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  double back = std::numeric_limits<double>::quiet_NaN();
  // Out of range (above the largest double once rounded) leaves `back` NaN: it does not read
  // back either.
  std::from_chars(buf, r.ptr, back);
  if (back != v) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

}  // namespace mirt::util
