// The settings in force while serving, and reloading them: a new snapshot is built and
// checked whole by the start-up path, then swapped in; what began under the old one (a
// scrape, a probe, a request behind the old web configuration) finishes with it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/settings.h"
#include "platform/http_server/handler.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/desc.h"

namespace mirt::exporter {

// A snapshot and what serves it. Members in this order, so that the handlers, which refer
// to the settings, go first.
struct ServedSettings {
  Settings settings;
  http_server::Handler probe;   // /probe with a `probe` block; empty without one
  http_server::Handler served;  // every path, behind the web configuration's guard
};

// Thread-safe: mu_ guards the snapshot in force and the outcome of the last reload. A
// reader copies the snapshot's pointer under the lock and uses it unlocked for as long as
// it likes; the swap never waits for readers.
class LiveSettings {
 public:
  // Puts `first` in force; `router` serves every path behind each snapshot's guard.
  LiveSettings(Settings first, http_server::Handler router, double now_seconds);
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  std::shared_ptr<const ServedSettings> Current() const;

  struct ReloadOutcome {
    bool successful = true;
    double success_seconds = 0;  // since the Unix epoch: of start-up or the last good reload
  };
  ReloadOutcome LastReload() const;

  // Rebuilds the settings from `path` and `environment` as start-up does (log block from
  // scratch, `startup_logger` where there is none) and puts them in force; false when that
  // fails, which changes nothing but the outcome and writes an error entry naming the file
  // and the cause. `listen` cannot change while serving: a changed one is kept as it was,
  // with a warn entry.
  bool Reload(std::string_view path, const std::vector<std::string>& environment,
              const log::Logger& startup_logger, double now_seconds);

  // Requests for "/probe": the probe handler of the snapshot in force, 404 without one.
  void ServeProbe(const http_server::Request& request, http_server::ResponseWriter& writer) const;
  // Every request: the router behind the guard of the snapshot in force.
  void Serve(const http_server::Request& request, http_server::ResponseWriter& writer) const;

 private:
  std::shared_ptr<const ServedSettings> Prepare(Settings settings) const;

  const http_server::Handler router_;
  mutable std::mutex mu_;
  std::shared_ptr<const ServedSettings> current_;
  ReloadOutcome outcome_;
};

// The exporter's metrics under the snapshot in force: its own gauges
// (mirt_exporter_build_info{version,revision,compiler} 1, and the outcome of the last reload
// as Prometheus reports its own), then the walk of `api.url` (none with a `probe` block and
// no `api.url`). One collector, so that a scrape gathers no more collectors than before.
// Describes the whole catalogue, so that a reload may turn on `metrics.extended`.
class SettingsCollector : public metrics::Collector {
 public:
  explicit SettingsCollector(const LiveSettings& live);
  void Describe(metrics::DescSink& sink) const override;
  void Collect(metrics::MetricSink& sink) const override;

 private:
  const LiveSettings& live_;
  const metrics::Desc build_info_;
  const metrics::Desc reload_successful_;
  const metrics::Desc reload_success_time_;
};

}  // namespace mirt::exporter
