/*
 * Maps levels to names and back through two parallel tables, indexed by the level's number plus
 * one because debug is -1.
 */
#include "platform/log/level.h"

#include <string>

#include "platform/util/ascii.h"

namespace mirt::log {
namespace {

constexpr std::string_view kNames[] = {"debug",  "info",  "warn", "error",
                                       "dpanic", "panic", "fatal"};
constexpr std::string_view kCapitalNames[] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                              "DPANIC", "PANIC", "FATAL"};

// A number below -1 wraps to a huge std::size_t, so the callers' single upper bound check catches
// both ends.
std::size_t Index(Level level) { return static_cast<std::size_t>(static_cast<int>(level) + 1); }

std::optional<Level> Exact(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i] || name == kCapitalNames[i]) {
      return static_cast<Level>(static_cast<int>(i) - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view LevelName(Level level) {
  const std::size_t i = Index(level);
  return i < std::size(kNames) ? kNames[i] : std::string_view("unknown");
}

std::string_view LevelCapitalName(Level level) {
  const std::size_t i = Index(level);
  return i < std::size(kCapitalNames) ? kCapitalNames[i] : std::string_view("UNKNOWN");
}

std::optional<Level> ParseLevel(std::string_view name) {
  if (name.empty()) return Level::kInfo;
  if (auto level = Exact(name)) return level;
  // Only mixed case gets this far: "Warn" fails the first lookup, becomes "warn", is found at
  // index 2 and gives level 1.
  std::string lower(name);
  for (char& c : lower) c = util::AsciiLower(c);
  return Exact(lower);
}

}  // namespace mirt::log
