#include "platform/http_server/path.h"

#include "platform/util/clean_path.h"
#include "platform/util/percent.h"

namespace mirt::http_server {
namespace {

// The bytes that stand as they are in a path Go's net/http writes.
constexpr util::ByteSet kPathBytes = util::AlnumAnd("-_.~$&+,/:;=@");

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') rooted.push_back('/');
  rooted += path;
  std::string clean = util::CleanPath(rooted);
  // As Go's ServeMux: a trailing slash names a directory and survives.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::optional<std::string> UnescapePath(std::string_view path) { return util::PercentDecode(path); }

std::string EscapePath(std::string_view path) { return util::PercentEncoded(path, kPathBytes); }

}  // namespace mirt::http_server
