#include "platform/util/quote.h"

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

std::size_t DecodeUtf8(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range allowed for the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    size = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    size = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    size = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < size) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return 0;
  char32_t c = b0 & (0xff >> (size + 1));
  c = (c << 6) | (b1 & 0x3f);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xbf) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  code_point = c;
  return size;
}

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
