#include "platform/log/json_text.h"

#include <charconv>
#include <cmath>

namespace mirt::log {

void AppendJsonFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Shortest fixed notation takes 309 characters for the largest double and 326 for the
  // smallest subnormal ("0.", 323 zeros, "5").
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

}  // namespace mirt::log
