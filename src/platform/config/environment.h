// The environment as a configuration source: each variable whose name begins with a given
// prefix sets one key path, its "__" separating the levels (with a prefix of "APP_",
// APP_API__DEFAULT_VHOST=live sets api/default_vhost to the text "live").
//
// Thread safety: pure functions; reading `environ` while another thread changes the
// environment is the caller's race.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/config/value.h"

namespace mirt::config {

// The block the entries ("NAME=value", in order) make. An entry is taken when its name
// begins with `prefix` byte for byte; it splits at its first "=" (entries without one are
// dropped), and its value is text, kept as is. The name after the prefix becomes a key path
// (KeyPathFromName); "/" separates its levels, each level but the last a block. Empty key
// paths, and paths nesting deeper than kMaxNesting, are dropped. Later entries win, by the
// merge rule: a block replaces a text and a text a block.
Block EnvironmentBlock(const std::vector<std::string>& entries, std::string_view prefix);
// The same for a null-terminated array such as `environ`.
Block EnvironmentBlock(const char* const* entries, std::string_view prefix);

// The name turned into lower case, then each "__" into "/", scanning from the left without
// overlap: "API___URL" gives "api/_url".
std::string KeyPathFromName(std::string_view name);

}  // namespace mirt::config
