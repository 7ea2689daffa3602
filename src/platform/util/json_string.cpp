#include "platform/util/json_string.h"

#include "platform/util/escape.h"

namespace mirt::util {
namespace {

// What JSON requires: the quote, the backslash and the control characters.
constexpr Escaper JsonTable(Escaper escaper) {
  escaper.SetHex(0x00, 0x1f, "\\u00");
  escaper.Set({{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}});
  return escaper;
}

// JSON of UTF-8 text: each byte that is not part of it becomes U+FFFD.
constexpr Escaper Utf8JsonTable(Escaper escaper) {
  escaper = JsonTable(escaper);
  for (int b = 0x80; b < 0x100; ++b) escaper.Set(static_cast<unsigned char>(b), "\\ufffd");
  return escaper;
}

// U+2028 and U+2029 end lines in JavaScript.
constexpr bool IsJavaScriptLineEnd(char32_t c) { return c == 0x2028 || c == 0x2029; }

constexpr Escaper kMinimal = Utf8JsonTable(Escaper({}, Escaper::NonAscii::kUtf8));
constexpr Escaper kHtmlSafe =
    Utf8JsonTable(Escaper({{'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}},
                          Escaper::NonAscii::kUtf8, IsJavaScriptLineEnd));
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
