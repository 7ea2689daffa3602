/*
 * The text is read left to right as number and unit pairs, each scaled to nanoseconds and added to
 * a running double, which becomes an integer only at the end. Units may repeat and come in any
 * order, since nothing compares one pair with the next.
 */
#include "platform/util/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "platform/util/quote.h"

namespace mirt::util {
namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// The minute and hour products do not fit a 32-bit int, so they start from an std::int64_t.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", std::int64_t{60} * 1000 * 1000 * 1000},
    {"h", std::int64_t{3600} * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Quotes the whole input, not just the part that failed.
  const auto invalid = [&] { return Error("time: invalid duration " + Quote(text)); };
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The number: digits, optionally a point and more digits, at least one digit in all.
    double value = 0;
    // Set by digits on either side of the point, so ".5s" and "1.s" pass while ".s" fails. A
    // leading sign also ends up here without digits, which is how negative durations are refused.
    bool digits = false;
    for (; i < text.size() && IsDigit(text[i]); ++i, digits = true) {
      value = value * 10 + (text[i] - '0');
    }
    if (i < text.size() && text[i] == '.') {
      double scale = 0.1;
      for (++i; i < text.size() && IsDigit(text[i]); ++i, digits = true, scale /= 10) {
        value += (text[i] - '0') * scale;
      }
    }
    if (!digits) return invalid();
    // The unit: everything up to the next digit or point.
    const std::size_t unit_start = i;
    while (i < text.size() && !IsDigit(text[i]) && text[i] != '.') ++i;
    // Taking the whole run keeps "ms" from being read as "m". Blanks become part of the unit too,
    // so "5 s" fails as an unknown unit.
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit.empty()) return Error("time: missing unit in duration " + Quote(text));
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) {
      return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(text));
    }
    // For "1m30s" this adds 60e9, then 30e9.
    total += value * static_cast<double>(found->nanoseconds);
    if (total > kMax) return invalid();
  }
  // The cast drops any fraction of a nanosecond: "1.5ns" becomes 1.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace mirt::util
