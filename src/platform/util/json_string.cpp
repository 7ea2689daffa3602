#include "platform/util/json_string.h"

#include "platform/util/utf8.h"

namespace mirt::util {
namespace {

void AppendByteEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  const bool html = escaping == JsonEscaping::kHtmlSafe;
  const auto plain = [html](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' &&
           !(html && (b == '<' || b == '>' || b == '&'));
  };
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes that need no escape are copied in one go.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else if (html && length == 3 && b == 0xe2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        // U+2028 and U+2029 end lines in JavaScript.
        out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text, i, length);
        i += length;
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
      default:  // other controls, and < > & when escaping for HTML
        AppendByteEscape(out, b);
    }
    ++i;
  }
  out += '"';
}

}  // namespace mirt::util
