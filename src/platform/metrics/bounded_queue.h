// A bounded queue from several producer threads to one consumer, which takes
// everything waiting at once. Private to platform/metrics.
//
// A waiting consumer is woken only once `wake_at` items wait (or on Close),
// and only once per wait: waking a thread per item would cost a system call
// for each, far more than the item's own handling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace mirt::metrics::internal {

// Thread-safe; one lock (mutex_) guards the items and the closed flag.
template <typename T>
class BoundedQueue {
 public:
  // `wake_at` is at most `capacity`, so a full queue always wakes the
  // consumer and producers cannot block it out.
  explicit BoundedQueue(std::size_t capacity, std::size_t wake_at = 1)
      : capacity_(capacity), wake_at_(wake_at < 1 ? 1 : (wake_at > capacity ? capacity : wake_at)) {
    items_.reserve(capacity);
  }

  // Blocks while `capacity` items wait.
  void Push(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    if (consumer_waiting_ && items_.size() >= wake_at_) {
      consumer_waiting_ = false;
      not_empty_.notify_one();
    }
  }

  // No more pushes will come; wakes the consumer.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_one();
  }

  enum class Take { kItems, kEmpty, kClosed };

  // Swaps the waiting items into `out`, which must be empty (its capacity is
  // reused for later pushes). When nothing waits: with `wait` false returns
  // kEmpty at once, otherwise blocks until `wake_at` items wait or the queue
  // closes. kClosed means closed and drained.
  Take TakeAll(std::vector<T>& out, bool wait) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      if (!wait) return Take::kEmpty;
      consumer_waiting_ = true;
      not_empty_.wait(lock, [this] { return items_.size() >= wake_at_ || closed_; });
      consumer_waiting_ = false;
    }
    if (items_.empty()) return Take::kClosed;
    const bool was_full = items_.size() >= capacity_;
    out.swap(items_);
    if (was_full) not_full_.notify_all();
    return Take::kItems;
  }

 private:
  const std::size_t capacity_;
  const std::size_t wake_at_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<T> items_;
  bool consumer_waiting_ = false;
  bool closed_ = false;
};

}  // namespace mirt::metrics::internal
