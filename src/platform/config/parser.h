// What the file formats have in common: a parser turns a whole document into a block, or
// fails with its own message naming the position and the reason.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

using Parser = util::Result<Block> (*)(std::string_view document);

// The deepest nesting of lists and blocks a parser accepts. Deeper documents fail to parse
// rather than exhaust the stack (while parsing, converting or destroying the tree).
inline constexpr int kMaxNesting = 256;

// The most values a document may expand to: every scalar, list and block counts one, a text
// (a scalar's or a key's) one more for each further 64 bytes, and a YAML alias as often as
// it is expanded. A configuration file holds some hundred values; this bounds what a small
// file of nested aliases could otherwise grow into (gigabytes) to some hundred megabytes.
inline constexpr std::size_t kMaxValues = 1'000'000;

// What a value of `text_bytes` bytes of text costs of kMaxValues.
constexpr std::size_t ValueCost(std::size_t text_bytes) { return 1 + text_bytes / 64; }

// Spends what the values of one document cost, up to kMaxValues.
class ValueBudget {
 public:
  // False, and nothing spent, when `cost` is more than what is left.
  bool Spend(std::size_t cost) {
    if (cost > kMaxValues - spent_) return false;
    spent_ += cost;
    return true;
  }

 private:
  std::size_t spent_ = 0;
};

// The reason a parser gives when the budget runs out.
inline std::string ExpandsTooFar() {
  return "the document expands to more than " + std::to_string(kMaxValues) + " values";
}

}  // namespace mirt::config
