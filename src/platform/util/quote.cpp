#include "platform/util/quote.h"

#include "platform/util/escape.h"

namespace mirt::util {
namespace {

// The code points above ASCII that a reader cannot see; the rest of Unicode is written as is.
constexpr bool IsNonPrinting(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x2028 || c == 0x2029 || c == 0xfeff;
}

constexpr Escaper kQuoted = [] {
  Escaper escaper({}, Escaper::NonAscii::kUtf8, IsNonPrinting);
  escaper.SetHex(0x00, 0x1f, "\\x");
  escaper.SetHex(0x7f, 0xff, "\\x");  // from 0x80 up: bytes that are not part of UTF-8
  escaper.Set({{'"', "\\\""},
               {'\\', "\\\\"},
               {'\a', "\\a"},
               {'\b', "\\b"},
               {'\f', "\\f"},
               {'\n', "\\n"},
               {'\r', "\\r"},
               {'\t', "\\t"},
               {'\v', "\\v"}});
  return escaper;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  kQuoted.Append(out, text);
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace mirt::util
