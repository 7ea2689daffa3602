// Log levels, in ascending order of severity, with the numbers operators know them by.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirt::log {

enum class Level : std::int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,  // panics in development mode only
  kPanic = 4,   // written, then the activity that wrote it ends by returning
  kFatal = 5,   // written, then the process exits with status 1
};

// "debug", "info", ...
std::string_view LevelName(Level level);
// "DEBUG", "INFO", ...
std::string_view LevelCapitalName(Level level);

// Reads a level name: a name in all lower or all upper case, else the name turned into lower
// case ("Warn" is warn); the empty name is info. Other texts give nothing.
std::optional<Level> ParseLevel(std::string_view name);

}  // namespace mirt::log
