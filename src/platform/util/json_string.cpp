#include "platform/util/json_string.h"

#include "platform/util/escape.h"

namespace mirt::util {
namespace {

// What JSON requires: the quote, the backslash and the control characters.
constexpr Escaper JsonTable(Escaper escaper) {
  for (int b = 0; b < 0x20; ++b) escaper.SetHex(static_cast<unsigned char>(b), "\\u00");
  escaper.Set('"', "\\\"");
  escaper.Set('\\', "\\\\");
  escaper.Set('\n', "\\n");
  escaper.Set('\r', "\\r");
  escaper.Set('\t', "\\t");
  return escaper;
}

constexpr Escaper Utf8JsonTable(Escaper escaper) {
  escaper = JsonTable(escaper);
  for (int b = 0x80; b < 0x100; ++b) escaper.Set(static_cast<unsigned char>(b), "\\ufffd");
  return escaper;
}

// U+2028 and U+2029 end lines in JavaScript.
constexpr bool IsJavaScriptLineEnd(char32_t c) { return c == 0x2028 || c == 0x2029; }

constexpr Escaper kMinimal = Utf8JsonTable(Escaper(Escaper::NonAscii::kUtf8));
constexpr Escaper kHtmlSafe = [] {
  Escaper escaper = Utf8JsonTable(Escaper(Escaper::NonAscii::kUtf8, IsJavaScriptLineEnd));
  escaper.SetHex('<', "\\u00");
  escaper.SetHex('>', "\\u00");
  escaper.SetHex('&', "\\u00");
  return escaper;
}();
constexpr Escaper kBytesAsTheyAre = JsonTable(Escaper());

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  out += '"';
  switch (escaping) {
    case JsonEscaping::kMinimal:
      kMinimal.Append(out, text);
      break;
    case JsonEscaping::kHtmlSafe:
      kHtmlSafe.Append(out, text);
      break;
    case JsonEscaping::kBytesAsTheyAre:
      kBytesAsTheyAre.Append(out, text);
      break;
  }
  out += '"';
}

}  // namespace mirt::util
