// UTF-8 by the strict rules (no overlong forms, no surrogates, nothing above U+10FFFF), for
// every layer that checks, repairs or escapes text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirt::util {

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0 when the first byte
// does not begin one (empty, stray continuation, overlong, surrogate, too large, cut off).
std::size_t Utf8SequenceLength(std::string_view bytes);

// Decodes the code point at the start of `text`: its length as Utf8SequenceLength gives it,
// and `code_point` set when that is not 0.
std::size_t DecodeUtf8(std::string_view text, char32_t& code_point);

bool IsValidUtf8(std::string_view text);

// Replaces each byte of `text` from `from` on that is not part of valid UTF-8 by U+FFFD.
// Valid text, the common case, is left untouched without a copy.
void SanitizeUtf8(std::string& text, std::size_t from = 0);

}  // namespace mirt::util
