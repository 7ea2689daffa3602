#include "platform/util/quote.h"

#include "platform/util/utf8.h"

namespace mirt::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, unsigned value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// The code points above ASCII that a reader cannot see; the rest of Unicode is written as is.
bool IsNonPrinting(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x2028 || c == 0x2029 || c == 0xfeff;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            AppendHexEscape(out, 'x', b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t size = DecodeUtf8(text.substr(i), c);
    if (size == 0) {
      AppendHexEscape(out, 'x', b, 2);
      ++i;
    } else {
      if (IsNonPrinting(c)) {
        AppendHexEscape(out, 'u', static_cast<unsigned>(c), 4);
      } else {
        out.append(text.substr(i, size));
      }
      i += size;
    }
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace mirt::util
