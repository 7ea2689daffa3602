// Base64 by RFC 4648: standard alphabet ("+" and "/"), padded with "=".
#pragma once

#include <string>
#include <string_view>

namespace mirt::util {

std::string Base64Encode(std::string_view bytes);

}  // namespace mirt::util
