// Merging one configuration block into another, as a later source overrides an earlier one.
//
// Thread safety: a pure function on its arguments.
#pragma once

#include "platform/config/value.h"

namespace mirt::config {

// Merges `incoming` into `tree`, key by key: a key the tree lacks (spelled exactly) is
// added; where both values are blocks they merge by this rule, so the tree's other keys
// survive; otherwise the incoming value replaces the tree's whole, whatever the two kinds
// (lists are never joined).
void Merge(Block& tree, Block incoming);

}  // namespace mirt::config
