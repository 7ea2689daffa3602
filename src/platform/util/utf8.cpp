#include "platform/util/utf8.h"

#include <cstdint>
#include <cstring>

#include "platform/util/ascii.h"

namespace mirt::util {

std::size_t DecodeUtf8(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range allowed for the second byte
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

std::size_t Utf8SequenceLength(std::string_view bytes) {
  char32_t ignored;
  return DecodeUtf8(bytes, ignored);
}

bool IsValidUtf8(std::string_view text) {
  // Names and label values are mostly short and ASCII: one look at every byte's top bit
  // settles those.
  if (IsAscii(text)) return true;
  std::size_t i = 0;
  while (i < text.size()) {
    // Names and label values are mostly ASCII: skip eight such bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void SanitizeUtf8(std::string& text, std::size_t from) {
  std::size_t i = from;
  // The common case, plain ASCII, needs no decoding: eight bytes at a time, the
  // last eight (overlapping) for the rest.
  const auto ascii8 = [&text](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    return (word & 0x8080808080808080ULL) == 0;
  };
  while (i + 8 <= text.size() && ascii8(i)) i += 8;
  if (i + 8 > text.size() && i < text.size() && text.size() >= 8 && ascii8(text.size() - 8)) {
    i = text.size();
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  std::size_t length;
  while (i < text.size() && (length = Utf8SequenceLength(std::string_view(text).substr(i))) != 0) {
    i += length;
  }
  if (i >= text.size()) return;
  std::string fixed(text, 0, i);
  while (i < text.size()) {
    length = Utf8SequenceLength(std::string_view(text).substr(i));
    if (length == 0) {
      fixed += "\xef\xbf\xbd";
      ++i;
    } else {
      fixed.append(text, i, length);
      i += length;
    }
  }
  text = std::move(fixed);
}

}  // namespace mirt::util
