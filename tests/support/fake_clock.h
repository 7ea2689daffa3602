// A clock that stands still until the test moves it, for loggers' "ts" and thinning windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace mirt::test_support {

// Thread-safe: loggers on several threads may read it while the test advances it.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t ns_since_epoch = 1'700'000'000'000'000'000)
      : ns_(ns_since_epoch) {}

  void Set(std::int64_t ns_since_epoch) { ns_ = ns_since_epoch; }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  std::chrono::system_clock::time_point Now() const;

  // For log::Options::clock; the clock must outlive the logger.
  std::function<std::chrono::system_clock::time_point()> AsFunction() const;

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace mirt::test_support
