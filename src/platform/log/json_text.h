// Numbers as log entries write them; strings go through util::AppendJsonString.
#pragma once

#include <string>
#include <string_view>

namespace mirt::log {

// Appends `value` in plain decimal with the fewest fraction digits that read back exactly,
// never with an exponent; NaN and the infinities as the JSON strings "NaN", "+Inf", "-Inf".
void AppendJsonFloat(std::string& out, double value);

}  // namespace mirt::log
