// Gatherings shared by the scrapes that overlap them: a scrape that arrives
// while a gathering of the same registry is under way waits for that one
// instead of starting its own, so scrapers that pile up cost one gathering.
// A scrape never gets the result of a gathering that ended before it came.
//
// The scrape that starts a gathering runs it on its own thread, as the others
// wait; the gathering sees, through its context, the longest deadline of those
// waiting (none when one of them has none) and whether any of them still waits.
// Every other waiter leaves by itself when its own deadline passes or its
// client is gone; the one that gathers answers when the gathering ends, which
// is by its own deadline unless a waiter that joined later allows longer. A
// waiter never gets the failure of a gathering that a deadline earlier than its
// own may have cut short (a scraper with a tiny time limit started it): while
// its own deadline has not passed, it waits for a gathering that has been told
// no earlier one, started for it if need be.
//
// Thread safety: Wait may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/metrics/registry.h"

namespace mirt::metrics {

class SharedGatherer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Waiter {
    std::optional<Clock::time_point> deadline;  // none: waits as long as it takes
    std::function<bool()> gone;                 // true once nobody wants the answer
  };
  struct TimedOut {
    std::size_t waiters = 0;  // the scrapes waiting for the gathering, this one included
  };
  struct Gone {};
  using Outcome = std::variant<std::shared_ptr<const GatherResult>, TimedOut, Gone>;

  // Between gatherings it keeps the last one's result until the next begins, which frees it
  // on the thread that is about to need that memory again.
  explicit SharedGatherer(const Registry& registry) : registry_(&registry) {}
  // Gathers `collector` alone, unregistered (Registry::GatherUnregistered); it must outlive
  // the gatherer. Meant for the many gatherers of a table, a probed target's each, that
  // would otherwise hold a result for minutes: it keeps nothing between gatherings, and a
  // result lives only as long as the scrapes that answer with it.
  explicit SharedGatherer(const Collector& collector) : collector_(&collector) {}
  ~SharedGatherer();
  SharedGatherer(const SharedGatherer&) = delete;
  SharedGatherer& operator=(const SharedGatherer&) = delete;

  Outcome Wait(const Waiter& waiter);

 private:
  class Flight;

  // The flight under way that takes `waiter`, or a new one that it is to gather (true).
  std::pair<std::shared_ptr<Flight>, bool> JoinOrStart(const Waiter& waiter, bool strict);
  // An exception here ends the process, as it would on any thread of the pool.
  void Gather(Flight& flight) noexcept;

  // What it gathers: the registry, or else the collector.
  const Registry* registry_ = nullptr;
  const Collector* collector_ = nullptr;
  std::mutex mutex_;  // guards current_ and running_
  std::condition_variable idle_;
  std::shared_ptr<Flight> current_;
  std::size_t running_ = 0;  // gatherings under way; the destructor waits for them
};

}  // namespace mirt::metrics
