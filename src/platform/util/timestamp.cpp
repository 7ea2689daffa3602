/*
 * Reads a date, a time and an offset from left to right and turns them into seconds since the
 * epoch. The small readers share one position, which they advance only past what they accept, and
 * the first mismatch ends the parse without a value. Fields are checked for range before the
 * calendar arithmetic, and the fraction stays an integer over a power of ten until the last
 * division.
 */
#include "platform/util/timestamp.h"

#include <cstdint>

namespace mirt::util {
namespace {

// Reads exactly `digits` decimal digits at `at`, advancing it.
bool Digits(std::string_view text, std::size_t& at, int digits, int& out) {
  // The position never exceeds the size, so this unsigned subtraction cannot wrap.
  if (text.size() - at < static_cast<std::size_t>(digits)) return false;
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += digits;
  out = value;
  return true;
}

bool Expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero; taking off 399 first rounds down instead. January of year 0
  // has y = -1 here and gets era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<double> ParseTimestamp(std::string_view text) {
  std::size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, at, 4, year) || !Expect(text, at, '-') || !Digits(text, at, 2, month) ||
      !Expect(text, at, '-') || !Digits(text, at, 2, day)) {
    return std::nullopt;
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) {
    return std::nullopt;
  }
  ++at;
  if (!Digits(text, at, 2, hour) || !Expect(text, at, ':') || !Digits(text, at, 2, minute) ||
      !Expect(text, at, ':') || !Digits(text, at, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before DaysIn runs, because DaysIn uses it as an index into its table.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // Up to microseconds, kept as an integer: seconds and fraction together stay below 2^53,
  // so that one division gives the double nearest to the time written.
  std::int64_t fraction = 0;
  std::int64_t scale = 1;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    const std::size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // Digits after the sixth are read but dropped without rounding: ".1234567" gives 123456 over
      // 1000000.
      if (scale < 1000000) {
        fraction = fraction * 10 + (text[at] - '0');
        scale *= 10;
      }
    }
    if (at == first) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int offset_hours, offset_rest = 0;
    if (!Digits(text, at, 2, offset_hours)) return std::nullopt;
    if (at < text.size()) {
      // The result is ignored because the colon is optional; after "+09:" the missing digits still
      // fail on the next line.
      Expect(text, at, ':');
      if (!Digits(text, at, 2, offset_rest)) return std::nullopt;
    }
    if (offset_hours > 23 || offset_rest > 59) return std::nullopt;
    offset_minutes = sign * (offset_hours * 60 + offset_rest);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because local time east of Greenwich is ahead: "+09:00" is 540
  // minutes, so 32400 seconds come off.
  const std::int64_t seconds =
      days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  return static_cast<double>(seconds * scale + fraction) / static_cast<double>(scale);
}

}  // namespace mirt::util
