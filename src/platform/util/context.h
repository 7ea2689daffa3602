// What long work asks of those who wait for it: by when it must end, and
// whether anyone still waits. The work polls both between its steps; whoever
// waits decides what they say.
//
// Thread safety: implementations must allow both calls from any thread at once.
#pragma once

#include <chrono>
#include <optional>

namespace mirt::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Context() = default;
  // The time by which the work must have ended; none: no limit.
  virtual std::optional<Clock::time_point> Deadline() const { return std::nullopt; }
  // True once nobody waits for the work any more: it may stop at once.
  virtual bool Abandoned() const { return false; }

  // No deadline, never abandoned.
  static const Context& Background() {
    static const Context background;
    return background;
  }
};

}  // namespace mirt::util
