/*
 * Holds the settings in force as a shared, read-only snapshot and replaces it on reload while
 * requests go on. Prepare joins settings with the handlers built from them, and Reload does the
 * slow work unlocked, taking the mutex just to swap the pointer and record the outcome. A request
 * or scrape takes the pointer once and works with that snapshot to its end. SettingsCollector
 * reports the reload outcome and walks the media server under the same scheme.
 */
#include "exporter/live_settings.h"

#include <utility>
#include <variant>

#include "exporter/build_info.h"
#include "exporter/probe_handler.h"
#include "platform/http_server/basic_auth.h"
#include "platform/http_server/router.h"
#include "platform/metrics/metric.h"
#include "prometheus/walk.h"

namespace mirt::exporter {

// Prepare reads router_, so router_ must stay declared before current_: members are initialized in
// the order of their declaration, not of this list.
LiveSettings::LiveSettings(Settings first, http_server::Handler router, double now_seconds)
    : router_(std::move(router)),
      current_(Prepare(std::move(first))),
      outcome_{true, now_seconds} {}

std::shared_ptr<const ServedSettings> LiveSettings::Prepare(Settings settings) const {
  auto served = std::make_shared<ServedSettings>();
  served->settings = std::move(settings);
  // The handlers are built from the settings at their final place inside the snapshot, because
  // they refer to them. Building them from the parameter would leave them pointing at a moved-from
  // object that ends with this call.
  const Settings& in_force = served->settings;
  if (in_force.config.Probe) served->probe = NewProbeHandler(in_force.config, in_force.log);
  served->served = in_force.web ? http_server::Guarded(*in_force.web, router_) : router_;
  return served;
}

std::shared_ptr<const ServedSettings> LiveSettings::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

LiveSettings::ReloadOutcome LiveSettings::LastReload() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

bool LiveSettings::Reload(std::string_view path, const std::vector<std::string>& environment,
                          const log::Logger& startup_logger, double now_seconds) {
  // Holding this pointer keeps `logger` and `listening` valid to the end of the function, even
  // after the snapshot has been replaced.
  const std::shared_ptr<const ServedSettings> before = Current();
  const log::Logger& logger = before->settings.logger();
  std::variant<Settings, SettingsFailure> loaded = LoadSettings(path, environment, startup_logger);
  if (const auto* failure = std::get_if<SettingsFailure>(&loaded)) {
    logger.Error("reloading the configuration failed; the settings in force stay",
                 {log::String("file", failure->file), log::String("error", FailureText(*failure))});
    std::lock_guard lock(mu_);
    // Only the flag changes; success_seconds keeps the time of the last good load.
    outcome_.successful = false;
    return false;
  }
  Settings& next = std::get<Settings>(loaded);
  const std::string& listening = before->settings.config.Listen;
  if (next.config.Listen != listening) {
    next.logger().Warn(
        "listen cannot change without a restart; the address in force stays",
        {log::String("listen", listening), log::String("configured", next.config.Listen)});
    // Done before Prepare, so the snapshot records the address really in use. If A is in force and
    // the file says B, each reload warns until the file says A again.
    next.config.Listen = listening;
  }
  std::shared_ptr<const ServedSettings> prepared = Prepare(std::move(next));
  // Written through the new settings' logger, and before the swap, since `prepared` is empty once
  // it has been moved.
  prepared->settings.logger().Info("configuration reloaded", {log::String("file", path)});
  std::shared_ptr<const ServedSettings> replaced;
  {
    std::lock_guard lock(mu_);
    // The old pointer moves to a variable declared outside the locked block, so releasing it does
    // not happen under mu_. Pointer and outcome change under one lock.
    replaced = std::exchange(current_, std::move(prepared));
    outcome_ = {true, now_seconds};
  }
  // `replaced` goes when the last request that began under it has ended: here, or on that
  // request's thread.
  return true;
}

void LiveSettings::ServeProbe(const http_server::Request& request,
                              http_server::ResponseWriter& writer) const {
  const std::shared_ptr<const ServedSettings> current = Current();
  // Without a `probe` block the handler is empty and must not be called.
  if (!current->probe) return http_server::NotFound(request, writer);
  current->probe(request, writer);
}

void LiveSettings::Serve(const http_server::Request& request,
                         http_server::ResponseWriter& writer) const {
  const std::shared_ptr<const ServedSettings> current = Current();
  current->served(request, writer);
}

// Keeps a reference to `live`, which must outlive the collector.
SettingsCollector::SettingsCollector(const LiveSettings& live)
    : live_(live),
      build_info_("mirt_exporter_build_info",
                  "A metric with a constant '1' value labeled by version, revision and compiler "
                  "from which mirt-exporter was built.",
                  {"version", "revision", "compiler"}),
      reload_successful_("mirt_exporter_config_last_reload_successful",
                         "Whether the last configuration reload attempt was successful.", {}),
      reload_success_time_("mirt_exporter_config_last_reload_success_timestamp_seconds",
                           "Timestamp of the last successful configuration reload.", {}) {}

void SettingsCollector::Describe(metrics::DescSink& sink) const {
  sink.Send(build_info_);
  sink.Send(reload_successful_);
  sink.Send(reload_success_time_);
  prometheus::DescribeCatalogue(sink, true);
}

void SettingsCollector::Collect(metrics::MetricSink& sink) const {
  const LiveSettings::ReloadOutcome reload = live_.LastReload();
  // A metric that cannot be built is left out, and the rest of the scrape goes on.
  auto send = [&sink](util::Result<metrics::Metric> metric) {
    if (metric) sink.Send(std::move(metric).value());
  };
  send(metrics::NewConstMetric(build_info_, metrics::ValueType::kGauge, 1,
                               {kVersion, kRevision, kCompiler}));
  send(metrics::NewConstMetric(reload_successful_, metrics::ValueType::kGauge,
                               reload.successful ? 1 : 0));
  send(metrics::NewConstMetric(reload_success_time_, metrics::ValueType::kGauge,
                               reload.success_seconds));
  // Held until the walk returns, so a reload in the meantime cannot destroy the client or the
  // settings in use.
  const std::shared_ptr<const ServedSettings> current = live_.Current();
  const Settings& settings = current->settings;
  // The exporter's own gauges have been sent by now, so they appear even when nothing is walked.
  if (!settings.WalksMetrics()) return;
  prometheus::WalkMediaServer(settings.client, settings.config.Module(), settings.log, sink,
                              sink.context());
}

}  // namespace mirt::exporter
