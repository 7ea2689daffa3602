// A settings snapshot: everything start-up reads from files and the environment, loaded and
// checked whole. Start-up, the check mode and a reload build it by the same function; serving
// swaps the snapshot in force (live_settings.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/client.h"
#include "exporter/config_data.h"
#include "platform/http_server/handler.h"
#include "platform/http_server/web_config.h"
#include "platform/log/logger.h"
#include "platform/util/result.h"

namespace mirt::exporter {

// Immutable once built; every scrape that began under it may read it at once.
struct Settings {
  std::string path;   // of the configuration file; empty: none was read
  configData config;  // the record as read
  // The client of `api.url` as its requests go: the record's `api`, its token in the form
  // sent.
  api::Client client;
  // The logger in force: that of the record's `log` block, or the start-up logger.
  mirt::log::Logger log;
  std::optional<http_server::WebConfig> web;  // that of `web.config_file`, when set
  // Key paths of the configuration that no setting reads, in byte order ("api.urll").
  std::vector<std::string> unknown_keys;

  const mirt::log::Logger& logger() const { return log; }
  // Whether /metrics walks `api.url`: always, unless a `probe` block stands without it.
  bool WalksMetrics() const { return !config.Probe || !config.API.URL.empty(); }
};

// Why a snapshot could not be built: what start-up ends with, and what a reload reports.
struct SettingsFailure {
  ConfigFailure entry;  // the start-up entry: its message and field
  std::string file;     // the file at fault
  // The logger start-up reports it through: the start-up logger until the `log` block has
  // built the logger in force.
  log::Logger logger;
};

// Builds a snapshot: the configuration file at `path` (none when empty) with `environment`
// over it, the logger of its `log` block (or `startup_logger`), token and TLS files, then the
// web configuration. Once the logger in force is built, it gets the warnings: each unknown
// key, a configuration that gives neither `api.url` nor `probe`, an unverified certificate.
std::variant<Settings, SettingsFailure> LoadSettings(std::string_view path,
                                                     const std::vector<std::string>& environment,
                                                     const log::Logger& startup_logger);

// Writes `failure` as start-up does, at the panic level, and returns the report start-up
// ends with.
log::PanicReport PanicOnFailure(const SettingsFailure& failure);

// The failure in one text: the message's words and the cause ("unsupported file extention:
// .ini", "load file config: open x.toml: no such file or directory").
std::string FailureText(const SettingsFailure& failure);

// What serving with `settings` would run, as (name, value) pairs: the version, the listen
// address, TLS and authentication on or off, where the token comes from (never the token),
// and what is walked (`api.url`, and the probe block's targets and modules).
std::vector<std::pair<std::string, std::string>> StartSummary(const Settings& settings);

}  // namespace mirt::exporter
