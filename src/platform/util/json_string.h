// JSON strings as this system writes them everywhere: in log entries, request bodies,
// configuration values rendered for the log, and the variables page.
#pragma once

#include <string>
#include <string_view>

namespace mirt::util {

enum class JsonEscaping {
  kMinimal,         // only what JSON requires
  kHtmlSafe,        // also < > & and U+2028, U+2029, so the text may stand in HTML or JavaScript
  kBytesAsTheyAre,  // only what JSON requires, and bytes that are not UTF-8 pass unchanged
};

// Appends `text` in double quotes: `"` and `\` preceded by a backslash; \n, \r and \t; other
// bytes below 0x20 as \u00xx (lower-case hex); each byte that is not part of valid UTF-8 as
// \ufffd (with kBytesAsTheyAre as they are); with kHtmlSafe also < > & as \u003c \u003e \u0026 and
// U+2028, U+2029 as \u2028, \u2029. Everything else, the delete character and non-ASCII included,
// as it is.
void AppendJsonString(std::string& out, std::string_view text,
                      JsonEscaping escaping = JsonEscaping::kMinimal);

}  // namespace mirt::util
