// The JSON configuration format: the document must be an object; objects become blocks,
// arrays lists, every number a float, null a null. An empty document is a parse failure.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

util::Result<Block> ParseJson(std::string_view document);

}  // namespace mirt::config
