#include "prometheus/walk.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "api/response_lists.h"
#include "api/response_push.h"
#include "platform/log/field.h"
#include "platform/log/logger.h"
#include "platform/util/quote.h"
#include "platform/util/timestamp.h"
#include "platform/util/worker_pool.h"
#include "prometheus/catalogue.h"

namespace mirt::prometheus {
namespace {

using metrics::MetricSink;
using metrics::ValueType;

// Both conversions round to the nearest double; the unsigned one keeps values of 2^63 and
// above positive, the signed one keeps negative counts negative.
double Signed(std::int64_t value) { return static_cast<double>(value); }
double Unsigned(std::uint64_t value) { return static_cast<double>(value); }

// Hands each metric made to `emit`, so that the walk can pass them straight to its sink and
// ResponseStatsToMetrics can list them, from one definition. The label values are copied
// for all but the last metric, which takes them.
template <typename Emit>
void MakeStatsMetrics(const api::ResponseStats* answer, std::span<const metrics::Desc* const> descs,
                      std::vector<std::string> label_values, Emit&& emit) {
  assert(descs.size() >= 4);
  if (answer == nullptr || !answer->Data) return;
  const api::ResponseStatsData& data = *answer->Data;
  emit(metrics::NewConstMetric(*descs[0], ValueType::kGauge, Signed(data.TotalConnections),
                               label_values));
  emit(metrics::NewConstMetric(*descs[1], ValueType::kCounter, Signed(data.MaxTotalConnections),
                               label_values));
  emit(metrics::NewConstMetric(*descs[2], ValueType::kCounter, Unsigned(data.TotalBytesIn),
                               label_values));
  emit(metrics::NewConstMetric(*descs[3], ValueType::kCounter, Unsigned(data.TotalBytesOut),
                               std::move(label_values)));
}

// A metric that cannot be made is dropped by itself; the walk goes on with the next.
void SendIfMade(MetricSink& sink, util::Result<metrics::Metric> made) {
  if (made) sink.Send(std::move(made).value());
}

// Label values copied once each, into a vector of their size. (A braced list would copy
// them twice: into the list, then out of it.)
template <typename... Names>
std::vector<std::string> Labels(const Names&... names) {
  std::vector<std::string> values;
  values.reserve(sizeof...(names));
  (values.emplace_back(names), ...);
  return values;
}

// The extended statistics of one answer: each field that is there and readable makes its
// series; the others are left out one by one.
void SendExtendedMetrics(MetricSink& sink, const api::ResponseStatsData& data,
                         const ExtendedGroup& descs, const std::vector<std::string>& labels) {
  for (const api::JsonCount& count : data.Connections) {
    std::vector<std::string> by_protocol;
    by_protocol.reserve(labels.size() + 1);
    by_protocol = labels;
    by_protocol.push_back(count.name);
    SendIfMade(sink, metrics::NewConstMetric(*descs[0], ValueType::kGauge, count.value,
                                             std::move(by_protocol)));
  }
  const std::optional<double>* const throughputs[] = {
      &data.AvgThroughputIn,  &data.AvgThroughputOut, &data.MaxThroughputIn,
      &data.MaxThroughputOut, &data.LastThroughputIn, &data.LastThroughputOut};
  for (std::size_t i = 0; i < std::size(throughputs); ++i) {
    if (!*throughputs[i]) continue;
    SendIfMade(sink, metrics::NewConstMetric(*descs[kExtendedThroughputs + i], ValueType::kGauge,
                                             **throughputs[i], labels));
  }
  const std::string* const times[] = {&data.CreatedTime, &data.LastRecvTime, &data.LastSentTime};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    const std::optional<double> seconds = util::ParseTimestamp(*times[i]);
    if (!seconds) continue;
    SendIfMade(sink, metrics::NewConstMetric(*descs[kExtendedTimes + i], ValueType::kGauge,
                                             *seconds, labels));
  }
}

// The labels are only made when there are metrics to make. `extended`: the extended
// statistics' descriptors when they are made too.
template <typename... Names>
void SendStatsMetrics(MetricSink& sink, const util::Result<api::ResponseStats>& answer,
                      const DescGroup& descs, const ExtendedGroup* extended,
                      const Names&... names) {
  // A failed statistics call only leaves its object's metrics out.
  if (!answer || !answer->Data) return;
  std::vector<std::string> labels = Labels(names...);
  if (extended != nullptr) SendExtendedMetrics(sink, *answer->Data, *extended, labels);
  MakeStatsMetrics(&*answer, descs, std::move(labels), [&sink](util::Result<metrics::Metric> made) {
    SendIfMade(sink, std::move(made));
  });
}

// A name that the steps below its object share, so that it is held once however many they
// are.
using SharedName = std::shared_ptr<const std::string>;

// One request of the walk, with the names it is made for.
struct Step {
  enum class Kind : std::uint8_t {
    kStatsVHost,
    kListApps,
    kStatsApp,
    kPushes,
    kListStreams,
    kStatsStream
  };
  Kind kind;
  SharedName vhost;
  SharedName app;      // none for a host's steps
  std::string stream;  // empty but for a stream's statistics
};

// What a string holds beyond itself: nothing while its text fits inside.
std::size_t HeapBytes(const std::string& text) {
  static const std::size_t kInside = std::string().capacity();
  return text.capacity() > kInside ? text.capacity() + 1 : 0;
}

// What the steps found by one request hold of the walk's memory beyond their room (their
// vector's capacity, drawn from the budget before it is reserved): the stream names.
std::size_t HeapBytesOf(const std::vector<Step>& steps) {
  std::size_t bytes = 0;
  for (const Step& step : steps) bytes += HeapBytes(step.stream);
  return bytes;
}

// Of a shared name: its text, the string and the shared pointer's control block, roughly.
std::size_t SharedNameCost(const std::string& name) {
  return HeapBytes(name) + sizeof(std::string) + 32;
}

// How a name too long to walk is shown: its first bytes, quoted.
std::string ShownName(std::string_view name) {
  constexpr std::size_t kShown = 64;
  std::string shown = util::Quote(name.substr(0, kShown));
  if (name.size() > kShown) shown += "...";
  return shown;
}

// A refusal stated in the body of an answer: the media server's own status code, when it is
// neither absent nor 200 (nor, where `gone_ok`, 404: the object went away between two
// requests, which says nothing is there).
std::optional<util::Error> Refusal(std::int64_t status, std::string_view message, bool gone_ok) {
  if (status == 0 || status == 200 || (gone_ok && status == 404)) return std::nullopt;
  constexpr std::size_t kShown = 64;
  std::string text = "the media server answered with status " + std::to_string(status);
  if (!message.empty()) {
    text += ": ";
    text += util::Quote(message.substr(0, kShown));
    if (message.size() > kShown) text += "...";
  }
  return util::Error(std::move(text));
}

// What one walk reads, held by its caller for as long as it runs.
struct Walked {
  const api::Client& API;
  const WalkSettings& Walk;
  const MetricsSettings& Metrics;
  const FilterSettings& Filter;
  const log::Logger& log;
};

// One walk of the media server: the steps still to take on a stack, taken from the top by up
// to `Walk.Concurrency` threads at once, each step pushing the steps it finds. Children are
// pushed in reverse, so that one thread takes the steps in the order of a depth-first walk:
// per host its statistics and applications, per application its statistics, pushes and
// streams, per stream its statistics.
class Walker {
 public:
  Walker(const Walked& config, MetricSink& sink, const util::Context& context)
      : config_(config),
        sink_(sink),
        context_(context),
        max_series_(static_cast<std::uint64_t>(config.Metrics.MaxSeries)),
        max_name_length_(static_cast<std::size_t>(config.Walk.MaxNameLength)),
        extended_(config.Metrics.Extended),
        memory_(static_cast<std::size_t>(config.Walk.MaxWalkMemory)) {
    limits_.max_list_entries = static_cast<std::size_t>(config.Walk.MaxListEntries);
    limits_.memory = &memory_;
    limits_.max_name_length = max_name_length_;
    limits_.extended_statistics = extended_;
    // As many connections as requests in flight stay open between walks.
    limits_.idle_connections =
        std::max<std::size_t>(limits_.idle_connections, config.Walk.Concurrency);
  }

  void Run() {
    if (!ListVHosts()) return;
    // A walk with no step to take needs no other thread. Fewer threads than asked for, when
    // the pool has none to give: the walk only takes longer.
    const std::size_t extra = stop_ != Stop::kNo || pending_ == 0
                                  ? 0
                                  : static_cast<std::size_t>(config_.Walk.Concurrency) - 1;
    util::WorkerPool::Group group(util::WorkerPool::Shared());
    for (std::size_t i = 0; i < extra; ++i) group.Start([this] { Work(); });
    Work();
    group.Wait();
    Report();
  }

  // Takes steps until none is left and none is under way, or the walk stops. Whatever it
  // throws stops the walk.
  void Work() noexcept {
    try {
      TakeSteps();
    } catch (const std::exception& failure) {
      const Stop failed = Failed(failure.what());
      std::lock_guard lock(mutex_);
      stop_ = failed;
      changed_.notify_all();
    }
  }

 private:
  enum class Stop : std::uint8_t { kNo, kDeadline, kAbandoned, kSeries, kMemory, kFailed };

  // Hands one step's metrics to the walk's sink while the series limit allows; `level` names
  // the step's metrics for the warning when it does not.
  class StepSink : public MetricSink {
   public:
    StepSink(Walker& walker, const char* level) : walker_(walker), level_(level) {}
    void Send(metrics::Metric metric) override {
      if (over_) return;
      if (walker_.max_series_ != 0 &&
          walker_.series_.fetch_add(1, std::memory_order_relaxed) >= walker_.max_series_) {
        over_ = true;
        std::lock_guard lock(walker_.failure_mutex_);
        if (walker_.series_level_ == nullptr) walker_.series_level_ = level_;
        return;
      }
      walker_.sink_.Send(std::move(metric));
    }
    const util::Context& context() const override { return walker_.context_; }
    bool over() const { return over_; }

   private:
    Walker& walker_;
    const char* level_;
    bool over_ = false;
  };

  void TakeSteps() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return pending_ > 0 || busy_ == 0 || stop_ != Stop::kNo; });
      if (stop_ != Stop::kNo || pending_ == 0) break;
      while (frames_.back().empty()) Drop(frames_);
      Step step = std::move(frames_.back().back());
      frames_.back().pop_back();
      --pending_;
      ++busy_;
      lock.unlock();
      std::vector<Step> found;
      Stop stopped = Stop::kNo;
      try {
        stopped = Take(step, found);
      } catch (const std::exception& failure) {
        stopped = Failed(failure.what());
      }
      memory_.Give(HeapBytes(step.stream));
      if (stopped == Stop::kNo && memory_.exceeded()) stopped = Stop::kMemory;
      if (stopped != Stop::kNo) Forget(found);
      lock.lock();
      --busy_;
      if (stopped != Stop::kNo && stop_ == Stop::kNo) stop_ = stopped;
      if (!found.empty()) {
        known_ += found.size();
        pending_ += found.size();
        std::reverse(found.begin(), found.end());
        frames_.push_back(std::move(found));
      }
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  // The time limit of the next request; none when the walk must stop first.
  std::optional<Stop> Check(std::chrono::milliseconds& timeout) {
    timeout = api::Limits{}.timeout;
    if (const auto deadline = context_.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - util::Context::Clock::now());
      if (left < std::chrono::milliseconds(1)) return Stop::kDeadline;
      timeout = std::min(timeout, left);
    }
    if (context_.Abandoned()) return Stop::kAbandoned;
    made_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  Stop Failed(const char* what) {
    std::lock_guard lock(failure_mutex_);
    if (failure_.empty()) failure_ = what;
    return Stop::kFailed;
  }

  // False when the walk has ended at the panic level: the vhosts could not be listed.
  bool ListVHosts() {
    api::Limits limits = limits_;
    if (const std::optional<Stop> stop = Check(limits.timeout)) {
      stop_ = *stop;
      return true;
    }
    auto vhosts = api::RequestListVHosts(config_.API, limits);
    if (!vhosts && memory_.exceeded()) {
      stop_ = Stop::kMemory;
      return true;
    }
    if (vhosts) {
      if (auto refused = Refusal(vhosts->StatusCode, vhosts->Message, false)) {
        vhosts = std::move(*refused);
      }
    }
    if (!vhosts) {
      // Without the list there is nothing to report, and a scrape that answered 200 with no
      // media server metrics would hide that: the metric carrying the error fails the scrape
      // with its text, so the scraper marks the target down and shows why.
      sink_.Send(metrics::NewInvalidMetric(promDescStatsVHostClientTotal, vhosts.error()));
      config_.log.Panic("unable to fetch vhosts", {log::Err(vhosts.error())});
      return false;
    }
    if (!vhosts->Data) return true;
    std::vector<std::string>& names = *vhosts->Data;
    std::vector<Step> steps;
    if (!Reserve(steps, 2 * names.size())) {
      stop_ = Stop::kMemory;
      return true;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!config_.Filter.VHosts.Admits(*it)) continue;
      // A host whose name is too long is skipped: its statistics and applications with it.
      if (it->size() > max_name_length_) {
        config_.log.Error("unable to fetch apps", {log::String("vhost", ShownName(*it)),
                                                   log::Err(TooLong("a virtual host", *it))});
        continue;
      }
      SharedName vhost = Share(std::move(*it));
      if (!vhost) {
        Forget(steps);
        stop_ = Stop::kMemory;
        return true;
      }
      steps.push_back({Step::Kind::kListApps, vhost, {}, {}});
      steps.push_back({Step::Kind::kStatsVHost, std::move(vhost), {}, {}});
    }
    known_ += steps.size();
    pending_ += steps.size();
    frames_.push_back(std::move(steps));
    return true;
  }

  util::Error TooLong(const char* what, std::string_view name) const {
    return util::Error(std::string(what) + "'s name is longer than api.max_name_length (" +
                       std::to_string(max_name_length_) + " bytes): " + ShownName(name));
  }

  // `name` held once for the steps below its object, its memory given back to the walk's
  // budget with the last of them; none when the budget has run out.
  SharedName Share(std::string name) {
    const std::size_t cost = SharedNameCost(name);
    if (!memory_.Take(cost)) return nullptr;
    util::MemoryBudget* memory = &memory_;
    try {
      return SharedName(new std::string(std::move(name)), [memory, cost](const std::string* held) {
        delete held;
        memory->Give(cost);
      });
    } catch (...) {
      memory_.Give(cost);
      throw;
    }
  }

  // Room for `count` steps in `steps`, drawn from the walk's memory before it is taken; false
  // when it has run out. The room is given back when the vector goes (Drop, Forget), each
  // stream name when its step has been taken.
  bool Reserve(std::vector<Step>& steps, std::size_t count) {
    if (!memory_.Take(count * sizeof(Step))) return false;
    try {
      steps.reserve(count);
    } catch (...) {
      memory_.Give(count * sizeof(Step));
      throw;
    }
    if (steps.capacity() > count) {
      // The vector chose more room than asked for: that is held too.
      if (!memory_.Take((steps.capacity() - count) * sizeof(Step))) {
        memory_.Give(count * sizeof(Step));
        std::vector<Step>().swap(steps);
        return false;
      }
    }
    return true;
  }

  // The stream names of steps just made, drawn from the walk's memory; false, with the steps
  // forgotten, when it has run out.
  bool Hold(std::vector<Step>& steps) {
    if (memory_.Take(HeapBytesOf(steps))) return true;
    memory_.Give(steps.capacity() * sizeof(Step));
    std::vector<Step>().swap(steps);
    return false;
  }

  // Steps that will not be taken, and their room, given back.
  void Forget(std::vector<Step>& steps) {
    memory_.Give(HeapBytesOf(steps) + steps.capacity() * sizeof(Step));
    std::vector<Step>().swap(steps);
  }

  // The last frame, all of whose steps have been taken, with its room.
  void Drop(std::vector<std::vector<Step>>& frames) {
    memory_.Give(frames.back().capacity() * sizeof(Step));
    frames.pop_back();
  }

  // Makes the step's request; the steps it finds go to `found` in walking order.
  Stop Take(const Step& step, std::vector<Step>& found) {
    api::Limits limits = limits_;
    // Objects listed may have gone away since: the media server's own "not found".
    limits.not_found_is_empty = step.kind == Step::Kind::kListApps ||
                                step.kind == Step::Kind::kListStreams ||
                                step.kind == Step::Kind::kPushes;
    if (const std::optional<Stop> stop = Check(limits.timeout)) return *stop;
    const api::Client& client = config_.API;
    const std::string& vhost = *step.vhost;
    static constexpr const char* kLevels[] = {"vhost", "app", "app", "push", "stream", "stream"};
    StepSink sink(*this, kLevels[static_cast<std::size_t>(step.kind)]);
    switch (step.kind) {
      case Step::Kind::kStatsVHost:
        SendStatsMetrics(sink, api::RequestStatsVHost(client, vhost, limits), promDescStatsVHost,
                         Extended(promDescExtendedVHost), vhost);
        break;
      case Step::Kind::kStatsApp:
        SendStatsMetrics(sink, api::RequestStatsApp(client, vhost, *step.app, limits),
                         promDescStatsApp, Extended(promDescExtendedApp), vhost, *step.app);
        break;
      case Step::Kind::kStatsStream:
        SendStatsMetrics(
            sink, api::RequestStatsStream(client, vhost, *step.app, step.stream, limits),
            promDescStatsStream, Extended(promDescExtendedStream), vhost, *step.app, step.stream);
        break;
      case Step::Kind::kListApps: {
        auto apps = List(api::RequestListApps(client, vhost, limits));
        if (!apps) {
          config_.log.Error("unable to fetch apps",
                            {log::String("vhost", vhost), log::Err(apps.error())});
        } else if (*apps) {
          if (!Reserve(found, 3 * (*apps)->size())) return Stop::kMemory;
          for (std::string& name : **apps) {
            if (!config_.Filter.Apps.Admits(name)) continue;
            if (name.size() > max_name_length_) {
              config_.log.Error(
                  "unable to fetch apps",
                  {log::String("vhost", vhost), log::Err(TooLong("an application", name))});
              continue;
            }
            SharedName app = Share(std::move(name));
            if (!app) return Stop::kMemory;
            found.push_back({Step::Kind::kStatsApp, step.vhost, app, {}});
            found.push_back({Step::Kind::kPushes, step.vhost, app, {}});
            found.push_back({Step::Kind::kListStreams, step.vhost, std::move(app), {}});
          }
        }
        break;
      }
      case Step::Kind::kPushes:
        SendPushes(sink, step, api::RequestPushStatus(client, vhost, *step.app, limits));
        break;
      case Step::Kind::kListStreams: {
        auto streams = List(api::RequestListStreams(client, vhost, *step.app, limits));
        if (!streams) {
          config_.log.Error("unable to fetch stream",
                            {log::String("vhost", vhost), log::String("app", *step.app),
                             log::Err(streams.error())});
        } else if (*streams) {
          if (!Reserve(found, (*streams)->size())) return Stop::kMemory;
          for (std::string& stream : **streams) {
            if (!config_.Filter.Streams.Admits(stream)) continue;
            if (stream.size() > max_name_length_) {
              config_.log.Error("unable to fetch stream",
                                {log::String("vhost", vhost), log::String("app", *step.app),
                                 log::Err(TooLong("a stream", stream))});
              continue;
            }
            found.push_back({Step::Kind::kStatsStream, step.vhost, step.app, std::move(stream)});
          }
          if (!Hold(found)) return Stop::kMemory;
        }
        break;
      }
    }
    return sink.over() ? Stop::kSeries : Stop::kNo;
  }

  const ExtendedGroup* Extended(const ExtendedGroup& group) const {
    return extended_ ? &group : nullptr;
  }

  // The names of a list answer: an error for a failed or refused call, none without names.
  static util::Result<std::optional<std::vector<std::string>>> List(
      util::Result<api::ResponseList> answer) {
    if (!answer) return answer.error();
    if (auto refused = Refusal(answer->StatusCode, answer->Message, true)) return *refused;
    return std::move(answer->Data);
  }

  void SendPushes(MetricSink& sink, const Step& step,
                  const util::Result<api::ResponsePushStatus>& pushes) {
    std::optional<util::Error> failed;
    if (!pushes) {
      failed = pushes.error();
    } else {
      failed = Refusal(pushes->StatusCode, pushes->Message, true);
    }
    if (failed) {
      config_.log.Error(
          "unable to fetch pushes",
          {log::String("vhost", *step.vhost), log::String("app", *step.app), log::Err(*failed)});
      return;
    }
    if (!pushes->Data) return;
    for (const std::optional<api::ResponsePushData>& push : *pushes->Data) {
      // A null entry describes no push.
      if (!push) continue;
      const std::string_view too_long = TooLongPushName(*push);
      if (!too_long.empty()) {
        config_.log.Error("unable to fetch pushes",
                          {log::String("vhost", *step.vhost), log::String("app", *step.app),
                           log::Err(TooLong("a push", too_long))});
        continue;
      }
      SendPushMetrics(sink, *push, *step.vhost, *step.app);
    }
  }

  // The first of a push's names, as its labels show them, that is too long; empty when none.
  std::string_view TooLongPushName(const api::ResponsePushData& push) const {
    if (push.ID.size() > max_name_length_) return push.ID;
    if (push.Stream && push.Stream->Name.size() > max_name_length_) return push.Stream->Name;
    return {};
  }

  // After the walk: a walk that stopped short fails the scrape, saying how far it got.
  void Report() {
    if (stop_ == Stop::kNo) return;
    const std::uint64_t made = made_.load();
    const std::uint64_t known = known_;
    std::string text;
    switch (stop_) {
      case Stop::kDeadline:
        text = "the walk stopped at the scrape's deadline after ";
        config_.log.Warn("walk stopped at the scrape's deadline",
                         {log::Uint("requests", made), log::Uint("known", known)});
        break;
      case Stop::kAbandoned:
        text = "the walk stopped, no scraper waiting any more, after ";
        config_.log.Info("walk stopped, no scraper waiting",
                         {log::Uint("requests", made), log::Uint("known", known)});
        break;
      case Stop::kSeries:
        text = "the walk stopped at metrics.max_series (" + std::to_string(max_series_) +
               " series; more " + series_level_ + " series followed) after ";
        config_.log.Warn("walk stopped at the series limit",
                         {log::String("grew", series_level_), log::Uint("max_series", max_series_),
                          log::Uint("requests", made), log::Uint("known", known)});
        break;
      case Stop::kMemory:
        text = "the walk stopped at api.max_walk_memory (" + std::to_string(memory_.limit()) +
               " bytes) after ";
        config_.log.Warn("walk stopped at the memory limit",
                         {log::Uint("max_walk_memory", memory_.limit()),
                          log::Uint("requests", made), log::Uint("known", known)});
        break;
      case Stop::kFailed:
      case Stop::kNo:
        text = "the walk failed (" + failure_ + ") after ";
        config_.log.Error("walk failed", {log::String("error", failure_),
                                          log::Uint("requests", made), log::Uint("known", known)});
        break;
    }
    text += std::to_string(made) + " of " + std::to_string(known) + " known requests";
    sink_.Send(metrics::NewInvalidMetric(promDescStatsVHostClientTotal, util::Error(text)));
  }

  const Walked config_;
  MetricSink& sink_;
  const util::Context& context_;
  api::Limits limits_;
  const std::uint64_t max_series_;  // 0: no limit
  const std::size_t max_name_length_;
  const bool extended_;
  // What the walk holds: its steps, their names, the answers being read. Before the steps,
  // which give back to it as they go.
  util::MemoryBudget memory_;
  std::atomic<std::uint64_t> made_{0};    // requests begun
  std::atomic<std::uint64_t> series_{0};  // series offered to the sink, under a limit

  std::mutex mutex_;  // guards the five below
  std::condition_variable changed_;
  // The steps still to take, as the requests that found them left them: the last step of
  // the last frame comes next, each frame held in reverse walking order. Shared names and
  // the frames' room go back to memory_ as they go.
  std::vector<std::vector<Step>> frames_;
  std::size_t pending_ = 0;  // steps in frames_
  std::size_t busy_ = 0;     // steps under way
  std::uint64_t known_ = 1;  // requests known to the walk: the vhost list and the steps found
  Stop stop_ = Stop::kNo;

  std::mutex failure_mutex_;            // guards the two below
  std::string failure_;                 // what the first failure said
  const char* series_level_ = nullptr;  // what the first series beyond the limit were for
};

}  // namespace

void SendPushMetrics(MetricSink& sink, const api::ResponsePushData& push, const std::string& vhost,
                     const std::string& app) {
  static const std::string kNoStream;
  const std::string& stream = push.Stream ? push.Stream->Name : kNoStream;
  // The push's state shows only in the label; the value is 1 in every state.
  SendIfMade(sink, metrics::NewConstMetric(promDescPushUp, ValueType::kGauge, 1,
                                           Labels(vhost, app, stream, push.ID, push.State)));
  std::vector<std::string> labels = Labels(vhost, app, stream, push.ID);
  SendIfMade(sink, metrics::NewConstMetric(promDescPushSequence, ValueType::kCounter,
                                           Signed(push.Sequence), labels));
  SendIfMade(sink, metrics::NewConstMetric(promDescPushSentBytes, ValueType::kGauge,
                                           Unsigned(push.SentBytes), labels));
  SendIfMade(sink, metrics::NewConstMetric(promDescPushTotalSentBytes, ValueType::kCounter,
                                           Unsigned(push.TotalSentBytes), std::move(labels)));
}

std::vector<metrics::Metric> ResponseStatsToMetrics(const api::ResponseStats* answer,
                                                    std::span<const metrics::Desc* const> descs,
                                                    std::vector<std::string> label_values) {
  std::vector<metrics::Metric> made;
  MakeStatsMetrics(answer, descs, std::move(label_values),
                   [&made](util::Result<metrics::Metric> metric) {
                     if (metric) made.push_back(std::move(metric).value());
                   });
  return made;
}

void WalkMediaServer(const api::Client& target, ModuleView module, const log::Logger& logger,
                     MetricSink& sink, const util::Context& context) {
  Walker({target, module.Walk, module.Metrics, module.Filter, logger}, sink, context).Run();
}

void DescribeCatalogue(metrics::DescSink& sink, bool extended) {
  for (const DescGroup* group : kCatalogue) {
    for (const metrics::Desc* desc : *group) sink.Send(*desc);
  }
  if (!extended) return;
  for (const ExtendedGroup* group : kExtendedCatalogue) {
    for (const metrics::Desc* desc : *group) sink.Send(*desc);
  }
}

WalkCollector::WalkCollector(api::Client target, ModuleView module, log::Logger logger)
    : target_(std::move(target)), module_(module), logger_(std::move(logger)) {}

void WalkCollector::Describe(metrics::DescSink& sink) const {
  DescribeCatalogue(sink, module_.Metrics.Extended);
}

void WalkCollector::Collect(MetricSink& sink) const {
  WalkMediaServer(target_, module_, logger_, sink, sink.context());
}

}  // namespace mirt::prometheus
