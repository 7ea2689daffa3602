/*
 * Compiles expressions with RE2 and tests whole names against the compiled form.
 */
#include "platform/util/name_filter.h"

#include <re2/re2.h>

#include <string>

namespace mirt::util {

Result<Pattern> Pattern::Compile(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);  // the error is returned, never written to stderr
  auto re =
      std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  // Only an expression that compiled gets into a Pattern, so Matches uses re_ without looking at
  // ok() again.
  if (!re->ok()) return Error("invalid regular expression: " + re->error());
  return Pattern(std::move(re));
}

bool Pattern::Matches(std::string_view name) const {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *re_);
}

}  // namespace mirt::util
