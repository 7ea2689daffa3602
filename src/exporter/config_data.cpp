/*
 * Turns a configuration file and environment variables into one checked configData record. The
 * Record tables tie key names to struct fields, bounds and parsers, and nest as the blocks do.
 * ReadConfig merges both sources into a single tree, decodes it by ConfigDataRecord, and then
 * reads the files that the decoded paths name, so that order matters. Problems from these stages
 * gather in one list, which lets a failed start report them together. LoadConfig wraps this for
 * start-up and turns a failure into a panic report.
 */
#include "exporter/config_data.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/config/decode.h"
#include "platform/config/environment.h"
#include "platform/config/file_source.h"
#include "platform/config/merge.h"
#include "platform/util/duration.h"

namespace mirt::exporter {

namespace {

using config::decode_internal::Problems;

// Like any text field, except that a value of the wrong kind is not shown in the problem:
// the token is a credential and the problem ends up in the log.
void DecodeToken(const config::Value& value, api::Client& client, const std::string& path,
                 Problems& problems) {
  // These three kinds never reach Convert: client.Token keeps its earlier value, and the problem
  // carries only the key path and the name of the kind.
  switch (value.kind()) {
    case config::Kind::kList:
    case config::Kind::kBlock:
    case config::Kind::kDateTime:
      problems.push_back("'" + path + "' expected type 'string', got unconvertible type '" +
                         std::string(config::KindName(value.kind())) + "', value: '[redacted]'");
      return;
    default:
      config::decode_internal::Convert(value, client.Token, path, problems);
  }
}

// The table is built on the first call and lives until the process ends. Records that nest it can
// therefore call this function without depending on the order in which globals are initialized.
const config::Record<http_client::TlsOptions>& TlsRecord() {
  using http_client::TlsOptions;
  static const config::Record<TlsOptions> record{
      config::StrictText("ca_file", &TlsOptions::ca_file),
      config::StrictText("cert_file", &TlsOptions::cert_file),
      config::StrictText("key_file", &TlsOptions::key_file),
      config::StrictText("server_name", &TlsOptions::server_name),
      {"insecure_skip_verify", &TlsOptions::insecure_skip_verify},
  };
  return record;
}

// `token` names a function where its neighbours name a member. An ordinary entry there would
// bypass the redaction in DecodeToken.
const config::Record<api::Client>& ClientRecord() {
  static const config::Record<api::Client> record{
      {"token", DecodeToken},
      {"url", &api::Client::URL},
      {"default_vhost", &api::Client::DefaultVHost},
      {"default_app", &api::Client::DefaultApp},
      {"tls", &api::Client::TLS, TlsRecord()},
      {"follow_redirects", &api::Client::FollowRedirects},
  };
  return record;
}

// FileSettings is filled by two tables, this one and WebRecord, because its fields belong to
// different blocks. A probe module uses only this one, so its WebConfigFile stays empty.
const config::Record<FileSettings>& ApiFilesRecord() {
  static const config::Record<FileSettings> record{
      config::StrictText("token_file", &FileSettings::TokenFile),
  };
  return record;
}

const config::Record<FileSettings>& WebRecord() {
  static const config::Record<FileSettings> record{
      config::StrictText("config_file", &FileSettings::WebConfigFile),
  };
  return record;
}

// The token file's content, without one trailing line break, into the client's token. An
// empty file gives no token, so that `api.token` still applies (the package's unit always names
// its credential file, which holds nothing until the operator moves the token there); a token
// in both places is a problem. The errors name the path, never the content. `prefix` is the
// key path of the `api` block.
void ReadTokenFile(const std::string& path, api::Client& client, const std::string& prefix,
                   Problems& problems) {
  util::Result<std::string> content = config::ReadFile(path);
  if (!content) {
    return config::decode_internal::Failed(content.error(), prefix + ".token_file", problems);
  }
  std::string token = std::move(content).value();
  // A single line break goes, in either form: "abc\n" and "abc\r\n" both give "abc", while
  // "abc\n\n" keeps one newline. A '\r' with no '\n' after it stays part of the token.
  if (token.ends_with('\n')) {
    token.pop_back();
    if (token.ends_with('\r')) token.pop_back();
  }
  // This comes before the check for two tokens, so a file that holds nothing but a line break
  // counts as empty and does not clash with a configured token.
  if (token.empty()) return;
  // The check works only if the `api` block has been decoded into `client` by now; both callers of
  // ReadClientFiles decode first.
  if (!client.Token.empty()) {
    problems.push_back("'" + prefix + ".token' and '" + prefix +
                       ".token_file' are both set; give the token once");
    return;
  }
  client.Token = std::move(token);
}

// The files libcurl reads only when it first connects: unreadable ones fail at start-up.
void CheckReadable(const std::string& path, const std::string& key, Problems& problems) {
  if (path.empty()) return;
  // The whole file is read only to prove that it can be. The content is not kept, and the path
  // stays in the TLS options.
  util::Result<std::string> content = config::ReadFile(path);
  if (!content) return config::decode_internal::Failed(content.error(), key, problems);
  std::fill(content->begin(), content->end(), '\0');  // may be a private key
}

// What start-up reads from files for one `api` block at key path `prefix`.
void ReadClientFiles(api::Client& client, const FileSettings& files, const std::string& prefix,
                     Problems& problems) {
  // Each step adds its own problem and lets the next one run, so an unreadable token file and an
  // unreadable certificate are reported together.
  if (!files.TokenFile.empty()) ReadTokenFile(files.TokenFile, client, prefix, problems);
  CheckReadable(client.TLS.ca_file, prefix + ".tls.ca_file", problems);
  CheckReadable(client.TLS.cert_file, prefix + ".tls.cert_file", problems);
  CheckReadable(client.TLS.key_file, prefix + ".tls.key_file", problems);
}

util::Status ParseTimeout(std::string_view text, std::optional<std::chrono::milliseconds>& out) {
  util::Result<std::chrono::nanoseconds> parsed = util::ParseDuration(text);
  if (!parsed) return parsed.error();
  // Zero is refused along with negative durations, so it cannot be used to switch a timeout off.
  // `out` is written only on success.
  if (*parsed <= std::chrono::nanoseconds(0)) {
    return util::Error("the duration must be positive, got " + std::string(text));
  }
  // Rounding up keeps a short positive duration from becoming zero: 200 microseconds give 1 ms,
  // and 1500 microseconds give 2 ms.
  out = std::chrono::ceil<std::chrono::milliseconds>(*parsed);
  return util::Ok();
}

// Adapts ParseTimeout to a field that is not optional. The value passes through a local, so a
// refused text leaves the default of 30 seconds in place.
util::Status ParseWriteTimeout(std::string_view text, std::chrono::milliseconds& out) {
  std::optional<std::chrono::milliseconds> parsed;
  if (util::Status status = ParseTimeout(text, parsed); !status) return status;
  out = *parsed;
  return util::Ok();
}

// More than any process can hold open.
constexpr std::int64_t kMaxConnections = std::int64_t{1} << 30;

const config::Record<WebSettings>& WebServingRecord() {
  static const config::Record<WebSettings> record{
      config::Custom("write_timeout", &WebSettings::WriteTimeout, ParseWriteTimeout),
      config::Bounded("max_connections", &WebSettings::MaxConnections, 1, kMaxConnections),
  };
  return record;
}

// ScrapeTimeout is optional and so takes ParseTimeout directly, without the wrapper that
// `write_timeout` needs. The shifts start from std::int64_t{1} because a 32-bit int cannot be
// shifted by 32 or 40. Of these limits only `max_walk_memory` admits 0.
const config::Record<WalkSettings>& WalkRecord() {
  static const config::Record<WalkSettings> record{
      config::Custom("scrape_timeout", &WalkSettings::ScrapeTimeout, ParseTimeout),
      config::Bounded("concurrency", &WalkSettings::Concurrency, 1, 256),
      config::Bounded("max_list_entries", &WalkSettings::MaxListEntries, 1, std::int64_t{1} << 32),
      config::Bounded("max_walk_memory", &WalkSettings::MaxWalkMemory, 0, std::int64_t{1} << 40),
      config::Bounded("max_name_length", &WalkSettings::MaxNameLength, 1, std::int64_t{1} << 30),
  };
  return record;
}

const config::Record<MetricsSettings>& MetricsRecord() {
  static const config::Record<MetricsSettings> record{
      {"extended", &MetricsSettings::Extended},
      config::Bounded("max_series", &MetricsSettings::MaxSeries, 0, std::int64_t{1} << 40),
  };
  return record;
}

// Patterns are compiled while the configuration is decoded, so a malformed one fails the load and
// not a later scrape. `out` stays as it was on failure.
util::Status ParsePattern(std::string_view text, std::optional<util::Pattern>& out) {
  util::Result<util::Pattern> pattern = util::Pattern::Compile(text);
  if (!pattern) return pattern.error();
  out = std::move(pattern).value();
  return util::Ok();
}

const config::Record<util::NameFilter>& NameFilterRecord() {
  static const config::Record<util::NameFilter> record{
      config::Custom("include", &util::NameFilter::include, ParsePattern),
      config::Custom("exclude", &util::NameFilter::exclude, ParsePattern),
  };
  return record;
}

// The three filters share one table: a key added to NameFilterRecord appears under `vhosts`,
// `apps` and `streams` alike, at the top level and in probe modules.
const config::Record<FilterSettings>& FilterRecord() {
  static const config::Record<FilterSettings> record{
      {"vhosts", &FilterSettings::VHosts, NameFilterRecord()},
      {"apps", &FilterSettings::Apps, NameFilterRecord()},
      {"streams", &FilterSettings::Streams, NameFilterRecord()},
  };
  return record;
}

// The three `api` entries split one block among three members, each table picking out its own
// keys. A new `api` setting belongs in the table of the struct that holds it.
const config::Record<ProbeModule>& ProbeModuleRecord() {
  static const config::Record<ProbeModule> record{
      {"api", &ProbeModule::API, ClientRecord()},
      {"api", &ProbeModule::Walk, WalkRecord()},
      {"api", &ProbeModule::Files, ApiFilesRecord()},
      {"metrics", &ProbeModule::Metrics, MetricsRecord()},
      {"filter", &ProbeModule::Filter, FilterRecord()},
  };
  return record;
}

void DecodeModules(const config::Value& value, ProbeSettings& probe, const std::string& path,
                   Problems& problems) {
  // Module names are chosen by the operator, so no fixed table can list them. This walks the block
  // by hand and applies ProbeModuleRecord to each entry.
  if (!config::decode_internal::ExpectBlock(value, path, problems)) return;
  for (const auto& [name, module] : value.Get<config::Block>()) {
    const std::string module_path = path + "." + name;
    // Refused by name, and the loop goes on so that mistakes in the other modules are reported
    // too.
    if (name == kDefaultModule) {
      problems.push_back("'" + module_path + "': the module \"default\" is the top-level settings");
      continue;
    }
    if (!config::decode_internal::ExpectBlock(module, module_path, problems)) continue;
    // A new entry starts from the defaults of ProbeModule. Nothing is copied here from the
    // top-level `api`, `metrics` or `filter` blocks.
    ProbeModule& decoded = probe.Modules[name];
    config::decode_internal::DecodeRecord(module.Get<config::Block>(), ProbeModuleRecord(), decoded,
                                          module_path, problems);
    // The prefix makes problems point at the right module: for one named "edge" under
    // `probe.modules`, a bad token file is reported for `probe.modules.edge.api.token_file`.
    ReadClientFiles(decoded.API, decoded.Files, module_path + ".api", problems);
  }
}

// The table does not express that `targets` is required; ReadConfig checks that after decoding.
const config::Record<ProbeSettings>& ProbeRecord() {
  static const config::Record<ProbeSettings> record{
      config::Custom("targets", &ProbeSettings::Targets, ParsePattern),
      config::Bounded("max_targets", &ProbeSettings::MaxTargets, 1, 1000000),
      {"modules", DecodeModules,
       [](const std::string& path, std::vector<std::string>& out) {
         // With no fixed names to list, `*` stands for the module's name, so under `probe.modules`
         // the key paths are built from `probe.modules.*`.
         for (std::string& key : config::KeyPaths(ProbeModuleRecord(), path + ".*")) {
           out.push_back(std::move(key));
         }
       }},
  };
  return record;
}

}  // namespace

std::int64_t DefaultMaxConnections() {
  rlimit files{};
  // A soft limit of 1024 gives 512, and a limit of 1 gives 1 and not 0. An unlimited or unreadable
  // limit gives the cap. The comparison is made in rlim_t before the cast, so a huge limit cannot
  // overflow std::int64_t.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur / 2 >= static_cast<rlim_t>(kMaxConnections)) {
    return kMaxConnections;
  }
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(files.rlim_cur / 2));
}

// `log`, the logger handle, has no entry: it is never filled from configuration.
const config::Record<configData>& ConfigDataRecord() {
  static const config::Record<configData> record{
      {"log", &configData::Log, LogConfigRecord()},
      {"api", &configData::API, ClientRecord()},
      {"api", &configData::Walk, WalkRecord()},
      {"listen", &configData::Listen},
      {"metrics", &configData::Metrics, MetricsRecord()},
      {"filter", &configData::Filter, FilterRecord()},
      {"api", &configData::Files, ApiFilesRecord()},
      {"web", &configData::Files, WebRecord()},
      {"web", &configData::Web, WebServingRecord()},
      {"probe", &configData::Probe, ProbeRecord()},
  };
  return record;
}

std::variant<ReadRecord, ConfigFailure> ReadConfig(std::string_view path,
                                                   const std::vector<std::string>& environment) {
  // With an empty path the tree stays empty here, and the record comes from the environment and
  // the defaults alone.
  config::Block tree;

  if (!path.empty()) {
    std::variant<config::Block, config::UnsupportedExtension, util::Error> loaded =
        config::LoadFile(path);
    if (const auto* unsupported = std::get_if<config::UnsupportedExtension>(&loaded)) {
      // The extension alone describes this failure. FailureField picks it whenever it is set, so
      // the blank error is not shown.
      return ConfigFailure{"unsupported file extention:", unsupported->extension, util::Error("")};
    }
    if (const auto* error = std::get_if<util::Error>(&loaded)) {
      return ConfigFailure{"load file config:", std::nullopt, *error};
    }
    config::Merge(tree, std::move(std::get<config::Block>(loaded)));
  }

  // Second, so that a variable wins over the file for the same key path.
  config::Merge(tree, config::EnvironmentBlock(environment, kEnvironmentPrefix));

  ReadRecord read;
  configData& data = read.data;
  config::decode_internal::KeyUse keys;
  Problems problems;
  // Key use is recorded during DecodeRecord only: the unknown keys are taken right after it, and
  // the pointer is cleared before the later checks. Unknown keys are handed back to the caller and
  // do not fail the read.
  problems.keys = &keys;
  config::decode_internal::DecodeRecord(tree, ConfigDataRecord(), data, "", problems);
  read.unknown_keys = config::decode_internal::UntakenKeys(keys);
  problems.keys = nullptr;
  // Runs even when decoding found problems, so that one attempt shows them all.
  ReadClientFiles(data.API, data.Files, "api", problems);
  // Required, unless it is there and refused already.
  if (data.Probe && !data.Probe->Targets) {
    // An unset Targets has two causes, and only the tree tells them apart. A pattern that does not
    // compile is present here and already has its problem; a missing or null key has none yet. The
    // dereference relies on data.Probe being set only where the tree has a `probe` block.
    const config::Value* probe = config::decode_internal::Find(tree, "probe");
    const config::Value* targets =
        config::decode_internal::Find(probe->Get<config::Block>(), "targets");
    if (targets == nullptr || targets->Is<config::Null>()) {
      problems.push_back("'probe.targets' is required with the 'probe' block");
    }
  }
  const util::Status decoded = config::decode_internal::Gathered(problems);
  if (!decoded) return ConfigFailure{"reading config", std::nullopt, decoded.error()};
  return read;
}

log::Field FailureField(const ConfigFailure& failure) {
  return failure.file_ext ? log::String("file-ext", *failure.file_ext) : log::Err(failure.error);
}

std::variant<configData, log::PanicReport> LoadConfig(std::string_view path,
                                                      const std::vector<std::string>& environment,
                                                      const log::Logger& logger) {
  std::variant<ReadRecord, ConfigFailure> read = ReadConfig(path, environment);
  if (const auto* failure = std::get_if<ConfigFailure>(&read)) {
    return logger.Panic(failure->message, {FailureField(*failure)});
  }
  // Only the record is passed on; unknown_keys is dropped, so a caller that wants it uses
  // ReadConfig.
  return std::move(std::get<ReadRecord>(read).data);
}

}  // namespace mirt::exporter
