#include "platform/http_server/handler.h"

#include <algorithm>
#include <cctype>

namespace mirt::http_server {

std::string_view Request::FindHeader(std::string_view name) const {
  const auto same = [name](const Header& h) {
    return std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  const auto it = std::find_if(headers.begin(), headers.end(), same);
  return it == headers.end() ? std::string_view() : std::string_view(it->value);
}

}  // namespace mirt::http_server
