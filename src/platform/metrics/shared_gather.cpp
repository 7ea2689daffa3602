#include "platform/metrics/shared_gather.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/util/context.h"

namespace mirt::metrics {

// One gathering and those who wait for it. The gathering reads the waiters
// through the context it is given; `mutex_` guards them and the result.
class SharedGatherer::Flight final : public util::Context {
 public:
  // A gathering that ends within kCheckEvery asks no client whether it is still there.
  Flight() : next_check_(Clock::now() + kCheckEvery) {}

  std::optional<Clock::time_point> Deadline() const override {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> latest;
    for (const Waiter* waiter : waiters_) {
      if (!waiter->deadline) return std::nullopt;
      if (!latest || *waiter->deadline > *latest) latest = waiter->deadline;
    }
    // The gathering may act on any deadline it is told, at once or later.
    if (latest) told_ = std::min(told_, *latest);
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

  // False when the flight is closed to new waiters, or, `strict`, when the gathering has been
  // told a deadline earlier than the waiter's: it may stop short of what the waiter allows.
  bool Join(const Waiter& waiter, bool strict) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (strict && told_ < Latest(waiter)) return false;
    waiters_.push_back(&waiter);
    return true;
  }

  void Finish(GatherResult result) {
    auto shared = std::make_shared<const GatherResult>(std::move(result));
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    result_ = std::move(shared);
    // Only a deadline that has passed can have stopped the gathering.
    if (told_ <= now) cut_at_ = told_;
    closed_ = true;
    done_.notify_all();
  }

  // The outcome for `waiter`; none when the gathering failed, perhaps stopped by a deadline
  // earlier than the waiter's own (someone else's), while the waiter still has time and
  // wants the answer: it is owed a gathering of its own.
  std::optional<Outcome> Wait(const Waiter& waiter) {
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
    if (result_->error() && cut_at_ && *cut_at_ < Latest(waiter) && Clock::now() < Latest(waiter) &&
        !waiter.gone()) {
      return std::nullopt;
    }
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
    return util::SaturatingAdd(deadline, kGrace);
  }

  static Clock::time_point Latest(const Waiter& waiter) {
    return waiter.deadline.value_or(Clock::time_point::max());
  }

  void Leave(const Waiter& waiter) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &waiter), waiters_.end());
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<const Waiter*> waiters_;
  mutable bool closed_ = false;
  mutable bool abandoned_ = false;
  mutable Clock::time_point next_check_;
  // The earliest deadline the gathering has been told; the latest time point while none.
  mutable Clock::time_point told_ = Clock::time_point::max();
  // told_ when it had passed by the end of the gathering.
  std::optional<Clock::time_point> cut_at_;
  std::shared_ptr<const GatherResult> result_;
};

SharedGatherer::~SharedGatherer() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

SharedGatherer::Outcome SharedGatherer::Wait(const Waiter& waiter) {
  // First the gathering under way, if any; after one that someone else's deadline may have
  // cut short, only one that has been told no deadline earlier than this waiter's.
  for (bool strict = false;; strict = true) {
    auto [flight, started] = JoinOrStart(waiter, strict);
    if (started) Gather(*flight);
    std::optional<Outcome> outcome = flight->Wait(waiter);
    if (outcome) return std::move(*outcome);
  }
}

std::pair<std::shared_ptr<SharedGatherer::Flight>, bool> SharedGatherer::JoinOrStart(
    const Waiter& waiter, bool strict) {
  std::lock_guard lock(mutex_);
  if (current_ && current_->Join(waiter, strict)) return {current_, false};
  current_ = std::make_shared<Flight>();
  current_->Join(waiter, false);
  ++running_;
  return {current_, true};
}

void SharedGatherer::Gather(Flight& flight) noexcept {
  GatherResult result = registry_ != nullptr ? registry_->Gather(flight)
                                             : Registry::GatherUnregistered(*collector_, flight);
  flight.Finish(std::move(result));
  std::lock_guard lock(mutex_);
  // A finished flight takes no waiters, so a gatherer of one collector lets it go at once.
  if (collector_ != nullptr && current_.get() == &flight) current_.reset();
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace mirt::metrics
