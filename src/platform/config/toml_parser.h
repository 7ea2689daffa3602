// The TOML configuration format: tables and inline tables become blocks, arrays lists,
// arrays of tables lists of blocks; integers are 64-bit, floats floats, dates and times
// date-time values in their TOML text. A byte-order mark at the start (UTF-8, UTF-16 or
// UTF-32) is skipped; an empty document has no keys.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

util::Result<Block> ParseToml(std::string_view document);

// The document without a leading byte-order mark.
std::string_view SkipByteOrderMark(std::string_view document);

}  // namespace mirt::config
