/*
 * Writes NaN and the infinities as quoted strings, because JSON has no such numbers; finite values
 * go to util::AppendFixedFloat.
 */
#include "platform/log/json_text.h"

#include <cmath>

#include "platform/util/float_text.h"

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
  util::AppendFixedFloat(out, value);
}

}  // namespace mirt::log
