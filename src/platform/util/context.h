// What long work asks of those who wait for it: by when it must end, and
// whether anyone still waits. The work polls both between its steps; whoever
// waits decides what they say.
//
// Thread safety: implementations must allow both calls from any thread at once.
#pragma once

#include <chrono>
#include <optional>

namespace mirt::util {

// `from` plus `after`, or the latest time the clock can hold when the sum would pass it:
// a limit of centuries means no limit, never a time in the past.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point from,
                                                    std::chrono::duration<Rep, Period> after) {
  using Clock = std::chrono::steady_clock;
  if (after <= after.zero()) return from;
  // The room left, in the unit of `after`: converting that way only divides.
  const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
      Clock::time_point::max() - from);
  if (after >= room) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(after);
}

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
