// JSON text as log entries write it. Public so that code rendering values for the log (the
// configuration's initial fields) writes them exactly as the log's own fields.
#pragma once

#include <string>
#include <string_view>

namespace mirt::log {

// Appends `text` as a JSON string: `"` and `\` preceded by a backslash; \n, \r and \t; other
// bytes below 0x20 as \u00xx (lower-case hex); each byte that is not valid UTF-8 as \ufffd;
// everything else as it is.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `value` in plain decimal with the fewest fraction digits that read back exactly,
// never with an exponent; NaN and the infinities as the JSON strings "NaN", "+Inf", "-Inf".
void AppendJsonFloat(std::string& out, double value);

}  // namespace mirt::log
