#include "exporter/probe_handler.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/metrics/metrics_handler.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/shared_gather.h"
#include "platform/util/percent.h"

namespace mirt::exporter {
namespace {

using Clock = std::chrono::steady_clock;

// The walk of one (target, module): its own record, registry and shared gatherings.
// Members in this order, so that the gatherer goes first and the record last.
struct ProbedTarget {
  configData walker;
  metrics::Registry registry;
  std::unique_ptr<metrics::SharedGatherer> gatherer;
  Clock::time_point last_probed;
};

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

void AnswerBadRequest(http_server::ResponseWriter& writer, const std::string& text) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(400);
  writer.Write(text + "\n");
}

// Shared by all copies of the handler; `mutex_` guards `targets_`.
class ProbeHandler {
 public:
  explicit ProbeHandler(const configData& config)
      : config_(config), server_(std::string("mirt_")), modules_(config.Probe->Modules) {
    for (auto& [name, module] : modules_) api::SetToken(module.API, module.API.Token);
  }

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
    std::optional<std::chrono::milliseconds> timeout;
    std::shared_ptr<ProbedTarget> probed = Find(*target, module, timeout);
    if (!probed) return AnswerBadRequest(writer, "unknown module");
    server_.Serve(request, writer, *probed->gatherer, timeout);
  }

 private:
  // The walk of (target, module), made on its first probe; none for an unknown module.
  std::shared_ptr<ProbedTarget> Find(const std::string& target, const std::string& module,
                                     std::optional<std::chrono::milliseconds>& timeout) {
    const ProbeModule* settings = nullptr;
    if (module != kDefaultModule) {
      const auto found = modules_.find(module);
      if (found == modules_.end()) return nullptr;
      settings = &found->second;
    }
    timeout = settings != nullptr ? settings->Walk.ScrapeTimeout : config_.Walk.ScrapeTimeout;

    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(targets_, [now](const auto& entry) {
      return now - entry.second->last_probed > kProbeIdle;
    });
    std::shared_ptr<ProbedTarget>& slot = targets_[{target, module}];
    if (!slot) {
      slot = std::make_shared<ProbedTarget>();
      configData& walker = slot->walker;
      walker.log = config_.log;
      if (settings != nullptr) {
        walker.API = settings->API;
        walker.Walk = settings->Walk;
        walker.Metrics = settings->Metrics;
        walker.Filter = settings->Filter;
      } else {
        walker.API = config_.API;
        walker.Walk = config_.Walk;
        walker.Metrics = config_.Metrics;
        walker.Filter = config_.Filter;
      }
      walker.API.URL = target;
      slot->registry.MustRegister(walker);
      slot->gatherer = std::make_unique<metrics::SharedGatherer>(slot->registry);
    }
    slot->last_probed = now;
    return slot;
  }

  const configData& config_;
  const metrics::ProbeServer server_;
  std::map<std::string, ProbeModule, std::less<>> modules_;  // tokens in the form sent
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ProbedTarget>> targets_;
};

}  // namespace

http_server::Handler NewProbeHandler(const configData& config) {
  auto handler = std::make_shared<ProbeHandler>(config);
  return [handler](const http_server::Request& request, http_server::ResponseWriter& writer) {
    handler->Handle(request, writer);
  };
}

}  // namespace mirt::exporter
