#include "platform/log/json_text.h"

#include <charconv>
#include <cmath>

#include "platform/util/quote.h"

namespace mirt::log {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes that need no escape are copied in one go.
    std::size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++run;
    }
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      char32_t code_point = 0;
      const std::size_t size = util::DecodeUtf8(text.substr(i), code_point);
      if (size == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, size);
        i += size;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    ++i;
  }
  out += '"';
}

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
