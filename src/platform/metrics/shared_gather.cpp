#include "platform/metrics/shared_gather.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

namespace mirt::metrics {

// One gathering and those who wait for it. The gathering reads the waiters
// through the context it is given; `mutex_` guards them and the result.
class SharedGatherer::Flight final : public util::Context {
 public:
  std::optional<Clock::time_point> Deadline() const override {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> latest;
    for (const Waiter* waiter : waiters_) {
      if (!waiter->deadline) return std::nullopt;
      if (!latest || *waiter->deadline > *latest) latest = waiter->deadline;
    }
    return latest;
  }

  // Once abandoned, a flight takes no new waiters: the gathering may already
  // have stopped short.
  bool Abandoned() const override {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    const Clock::time_point now = Clock::now();
    // Asking every waiter's client costs a system call each; gatherings ask
    // between every two of their steps, so the answer is kept for a moment.
    if (now < next_check_) return false;
    next_check_ = now + kCheckEvery;
    // A waiter whose deadline has passed leaves by itself; until then it waits for the
    // gathering's word.
    const bool anyone =
        std::any_of(waiters_.begin(), waiters_.end(), [](const Waiter* w) { return !w->gone(); });
    if (!anyone) closed_ = abandoned_ = true;
    return !anyone;
  }

  // False when the flight is closed to new waiters.
  bool Join(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    waiters_.push_back(&waiter);
    return true;
  }

  void Finish(GatherResult result) {
    auto shared = std::make_shared<const GatherResult>(std::move(result));
    std::lock_guard lock(mutex_);
    result_ = std::move(shared);
    closed_ = true;
    done_.notify_all();
  }

  Outcome Wait(const Waiter& waiter) {
    std::unique_lock lock(mutex_);
    while (!result_) {
      const Clock::time_point now = Clock::now();
      if (waiter.deadline && now >= GiveUp(*waiter.deadline)) {
        const std::size_t waiting = waiters_.size();
        Leave(waiter);
        return TimedOut{waiting};
      }
      if (waiter.gone()) {
        Leave(waiter);
        return Gone{};
      }
      Clock::time_point until = now + kCheckEvery;
      if (waiter.deadline) until = std::min(until, GiveUp(*waiter.deadline));
      done_.wait_until(lock, until);
    }
    Leave(waiter);
    // An abandoned gathering may have stopped short; all who waited for it have gone.
    if (abandoned_) return Gone{};
    return result_;
  }

 private:
  static constexpr std::chrono::milliseconds kCheckEvery{50};
  // The gathering stops at the latest deadline of its waiters and then ends at once (its
  // steps are bounded by that deadline too), saying how far it got; the waiters with that
  // deadline wait this much longer for its word.
  static constexpr std::chrono::milliseconds kGrace{500};

  Clock::time_point GiveUp(Clock::time_point deadline) const {
    for (const Waiter* other : waiters_) {
      if (!other->deadline || *other->deadline > deadline) return deadline;
    }
    return deadline + kGrace;
  }

  void Leave(const Waiter& waiter) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &waiter), waiters_.end());
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<const Waiter*> waiters_;
  mutable bool closed_ = false;
  mutable bool abandoned_ = false;
  mutable Clock::time_point next_check_{};
  std::shared_ptr<const GatherResult> result_;
};

SharedGatherer::~SharedGatherer() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

SharedGatherer::Outcome SharedGatherer::Wait(const Waiter& waiter) {
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!current_ || !current_->Join(waiter)) {
      current_ = std::make_shared<Flight>();
      current_->Join(waiter);
      start = true;
    }
    flight = current_;
  }
  if (start) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    auto gather = [this, flight] {
      flight->Finish(registry_.Gather(*flight));
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    };
    try {
      std::thread(gather).detach();
    } catch (const std::system_error&) {
      // No thread to give: this scrape gathers itself and cannot leave early.
      gather();
    }
  }
  return flight->Wait(waiter);
}

}  // namespace mirt::metrics
