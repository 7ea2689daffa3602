// The exporter's configuration record, and loading it from the configuration file and the
// environment at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/client.h"
#include "exporter/log_config.h"
#include "platform/config/decode.h"
#include "platform/log/logger.h"
#include "platform/util/name_filter.h"
#include "prometheus/walk_settings.h"

namespace mirt::exporter {

// The walk's settings, decoded here from their blocks (prometheus/walk_settings.h).
using prometheus::FilterSettings;
using prometheus::MetricsSettings;
using prometheus::WalkSettings;

// Where secrets and the endpoint's protection come from: keys beside the client's own.
struct FileSettings {
  // `api.token_file`: the token is this file's content without a trailing newline, read
  // once at start-up into the client's token; excludes `api.token`. Empty: none.
  std::string TokenFile;
  // `web.config_file`: the endpoint's web configuration (TLS, basic authentication,
  // headers); empty: plain HTTP for anyone.
  std::string WebConfigFile;
};

// A half of the soft limit of open files: the other half is for the connections to media
// servers and the files the process reads.
std::int64_t DefaultMaxConnections();

// How the endpoint serves its clients: keys of the `web` block beside `config_file`.
struct WebSettings {
  // `write_timeout`: the longest the sending of one answer may take, from its first byte to
  // its last; a client that takes longer is cut off.
  std::chrono::milliseconds WriteTimeout{30000};
  // `max_connections`: the client connections held open at once; at the cap a new one takes
  // the place of an idle or stalled one, or is refused with 503. Absent: a half of the open
  // files the process may have (RLIMIT_NOFILE's soft limit).
  std::int64_t MaxConnections = DefaultMaxConnections();
};

// One named way of walking a probed media server: the keys `api` (without `url`, which the
// probe's target gives), `metrics` and `filter` of a `probe.modules.NAME` block, read as the
// top-level blocks of the same names are.
struct ProbeModule {
  api::Client API;
  WalkSettings Walk;
  MetricsSettings Metrics;
  FilterSettings Filter;
  FileSettings Files;  // TokenFile only
};

// The `probe` block: which media servers /probe may walk, and how.
struct ProbeSettings {
  // `targets`: a target's URL must match it in full; required with the block.
  std::optional<util::Pattern> Targets;
  // `modules`: by name; "default" is the top-level settings and cannot be redefined.
  std::map<std::string, ProbeModule, std::less<>> Modules;
  // `max_targets`: the (target, module) pairs kept at most, each with its walk and connections.
  std::int64_t MaxTargets = 10000;
};

// Filled once at start-up and only read afterwards, by every scrape at once: plain data, as
// the configuration gives it. The walk reads its parts (prometheus/walk.h); the logger built
// from `log` and the client as its requests go are held beside it (settings.h).
struct configData {
  std::optional<LogConfig> Log;        // key `log`; absent unless configured
  api::Client API;                     // key `api`: token, url, ..., tls, follow_redirects
  WalkSettings Walk;                   // key `api`: scrape_timeout, concurrency, max_list_entries
  std::string Listen;                  // key `listen`: the HTTP server's address
  MetricsSettings Metrics;             // key `metrics`
  FilterSettings Filter;               // key `filter`
  FileSettings Files;                  // keys `api.token_file` and `web.config_file`
  WebSettings Web;                     // key `web`: write_timeout, max_connections
  std::optional<ProbeSettings> Probe;  // key `probe`; absent: no /probe endpoint

  // The top-level settings of the walk: those of the module "default".
  prometheus::ModuleView Module() const { return {Walk, Metrics, Filter}; }
};

// The field table of configData: keys `log`, `api` (into API, Walk and Files), `listen`,
// `metrics`, `filter`, `web` and `probe`.
// LoadConfig decodes by it.
const config::Record<configData>& ConfigDataRecord();

// The module that /probe uses without `module=`: the top-level settings.
inline constexpr std::string_view kDefaultModule = "default";

// The environment variables that configure the exporter begin with this.
inline constexpr std::string_view kEnvironmentPrefix = "MIRT_E_";

// Why the configuration could not be read: the panic entry start-up ends with.
struct ConfigFailure {
  std::string message;  // "unsupported file extention:", "load file config:", "reading config"
  std::optional<std::string> file_ext;  // "unsupported file extention:": its field "file-ext"
  util::Error error{""};                // otherwise its field "error"
};

// The field of `failure`'s panic entry: "file-ext" or "error".
log::Field FailureField(const ConfigFailure& failure);

// The record as read, and the key paths no setting reads.
struct ReadRecord {
  configData data;
  std::vector<std::string> unknown_keys;  // "api.urll", sorted
};

// Reads the configuration: the file at `path` unless it is empty (its extension picks the
// format), then the variables of `environment` ("NAME=value" entries) over it, decoded into
// a fresh record, with the token file and the api.tls files read.
std::variant<ReadRecord, ConfigFailure> ReadConfig(std::string_view path,
                                                   const std::vector<std::string>& environment);

// ReadConfig, for start-up: a failure is written through `logger` at the panic level, and its
// report is returned instead of the record: "unsupported file extention:" (field "file-ext"),
// "load file config:" or "reading config" (field "error"; also for a token file that cannot be
// read, named by its path, and for api.tls files that cannot be read).
std::variant<configData, log::PanicReport> LoadConfig(std::string_view path,
                                                      const std::vector<std::string>& environment,
                                                      const log::Logger& logger);

}  // namespace mirt::exporter
