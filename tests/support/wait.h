// Waiting for what another thread or process does, and counting what the process holds open.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace mirt::test_support {

// Polls `done` every millisecond until it holds or `limit` has passed; returns its last
// answer. The limit only turns a hang into a failure: it is no measure of anything.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The descriptors this process holds open, the listing's own among them.
inline std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace mirt::test_support
