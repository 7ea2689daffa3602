// Durations written as text the way Prometheus and its exporters write them:
// a sequence of decimal numbers, each with a unit, "8s", "1m30s", "1.5h",
// "250ms" (units "ns", "us", "µs", "ms", "s", "m", "h"); "0" alone is zero.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/util/result.h"

namespace mirt::util {

// Fails with `time: invalid duration "TEXT"` (or `time: unknown unit "U" in
// duration "TEXT"`, `time: missing unit in duration "TEXT"`) for anything
// else, negative durations and those beyond about 292 years included.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace mirt::util
