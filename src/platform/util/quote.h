// Quoting of texts for messages: a text in double quotes with backslash escapes, the way the
// media server's operators read such texts in every diagnostic ("couldn't open sink \"x\"").
#pragma once

#include <string>
#include <string_view>

namespace mirt::util {

// Double quotes around `text`; `"` and `\` are escaped, \a \b \f \n \r \t \v are written as
// such, other control characters and bytes that are not valid UTF-8 as \xNN, and non-printing
// code points (C1 controls, U+00AD, U+2028, U+2029, U+FEFF) as \uNNNN. Printable UTF-8 stays.
std::string Quote(std::string_view text);

// Appends the quoted form of `text` to `out`.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace mirt::util
