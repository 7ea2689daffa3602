/*
 * Turns a configuration file and the environment into one settings snapshot, or into a failure
 * carrying the logger that must report it. LoadSettings runs in a fixed order: read the record,
 * choose the logger, emit the warnings through it, prepare the client, then load the web
 * configuration. The first step that fails returns at once, so a caller gets a complete snapshot
 * or none. The other functions only read the result: two word a failure for the log or as plain
 * text, and StartSummary describes a loaded snapshot.
 */
#include "exporter/settings.h"

#include <utility>

#include "exporter/build_info.h"
#include "exporter/log_config.h"
#include "platform/http_client/exchange.h"
#include "platform/util/json_string.h"

namespace mirt::exporter {

namespace {

// The warnings of a configuration that loads but is likely not what was meant.
void WarnAboutSettings(const Settings& settings) {
  const configData& config = settings.config;
  if (!settings.unknown_keys.empty()) {
    std::string keys = "[";
    for (const std::string& key : settings.unknown_keys) {
      // A size above 1 means a key already follows the bracket, so keys a and b give ["a","b"]
      // with no leading comma.
      if (keys.size() > 1) keys += ',';
      util::AppendJsonString(keys, key);
    }
    keys += ']';
    settings.logger().Warn("unknown configuration keys are ignored",
                           {log::String("file", settings.path), log::Json("keys", keys)});
  }
  if (config.API.URL.empty() && !config.Probe) {
    settings.logger().Warn(
        "neither api.url nor a probe block is configured: every scrape will fail",
        {log::String("file", settings.path)});
  }
  if (config.API.TLS.insecure_skip_verify) {
    settings.logger().Warn(
        "the media server's certificate is not verified (api.tls.insecure_skip_verify)",
        {log::String("url", http_client::RedactUrl(config.API.URL))});
  }
}

// Tells where the token comes from without revealing it. A configured token file is named even
// when it gave no token, so that an empty file shows up in the summary.
std::string TokenSource(const configData& config) {
  if (!config.Files.TokenFile.empty()) {
    return config.API.Token.empty()
               ? "none (api.token_file " + config.Files.TokenFile + " is empty)"
               : "api.token_file " + config.Files.TokenFile;
  }
  return config.API.Token.empty() ? "none" : "api.token";
}

}  // namespace

std::variant<Settings, SettingsFailure> LoadSettings(std::string_view path,
                                                     const std::vector<std::string>& environment,
                                                     const log::Logger& startup_logger) {
  std::variant<ReadRecord, ConfigFailure> read = ReadConfig(path, environment);
  if (auto* failure = std::get_if<ConfigFailure>(&read)) {
    return SettingsFailure{std::move(*failure), std::string(path), startup_logger};
  }
  Settings settings;
  settings.path = std::string(path);
  settings.config = std::move(std::get<ReadRecord>(read).data);
  // The two moves take different members of the same record, so the first leaves this one intact.
  settings.unknown_keys = std::move(std::get<ReadRecord>(read).unknown_keys);
  configData& config = settings.config;

  // A `log` block replaces the start-up logger, which reports its failure.
  settings.log = startup_logger;
  if (config.Log) {
    util::Result<log::Logger> built = BuildLogger(*config.Log);
    if (!built) {
      return SettingsFailure{{"generate logger from config", std::nullopt, built.error()},
                             settings.path,
                             startup_logger};
    }
    settings.log = std::move(*built);
  }
  // Must follow the choice of logger, since the warnings go through settings.logger().
  WarnAboutSettings(settings);

  // The API client sends the token in the form it is stored in.
  settings.client = config.API;
  // Only the client's copy is changed: the record keeps the token as read, because the probe
  // handler copies config.API and calls SetToken on that copy itself.
  api::SetToken(settings.client, config.API.Token);

  // The web configuration: TLS, headers and basic authentication in front of every path. A
  // file that cannot be applied in full is refused whole.
  if (!config.Files.WebConfigFile.empty()) {
    util::Result<http_server::WebConfig> web =
        http_server::LoadWebConfig(config.Files.WebConfigFile);
    if (!web) {
      // Names the web configuration file, not the main one, as the file at fault, and reports
      // through the logger already in force.
      return SettingsFailure{{"reading web config", std::nullopt, web.error()},
                             config.Files.WebConfigFile,
                             settings.log};
    }
    settings.web = std::move(*web);
  }
  return settings;
}

log::PanicReport PanicOnFailure(const SettingsFailure& failure) {
  // One call, so that the report's stack trace names its line.
  return failure.logger.Panic(failure.entry.message, {FailureField(failure.entry)});
}

std::string FailureText(const SettingsFailure& failure) {
  const ConfigFailure& entry = failure.entry;
  std::string text = entry.message;
  // A message that already ends in a colon gets no second one: "generate logger from config"
  // becomes "generate logger from config: " and the cause. A file extension, when present, is
  // quoted in place of the error text.
  if (!text.ends_with(':')) text += ':';
  return text + " " + (entry.file_ext ? "\"" + *entry.file_ext + "\"" : entry.error.text());
}

std::vector<std::pair<std::string, std::string>> StartSummary(const Settings& settings) {
  const configData& config = settings.config;
  // Without a web configuration both flags are false, and the optional is never dereferenced.
  const bool tls = settings.web && settings.web->tls;
  const bool auth = settings.web && !settings.web->basic_auth_users.empty();
  std::string probe = "off";
  if (config.Probe) {
    probe = "modules " + std::string(kDefaultModule);
    for (const auto& [name, module] : config.Probe->Modules) probe += ", " + name;
  }
  return {
      {"version", kVersion},
      {"config", settings.path.empty() ? "none (the environment alone)" : settings.path},
      {"listen", config.Listen.empty() ? ":http" : config.Listen},
      {"tls", tls ? "on" : "off"},
      {"auth", auth ? "on" : "off"},
      {"token", TokenSource(config)},
      {"url", config.API.URL.empty() ? "none" : http_client::RedactUrl(config.API.URL)},
      {"probe", probe},
  };
}

}  // namespace mirt::exporter
