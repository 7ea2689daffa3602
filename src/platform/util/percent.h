// Percent-encoding (RFC 3986 "%XX", upper-case digits) for every layer that builds or reads
// URLs: API paths, request targets, log destinations, redirects.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mirt::util {

// The bytes that stand for themselves; every other byte is escaped.
using ByteSet = std::array<bool, 256>;

// A set of the ASCII letters and digits plus each byte of `extra`.
constexpr ByteSet AlnumAnd(std::string_view extra) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    set[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  for (const char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// RFC 3986's unreserved bytes: A-Z a-z 0-9 - . _ ~
inline constexpr ByteSet kUnreserved = AlnumAnd("-._~");

// The visible ASCII bytes, "%" included: for text that is meant as a URL already, where only
// blanks, control characters and bytes beyond ASCII need escaping and escapes stay.
inline constexpr ByteSet kVisibleAscii = [] {
  ByteSet set{};
  for (int c = 0x21; c < 0x7f; ++c) set[c] = true;
  return set;
}();

// Appends `text` with each byte outside `keep` written as %XX; runs of kept bytes in one go.
void AppendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep);
std::string PercentEncoded(std::string_view text, const ByteSet& keep);

// The offset of the first "%" in `text` not followed by two hex digits, or npos.
std::size_t FindBadEscape(std::string_view text);

// Decodes every %XX; nullopt when an escape is malformed. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view text);
// Decodes every well-formed %XX and keeps malformed ones as they are written.
std::string PercentDecodeLenient(std::string_view text);

}  // namespace mirt::util
