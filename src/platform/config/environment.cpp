/*
 * Builds a configuration tree out of environment entries. Both EnvironmentBlock overloads pass
 * their entries in order to Take, which filters by prefix, has KeyPathFromName rewrite the rest of
 * the name, and merges the result into the one block being built. Because each entry goes through
 * Merge, variables sharing a parent level end up side by side.
 */
#include "platform/config/environment.h"

#include "platform/config/merge.h"
#include "platform/config/parser.h"
#include "platform/util/case_fold.h"

namespace mirt::config {

namespace {

void Take(std::string_view entry, std::string_view prefix, Block& block) {
  if (entry.substr(0, prefix.size()) != prefix) return;
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return;
  std::string path = KeyPathFromName(entry.substr(prefix.size(), equals - prefix.size()));
  if (path.empty()) return;

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    // On the last level `slash` is npos, so the count is huge and substr clamps it to the end of
    // the path. The views point into `path`, which must stay unchanged while they are used.
    parts.push_back(std::string_view(path).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Deeper trees would cost deep recursion wherever the tree is walked or destroyed.
  if (parts.size() > static_cast<std::size_t>(kMaxNesting)) return;

  // Wrapped from the innermost level out: for api/default_vhost, {default_vhost: live} comes
  // first, then {api: {default_vhost: live}}. There is at least one part, so `nested` ends as a
  // block.
  Value nested = std::string(entry.substr(equals + 1));
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    Block level;
    level.emplace(std::string(*part), std::move(nested));
    nested = std::move(level);
  }
  Merge(block, std::move(nested.Get<Block>()));
}

}  // namespace

std::string KeyPathFromName(std::string_view name) {
  std::string lower = util::FoldCase(name);
  std::string path;
  path.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '_' && i + 1 < lower.size() && lower[i + 1] == '_') {
      path += '/';
      ++i;
    } else {
      path += lower[i];
    }
  }
  return path;
}

Block EnvironmentBlock(const std::vector<std::string>& entries, std::string_view prefix) {
  Block block;
  for (const std::string& entry : entries) Take(entry, prefix, block);
  return block;
}

Block EnvironmentBlock(const char* const* entries, std::string_view prefix) {
  Block block;
  for (; entries != nullptr && *entries != nullptr; ++entries) Take(*entries, prefix, block);
  return block;
}

}  // namespace mirt::config
