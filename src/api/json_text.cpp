/*
 * Checks, repairs and writes UTF-8 text. One validator measures the sequence at the head of a
 * view, and both the in-place repair and the JSON string writer step through their text by its
 * answer: a length moves them past that many bytes, while 0 replaces a single byte and tries again
 * at the next. Nothing is kept between calls.
 */
#include "api/json_text.h"

namespace mirt::api {
namespace {

bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::size_t Utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t length;
  // Bounds of the second byte alone, narrowed after some lead bytes: e0 80 80 gives 0, since its
  // value would fit a shorter form.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;  // up to U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, so that b(1) and the loop below stay inside the view.
  if (bytes.size() < length || b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!Continuation(b(i))) return 0;
  }
  return length;
}

void SanitizeUtf8(std::string& text, std::size_t from) {
  // `from` has to be the start of a sequence, or the tail of a split one is replaced as stray
  // bytes. What lies before it is kept unchecked.
  std::size_t i = from;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  std::size_t valid;
  while (i < text.size() && (valid = Utf8SequenceLength(std::string_view(text).substr(i))) != 0) {
    i += valid;
  }
  if (i == text.size()) return;
  std::string fixed(text, 0, i);
  while (i < text.size()) {
    const std::size_t length = Utf8SequenceLength(std::string_view(text).substr(i));
    if (length == 0) {
      fixed += "\xef\xbf\xbd";
      // One byte at a time: e2 82 41 becomes two U+FFFD, then A.
      ++i;
    } else {
      fixed.append(text, i, length);
      i += length;
    }
  }
  text = std::move(fixed);
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else if (length == 3 && c == 0xe2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        // U+2028 and U+2029 end lines in JavaScript.
        out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text, i, length);
        i += length;
      }
      // The branches above have already moved i past the sequence.
      continue;
    }
    switch (c) {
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
      case '<':
      case '>':
      case '&':
        // Safe to embed in HTML.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace mirt::api
