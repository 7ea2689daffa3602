// URL path helpers of the router: percent escapes and the clean form of a
// path, by the rules of Go's net/http and path packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirt::http_server {

// The clean form of a request path: rooted, no doubled slashes, no "." or
// ".." segments; a trailing slash is kept (except on "/" itself).
std::string CleanPath(std::string_view path);

// Decodes %XX escapes; nullopt when an escape is malformed. "+" stays "+".
std::optional<std::string> UnescapePath(std::string_view path);

// Escapes the bytes that may not stand as they are in a URL path.
std::string EscapePath(std::string_view path);

}  // namespace mirt::http_server
