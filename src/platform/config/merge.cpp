/*
 * Walks the incoming tree, recursing only where both sides hold a block; values are moved out,
 * since `incoming` is the function's own.
 */
#include "platform/config/merge.h"

#include <utility>

namespace mirt::config {

void Merge(Block& tree, Block incoming) {
  for (auto& [key, value] : incoming) {
    auto found = tree.find(key);
    if (found == tree.end()) {
      tree.emplace(key, std::move(value));
    } else if (found->second.Is<Block>() && value.Is<Block>()) {
      Merge(found->second.Get<Block>(), std::move(value.Get<Block>()));
    } else {
      found->second = std::move(value);
    }
  }
}

}  // namespace mirt::config
