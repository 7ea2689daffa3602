// The YAML configuration format: mappings become blocks, sequences lists. Plain scalars are
// typed by the YAML 1.2 core schema (null, booleans, integers with 0x and 0o, floats with
// .inf and .nan); quoted and block scalars are text. A mapping key that is not text becomes
// its text form (the number 1 the key "1"). A key repeated within one mapping is a parse
// failure. A file of more than one document is refused; an empty one has no keys. Aliases
// are expanded within the budget of parser.h (kMaxValues).
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

util::Result<Block> ParseYaml(std::string_view document);

// A plain (unquoted, untagged) scalar typed by the YAML 1.2 core schema.
Value ResolvePlainScalar(std::string_view text);

}  // namespace mirt::config
