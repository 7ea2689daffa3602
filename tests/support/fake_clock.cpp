/*
 * Turns an atomic count of nanoseconds since the epoch into system_clock time points, directly or
 * through a callable that holds the clock's address.
 */
#include "support/fake_clock.h"

namespace mirt::test_support {

std::chrono::system_clock::time_point FakeClock::Now() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns_.load())));
}

std::function<std::chrono::system_clock::time_point()> FakeClock::AsFunction() const {
  return [this] { return Now(); };
}

}  // namespace mirt::test_support
