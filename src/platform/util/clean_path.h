// Lexical path cleaning, for file names and URL paths alike.
#pragma once

#include <string>
#include <string_view>

namespace mirt::util {

// The shortest path naming the same file by lexical processing alone: runs of "/" become
// one, "." elements go, an element followed by ".." goes with it (".." stays at the start of
// a relative path, and goes at the root), no trailing "/", and "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace mirt::util
