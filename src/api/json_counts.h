// Numbers by name, as an answer's JSON object of them is stored in a record.
#pragma once

#include <string>
#include <vector>

namespace mirt::api {

struct JsonCount {
  std::string name;
  double value = 0;
};

// Sorted by name, each name once (of repeated names in an answer, the last counts).
using JsonCounts = std::vector<JsonCount>;

}  // namespace mirt::api
