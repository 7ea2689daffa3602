// Base64 by RFC 4648: standard alphabet ("+" and "/"), padded with "=".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirt::util {

std::string Base64Encode(std::string_view bytes);

// The bytes of `text`, which must be padded standard base64 without blanks; nothing for
// any other text.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace mirt::util
