// Choosing names by regular expressions in RE2 syntax, matched against the whole name
// (anchored at both ends, as Prometheus' relabelling does): linear in the name's length
// whatever the expression.
//
// Thread safety: a compiled Pattern is immutable; copies share it and any number of threads
// may match at once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/util/result.h"

namespace re2 {
class RE2;
}

namespace mirt::util {

class Pattern {
 public:
  // Fails with "invalid regular expression: " and RE2's own message.
  static Result<Pattern> Compile(std::string_view expression);

  bool Matches(std::string_view name) const;

 private:
  explicit Pattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// The names `include` matches (all without it) that `exclude` does not (none without it).
struct NameFilter {
  std::optional<Pattern> include;
  std::optional<Pattern> exclude;

  bool Admits(std::string_view name) const {
    return (!include || include->Matches(name)) && !(exclude && exclude->Matches(name));
  }
};

}  // namespace mirt::util
