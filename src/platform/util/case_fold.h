// Caseless comparison of UTF-8 keys: configuration keys and their environment forms, the
// media server's JSON keys.
//
// Simple case folding (one character to one character) over ASCII, Latin-1, Latin
// Extended-A and Additional, Greek, Cyrillic, Armenian, fullwidth Latin and the characters
// that fold into those (the Kelvin and Angstrom signs, long s, final sigma, micro sign).
// Other characters, and bytes that are not valid UTF-8, compare exactly.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace mirt::util {

bool EqualFold(std::string_view a, std::string_view b);

// Each character replaced by its folded (lower-case) form.
std::string FoldCase(std::string_view text);

}  // namespace mirt::util
