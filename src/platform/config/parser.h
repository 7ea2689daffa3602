// What the file formats have in common: a parser turns a whole document into a block, or
// fails with its own message naming the position and the reason.
#pragma once

#include <string_view>

#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

using Parser = util::Result<Block> (*)(std::string_view document);

// The deepest nesting of lists and blocks a parser accepts. Deeper documents fail to parse
// rather than exhaust the stack (while parsing, converting or destroying the tree).
inline constexpr int kMaxNesting = 256;

}  // namespace mirt::config
