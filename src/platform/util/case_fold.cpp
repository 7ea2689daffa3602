#include "platform/util/case_fold.h"

#include <cstdint>

#include "platform/util/utf8.h"

namespace mirt::util {

namespace {

// The next character of `text` at `i`, advancing `i`. Bytes that do not start a valid UTF-8
// sequence come back as themselves with `valid` false, so they only ever equal themselves.
std::uint32_t NextChar(std::string_view text, std::size_t& i, bool& valid) {
  char32_t c = 0;
  const std::size_t length = DecodeUtf8(text.substr(i), c);
  valid = length != 0;
  if (!valid) c = static_cast<unsigned char>(text[i]);
  i += valid ? length : 1;
  return c;
}

void AppendUtf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool In(std::uint32_t c, std::uint32_t first, std::uint32_t last) {
  return c >= first && c <= last;
}

// Ranges where upper and lower case alternate: the upper form has the even (or odd) code.
std::uint32_t FoldPair(std::uint32_t c, bool upper_is_even) {
  return ((c % 2) == 0) == upper_is_even ? c + 1 : c;
}

// The representative of c's case orbit: its lower-case form where it has one.
std::uint32_t Fold(std::uint32_t c) {
  if (c < 0x80) return In(c, 'A', 'Z') ? c + 0x20 : c;
  if (In(c, 0xC0, 0xDE) && c != 0xD7) return c + 0x20;
  switch (c) {
    case 0xB5:
      return 0x3BC;  // micro sign, Greek mu
    case 0x178:
      return 0xFF;
    case 0x17F:
      return 's';  // long s
    case 0x1E9E:
      return 0xDF;  // capital sharp s
    case 0x212A:
      return 'k';  // Kelvin sign
    case 0x212B:
      return 0xE5;  // Angstrom sign
    case 0x2126:
      return 0x3C9;  // Ohm sign
    case 0x3C2:
      return 0x3C3;  // final sigma
    case 0x386:
      return 0x3AC;
    case 0x38C:
      return 0x3CC;
    case 0x3D0:
      return 0x3B2;
    case 0x3D1:
    case 0x3F4:
      return 0x3B8;
    case 0x3D5:
      return 0x3C6;
    case 0x3D6:
      return 0x3C0;
    case 0x3F0:
      return 0x3BA;
    case 0x3F1:
      return 0x3C1;
    case 0x3F5:
      return 0x3B5;
    case 0x345:
    case 0x1FBE:
      return 0x3B9;
    case 0x4C0:
      return 0x4CF;
  }
  if (In(c, 0x100, 0x12F) || In(c, 0x132, 0x137) || In(c, 0x14A, 0x177)) {
    return FoldPair(c, true);
  }
  if (In(c, 0x139, 0x148) || In(c, 0x179, 0x17E)) return FoldPair(c, false);
  if (In(c, 0x388, 0x38A)) return c + 0x25;
  if (In(c, 0x38E, 0x38F)) return c + 0x3F;
  if (In(c, 0x391, 0x3AB) && c != 0x3A2) return c + 0x20;
  if (In(c, 0x3D8, 0x3EF)) return FoldPair(c, true);
  if (In(c, 0x400, 0x40F)) return c + 0x50;
  if (In(c, 0x410, 0x42F)) return c + 0x20;
  if (In(c, 0x460, 0x481) || In(c, 0x48A, 0x4BF) || In(c, 0x4D0, 0x52F)) {
    return FoldPair(c, true);
  }
  if (In(c, 0x4C1, 0x4CE)) return FoldPair(c, false);
  if (In(c, 0x531, 0x556)) return c + 0x30;
  if (In(c, 0x1E00, 0x1E95) || In(c, 0x1EA0, 0x1EFF)) return FoldPair(c, true);
  if (In(c, 0x2160, 0x216F)) return c + 0x10;
  if (In(c, 0x24B6, 0x24CF)) return c + 0x1A;
  if (In(c, 0xFF21, 0xFF3A)) return c + 0x20;
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool valid_a, valid_b;
    std::uint32_t ca = NextChar(a, i, valid_a);
    std::uint32_t cb = NextChar(b, j, valid_b);
    if (valid_a != valid_b) return false;
    if (valid_a ? Fold(ca) != Fold(cb) : ca != cb) return false;
  }
  return i == a.size() && j == b.size();
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    bool valid;
    std::uint32_t c = NextChar(text, i, valid);
    if (valid) {
      AppendUtf8(Fold(c), out);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace mirt::util
