// A budget of bytes that several threads draw on at once: what one activity (a walk of the
// media server) may hold in all. Bytes are taken before they are held and given back after;
// a take beyond the budget is refused and marks the budget as exceeded for good.
//
// Thread safety: Take and Give may run on any number of threads at once.
#pragma once

#include <atomic>
#include <cstddef>

namespace mirt::util {

class MemoryBudget {
 public:
  // 0: no limit (the bytes are still counted).
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` as held; false, counting nothing, when that would pass the limit.
  bool Take(std::size_t bytes) { return Take(bytes, true); }
  // Counts `bytes` and, while the limit allows, `extra` more (drawn ahead, so that most
  // growth needs no take of its own): what was counted; 0 when not even `bytes` fit.
  std::size_t TakeAhead(std::size_t bytes, std::size_t extra) {
    if (Take(bytes + extra, false)) return bytes + extra;
    return Take(bytes, true) ? bytes : 0;
  }
  void Give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Some take was refused.
  bool exceeded() const { return exceeded_.load(std::memory_order_relaxed); }

 private:
  bool Take(std::size_t bytes, bool mark) {
    const std::size_t before = held_.fetch_add(bytes, std::memory_order_relaxed);
    if (limit_ == 0 || before + bytes <= limit_) return true;
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (mark) exceeded_.store(true, std::memory_order_relaxed);
    return false;
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> exceeded_{false};
};

}  // namespace mirt::util
