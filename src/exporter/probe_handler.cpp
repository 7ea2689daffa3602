#include "exporter/probe_handler.h"

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client/connection_pool.h"
#include "platform/http_client/exchange.h"
#include "platform/http_server/handler.h"
#include "platform/metrics/metrics_handler.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/shared_gather.h"
#include "platform/util/percent.h"
#include "prometheus/walk.h"

namespace mirt::exporter {
namespace {

using Clock = std::chrono::steady_clock;

struct ProbedTarget;
// The probe table, by (target, module).
using Table = std::map<std::pair<std::string, std::string>, std::shared_ptr<ProbedTarget>>;
// Entries of the table in the order their last probe ended, least recent first.
using Order = std::list<Table::iterator>;

// The walk of one (target, module): what is its own (the client record with its URL, its
// logger, its connections and its shared gatherings), beside its module's settings, which
// all targets of the module share. Members in this order, so that the gatherer goes first
// (waiting for a walk still under way), then the walk, and the connections last.
struct ProbedTarget {
  ProbedTarget(api::Client client, prometheus::ModuleView module, log::Logger logger)
      : walker(WithConnections(std::move(client), connections), module, std::move(logger)) {}

  static api::Client WithConnections(api::Client client, http_client::ConnectionPool& pool) {
    client.Connections = &pool;
    return client;
  }

  http_client::ConnectionPool connections;
  const prometheus::WalkCollector walker;
  metrics::SharedGatherer gatherer{walker};
  Clock::time_point last_probed;  // when a probe of it last ended
  std::size_t probes = 0;         // probes under way
  Order::iterator place;          // in the handler's idle_ without probes, else in busy_
};

using Forgotten = std::vector<std::shared_ptr<ProbedTarget>>;

// The value of the first parameter `name` of the query, decoded as a form value; none when
// absent or malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    return util::PercentDecode(value);
  }
  return std::nullopt;
}

void AnswerText(http_server::ResponseWriter& writer, int status, const std::string& text) {
  http_server::AnswerPlainText(writer, status, text + "\n");
}

void AnswerBadRequest(http_server::ResponseWriter& writer, const std::string& text) {
  AnswerText(writer, 400, text);
}

prometheus::ModuleView ModuleOf(const ProbeModule& module) {
  return {module.Walk, module.Metrics, module.Filter};
}

// Shared by all copies of the handler; `mutex_` guards `targets_`, `idle_`, `busy_`, the
// entries' `probes`, `last_probed` and `place`, and `stopping_`. Entries leave the table
// under the lock and are destroyed after it, since destroying one waits for a walk that is
// still stopping. The entries no probe uses are kept in `idle_` in the order their last
// probe ended, so that finding the one to replace or those to forget never goes through the
// whole table.
class ProbeHandler {
 public:
  ProbeHandler(const configData& config, const log::Logger& logger, ProbeLimits limits)
      : config_(config),
        logger_(logger),
        limits_(limits),
        max_targets_(static_cast<std::size_t>(config.Probe->MaxTargets)),
        hops_{[&targets = *config.Probe->Targets](std::string_view url) {
                return TargetsAdmit(targets, url);
              },
              "probe.targets"},
        server_(std::string("mirt_")),
        modules_(config.Probe->Modules) {
    // The top-level settings, as the record holds them.
    modules_.emplace(kDefaultModule,
                     ProbeModule{config.API, config.Walk, config.Metrics, config.Filter, {}});
    for (auto& [name, module] : modules_) {
      api::SetToken(module.API, module.API.Token);
      // The families a module's walks make, checked once for all its targets, whose walks
      // are gathered without a registry each.
      metrics::Registry checked;
      prometheus::WalkCollector walk({}, ModuleOf(module), {});
      checked.MustRegister(walk);
    }
    try {
      sweeper_ = std::thread([this] { SweepWhileServing(); });
    } catch (const std::system_error&) {
      // No thread to be had: entries are then forgotten on the next probe only.
    }
  }

  ~ProbeHandler() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

  ProbeHandler(const ProbeHandler&) = delete;
  ProbeHandler& operator=(const ProbeHandler&) = delete;

  void Handle(const http_server::Request& request, http_server::ResponseWriter& writer) {
    const std::size_t question = request.target.find('?');
    const std::string_view query = question == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.target).substr(question + 1);
    std::optional<std::string> target = QueryValue(query, "target");
    if (!target || target->empty()) return AnswerBadRequest(writer, "the target is missing");
    if (target->find("://") == std::string::npos) target->insert(0, "http://");
    if (!config_.Probe->Targets->Matches(*target)) {
      return AnswerBadRequest(writer, "the target is not admitted by probe.targets");
    }
    const std::string module = QueryValue(query, "module").value_or(std::string(kDefaultModule));
    const auto settings = modules_.find(module);
    if (settings == modules_.end()) return AnswerBadRequest(writer, "unknown module");
    Forgotten forgotten;
    std::shared_ptr<ProbedTarget> probed = Begin(*target, module, settings->second, forgotten);
    forgotten.clear();
    if (!probed) {
      logger_.Warn("probe refused: every entry of the probe table is in use",
                   {log::String("target", http_client::RedactUrl(*target)),
                    log::String("module", module), log::Uint("max_targets", max_targets_)});
      return AnswerText(writer, 503,
                        "too many targets probed at once: all " + std::to_string(max_targets_) +
                            " entries of the probe table are in use");
    }
    const InUse in_use(*this, *probed);
    server_.Serve(request, writer, probed->gatherer, settings->second.Walk.ScrapeTimeout);
  }

 private:
  // Ends a probe of `entry` that Begin began, however the probe ends.
  class InUse {
   public:
    InUse(ProbeHandler& handler, ProbedTarget& entry) : handler_(handler), entry_(entry) {}
    ~InUse() {
      std::lock_guard lock(handler_.mutex_);
      if (--entry_.probes > 0) return;
      entry_.last_probed = Clock::now();
      handler_.idle_.splice(handler_.idle_.end(), handler_.busy_, entry_.place);
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    ProbeHandler& handler_;
    ProbedTarget& entry_;
  };

  // The walk of (target, module), made on its first probe, with one more probe under way;
  // none when the table is full of entries in use. The entries that leave the table go to
  // `forgotten`.
  std::shared_ptr<ProbedTarget> Begin(const std::string& target, const std::string& module,
                                      const ProbeModule& settings, Forgotten& forgotten) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    Sweep(now, forgotten);
    auto key = std::make_pair(target, module);
    auto found = targets_.find(key);
    if (found != targets_.end()) {
      ProbedTarget& probed = *found->second;
      if (probed.probes++ == 0) busy_.splice(busy_.end(), idle_, probed.place);
      return found->second;
    }
    if (targets_.size() >= max_targets_) {
      if (idle_.empty()) return nullptr;
      Forget(idle_.begin(), forgotten);
    }
    api::Client client = settings.API;
    client.URL = target;
    client.Hops = &hops_;
    // Every entry of the walk, its failure among them, names what was probed; never a
    // password of the target's URL.
    auto made = std::make_shared<ProbedTarget>(
        std::move(client), ModuleOf(settings),
        logger_.With({log::String("target", http_client::RedactUrl(target)),
                      log::String("module", module)}));
    found = targets_.emplace(std::move(key), std::move(made)).first;
    ProbedTarget& slot = *found->second;
    slot.probes = 1;
    slot.place = busy_.insert(busy_.end(), found);
    return found->second;
  }

  // Moves the entries that no probe uses and that have been idle for longer than allowed
  // to `forgotten`. Takes mutex_ held.
  void Sweep(Clock::time_point now, Forgotten& forgotten) {
    while (!idle_.empty() && now - idle_.front()->second->last_probed > limits_.idle) {
      Forget(idle_.begin(), forgotten);
    }
  }

  // Moves the entry at `place` of idle_ out of the table, to `forgotten`. Takes mutex_ held.
  void Forget(Order::iterator place, Forgotten& forgotten) {
    const Table::iterator entry = *place;
    idle_.erase(place);
    forgotten.push_back(std::move(entry->second));
    targets_.erase(entry);
  }

  // The sweeper thread: forgets idle entries even when no probe comes any more.
  void SweepWhileServing() {
    const auto period = std::max<Clock::duration>(limits_.idle / 4, std::chrono::milliseconds(1));
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
      Forgotten forgotten;
      Sweep(Clock::now(), forgotten);
      lock.unlock();
      forgotten.clear();
      lock.lock();
    }
  }

  const configData& config_;
  const log::Logger& logger_;
  const ProbeLimits limits_;
  const std::size_t max_targets_;
  const http_client::HopRule hops_;  // before targets_, whose walks use it
  const metrics::ProbeServer server_;
  // By name, "default" among them; tokens in the form sent.
  std::map<std::string, ProbeModule, std::less<>> modules_;
  std::mutex mutex_;
  Table targets_;
  Order idle_;  // the entries without probes, by the end of their last probe
  Order busy_;  // the entries with probes under way
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread sweeper_;  // last: it starts once everything else is in place
};

}  // namespace

const metrics::RequestMetricNames kProbeRequestMetrics{
    .total = "mirt_exporter_probe_requests_total",
    .total_help = "Total number of probes by HTTP status code.",
    .in_flight = "mirt_exporter_probe_requests_in_flight",
    .in_flight_help = "Current number of probes being served.",
    .codes = {200, 400, 500, 503},
};

bool TargetsAdmit(const util::Pattern& targets, std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  // The shortest prefix first: a probe's own target is most often scheme and authority. Each
  // try reads its prefix from the start, so they are bounded: trying every one made a long
  // URL (a redirect's Location) cost the square of its length.
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  for (std::size_t tried = 0; end != std::string_view::npos && tried < kTargetPrefixesTried;
       ++tried, end = url.find_first_of("/?#", end + 1)) {
    if (targets.Matches(url.substr(0, end))) return true;
  }
  return targets.Matches(url);
}

http_server::Handler NewProbeHandler(const configData& config, const log::Logger& logger,
                                     ProbeLimits limits) {
  auto handler = std::make_shared<ProbeHandler>(config, logger, limits);
  return [handler](const http_server::Request& request, http_server::ResponseWriter& writer) {
    handler->Handle(request, writer);
  };
}

}  // namespace mirt::exporter
