// UTF-8 and JSON string helpers shared by the reader and the writer of the
// media server's records. Private to api/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirt::api {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when the
// first byte does not begin one (stray continuation, overlong form, encoded
// surrogate, beyond U+10FFFF, cut off).
std::size_t Utf8SequenceLength(std::string_view bytes);

// Replaces each byte of `text` that is not part of valid UTF-8 by U+FFFD.
// Leaves valid text (the common case) untouched without copying.
void SanitizeUtf8(std::string& text, std::size_t from = 0);

// Appends `text` as a JSON string: \" \\ \n \r \t, other controls as \u00xx,
// < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, each invalid
// UTF-8 byte as \ufffd, everything else as it is.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace mirt::api
