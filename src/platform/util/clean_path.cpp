/*
 * The path is split at its slashes into a stack of views into the caller's text, where ".." pops
 * the element before it, and what is left is joined again.
 */
#include "platform/util/clean_path.h"

#include <vector>

namespace mirt::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." kept at the start of a relative path
  // The bound includes path.size(), where a trailing slash leaves one last empty part, which is
  // skipped.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Kept ".." elements must not be popped by later ones: "a/../../b" pops "a", keeps the
      // second ".." and gives "../b".
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  clean.reserve(path.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

}  // namespace mirt::util
