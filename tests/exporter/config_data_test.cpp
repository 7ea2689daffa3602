/*
 * Checks how the exporter's configuration is built from a file and from MIRT_E_ environment
 * variables, and what a failed load reports. Most tests are tables of cases: Load writes a case's
 * file into a temporary directory, runs LoadConfig on it and returns one line of text, either
 * Describe's rendering of the loaded record or the panic entry's message with its detail. That
 * line must equal the expected one, so a setting changed by accident fails a case just as a lost
 * one does. Two tests do without Load: one takes the unknown keys straight from ReadConfig, the
 * other lowers the process's open-file limit.
 */
#include "exporter/config_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/description.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace mirt::exporter {
namespace {

// The record in one line (see Description); filters and probe targets by what they admit.
std::string Describe(const configData& config) {
  // Add leaves out an empty value, and settings that have a default are skipped while they hold
  // it. An expected line therefore names only what its case changes, and a load with no input at
  // all is described by the empty text.
  test_support::Description out;
  out.Add("listen", config.Listen);
  out.Add("token", config.API.Token);
  out.Add("url", config.API.URL);
  out.Add("vhost", config.API.DefaultVHost);
  out.Add("app", config.API.DefaultApp);
  const WalkSettings& walk = config.Walk;
  if (walk.ScrapeTimeout)
    out.Add("scrape_timeout", std::to_string(walk.ScrapeTimeout->count()) + "ms");
  // The numbers compared with here and below repeat the settings' defaults. If a default changes,
  // its number must change too, or the setting turns up in the line of every case that leaves it
  // alone.
  if (walk.Concurrency != 1) out.Add("concurrency", std::to_string(walk.Concurrency));
  if (walk.MaxListEntries != 100000)
    out.Add("max_list_entries", std::to_string(walk.MaxListEntries));
  if (walk.MaxWalkMemory != 134217728)
    out.Add("max_walk_memory", std::to_string(walk.MaxWalkMemory));
  if (walk.MaxNameLength != 4096) out.Add("max_name_length", std::to_string(walk.MaxNameLength));
  out.Add("extended", config.Metrics.Extended ? "true" : "");
  if (config.Metrics.MaxSeries != 0)
    out.Add("max_series", std::to_string(config.Metrics.MaxSeries));
  // The comparison is between durations, so seconds and milliseconds mix freely; the text is in
  // milliseconds, and '1m30s' reads 90000ms.
  if (config.Web.WriteTimeout != std::chrono::seconds(30))
    out.Add("write_timeout", std::to_string(config.Web.WriteTimeout.count()) + "ms");
  // This default depends on the open-file limit of the running process, so it is asked for instead
  // of being written as a number.
  if (config.Web.MaxConnections != DefaultMaxConnections())
    out.Add("max_connections", std::to_string(config.Web.MaxConnections));
  // A filter by the names it admits of a few.
  auto admitted = [](const util::NameFilter& filter) {
    // No expression at all gives the empty text, which Add drops. A filter that is set but admits
    // none of the names gives "none" below, so the two stay apart.
    if (!filter.include && !filter.exclude) return std::string();
    std::string names;
    // The names are picked to tell expressions apart: "live2" shows whether a match is anchored,
    // "Live" whether case counts. With exclude '(?i)live' both "live" and "Live" fall out, which
    // leaves "live2,test".
    for (const char* name : {"live", "live2", "test", "Live"}) {
      if (filter.Admits(name)) names += (names.empty() ? "" : ",") + std::string(name);
    }
    return names.empty() ? "none" : names;
  };
  out.Add("vhosts", admitted(config.Filter.VHosts));
  out.Add("apps", admitted(config.Filter.Apps));
  out.Add("streams", admitted(config.Filter.Streams));
  if (const std::optional<ProbeSettings>& probe = config.Probe) {
    // Which of two URLs the targets admit, the table's bound unless 10000, then per module its
    // token, concurrency, timeout, extended flag and vhost filter.
    std::string text;
    for (const char* url : {"http://edge-1:8081", "http://edge-1:8081.evil"}) {
      if (probe->Targets && probe->Targets->Matches(url))
        text += text.empty() ? "" : ",", text += url;
    }
    if (probe->MaxTargets != 10000) text += " max_targets:" + std::to_string(probe->MaxTargets);
    for (const auto& [name, module] : probe->Modules) {
      // Empty parts keep their colons, so the position tells which setting is meant, and the
      // concurrency is printed even at its default. A module with only a token 't' reads
      // "origin:t:1:::".
      text +=
          " " + name + ":" + module.API.Token + ":" + std::to_string(module.Walk.Concurrency) +
          ":" +
          (module.Walk.ScrapeTimeout ? std::to_string(module.Walk.ScrapeTimeout->count()) : "") +
          ":" + (module.Metrics.Extended ? "ext" : "") + ":" + admitted(module.Filter.VHosts);
    }
    out.Add("probe", text);
  }
  if (const std::optional<LogConfig>& log = config.Log) {
    // An empty log block differs from a missing one only by this mark, since all its settings may
    // be at their defaults.
    out.Add("log", "present");
    if (log->Level != log::Level::kInfo) out.Add("level", std::string(log::LevelName(log->Level)));
    out.Add("development", log->Development ? "true" : "");
    out.Add("disable_caller", log->DisableCaller ? "true" : "");
    out.Add("disable_stacktrace", log->DisableStacktrace ? "true" : "");
    // Sampling is a block of its own that may be absent. Once present, both numbers are shown, so
    // INITIAL=0x10 alone gives "16/0".
    if (log->Sampling) {
      out.Add("sampling", std::to_string(log->Sampling->Initial) + "/" +
                              std::to_string(log->Sampling->Thereafter));
    }
    out.Add("encoding", log->Encoding);
    const LogEncoderConfig& e = log->EncoderConfig;
    // The order of this array is the order of the expected "encoder" text; a new key changes the
    // number of commas in each such text and in the check below.
    const std::string parts[] = {e.MessageKey, e.LevelKey,       e.TimeKey,      e.NameKey,
                                 e.CallerKey,  e.StacktraceKey,  e.LineEnding,   e.EncodeLevel,
                                 e.EncodeTime, e.EncodeDuration, e.EncodeCaller, e.EncodeName};
    std::string encoder;
    // Comparing addresses finds the first element, which gets no comma before it. Testing for an
    // empty text instead would lose the commas of leading empty parts, and with them the
    // positions.
    for (const std::string& part : parts) encoder += (&part == parts ? "" : ",") + part;
    // Twelve empty parts join to eleven commas, which means that no encoder key is set.
    if (encoder != std::string(11, ',')) out.Add("encoder", encoder);
    // Paths are joined with a bar so that a comma inside a path stays visible: "stdout|out.log" is
    // two paths, "stdout,stderr" is one.
    auto list = [](const std::vector<std::string>& paths) {
      std::string joined;
      for (const std::string& path : paths) joined += (joined.empty() ? "" : "|") + path;
      return joined;
    };
    out.Add("outputs", list(log->OutputPaths));
    out.Add("error_outputs", list(log->ErrorOutputPaths));
    out.Add("fields", log->InitialFields.empty() ? "" : config::ToJson(log->InitialFields));
  }
  return out.text();
}

// Each test gets its own fixture and so its own directory. Within one test the directory is shared
// by all calls of Load: a file stays there until a later case with the same extension overwrites
// it.
class LoadConfigTest : public ::testing::Test {
 protected:
  // The loaded record's description; for a failure, "<msg> <field>" from the panic entry.
  std::string Load(const char* extension, const std::optional<std::string>& file,
                   const std::vector<std::string>& environment) {
    // Without an extension the path stays empty, which LoadConfig takes as no configuration file.
    std::string path;
    if (extension != nullptr) {
      path = dir_ + "/config" + extension;
      // With an extension but no text, the path is passed on while the file is not created; the
      // cases of a missing file rely on this. The stream is a temporary, so the file is closed
      // before LoadConfig reads it.
      if (file) std::ofstream(path, std::ios::binary) << *file;
    }
    // Declared before the logger that writes into it, so it outlives the logger.
    test_support::SinkRecord record;
    log::Options options = log::StartupOptions();
    // The start-up outputs are replaced, not added to, so that the record is the only place the
    // entries go.
    options.outputs.clear();
    options.outputs.push_back(test_support::RecordTo(record));
    const log::Logger logger(std::move(options));
    std::variant<configData, log::PanicReport> loaded = LoadConfig(path, environment, logger);
    if (const auto* config = std::get_if<configData>(&loaded)) {
      EXPECT_EQ(record.text, "") << "a successful load writes nothing";
      return Describe(*config);
    }
    const log::PanicReport& panic = std::get<log::PanicReport>(loaded);
    // A failure must write exactly one entry. The expectation does not stop the test, but with no
    // line at all the at(0) below throws, which fails the test as well.
    EXPECT_EQ(record.Lines().size(), 1u) << record.text;
    const boost::json::object entry = boost::json::parse(record.Lines().at(0)).as_object();
    auto text = [&entry](const char* key) { return std::string(entry.at(key).as_string()); };
    EXPECT_EQ(text("level"), "panic");
    // The failure is told twice, in the returned report and in the log entry, and the two must
    // agree.
    EXPECT_EQ(text("msg"), panic.message);
    // The detail is under "file-ext" for a refused extension and under "error" for the rest. The
    // message "unsupported file extention:" and the field ".TOML" thus join to the expected line
    // of that case.
    return panic.message + " " + text(entry.contains("file-ext") ? "file-ext" : "error");
  }

  // Must stay above dir_: members are initialised in the order of their declaration, and dir_
  // takes its path from this one.
  test_support::TempDir temp_{"exporter_config"};
  const std::string dir_ = temp_.path();
};

struct Case {
  const char* extension;  // nullptr: no configuration file
  // When this is empty but an extension is given, the load is pointed at a file that the case does
  // not create.
  std::optional<std::string> file;
  std::vector<std::string> environment;
  std::string want;
};

// In a variable's name a double underscore parts the levels and a single one belongs to the key,
// so MIRT_E_API__DEFAULT_VHOST is api.default_vhost. The keys arrive in lower case, and the
// case-blind match still brings them to fields such as EncoderConfig.
TEST_F(LoadConfigTest, FilesAndEnvironmentFillTheRecord) {
  // The cases on precedence follow from one rule, that an exact spelling beats one that differs in
  // case. The environment's "listen" is exact and beats the file's "Listen", while the log block's
  // key is "Level", so there the file's "Level" beats the environment's "level". Blocks spelled
  // "API" and "api" are not merged: the url in the first is lost once the second exists.
  const Case cases[] = {
      // Plain values turn into the text field's text.
      {".toml", "listen = 9100", {}, "listen=9100"},
      {".toml", "listen = true", {}, "listen=1"},
      {".json", R"({"listen": 9100.5})", {}, "listen=9100.5"},
      {nullptr, std::nullopt, {"MIRT_E_LISTEN=:9100"}, "listen=:9100"},
      // Every key of the api block lands in its own field.
      {".yaml",
       "api:\n  token: t\n  url: u\n  default_vhost: v\n  default_app: a\n",
       {},
       "token=t url=u vhost=v app=a"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_API__TOKEN=t", "MIRT_E_API__URL=u", "MIRT_E_API__DEFAULT_VHOST=v",
        "MIRT_E_API__DEFAULT_APP=a"},
       "token=t url=u vhost=v app=a"},
      // The walk's settings beside the client's in the same block.
      {".yaml",
       "api:\n  url: u\n  scrape_timeout: 8s\n  concurrency: 16\n  max_list_entries: 500000\n"
       "  max_walk_memory: 0\n  max_name_length: 65536\n",
       {},
       "url=u scrape_timeout=8000ms concurrency=16 max_list_entries=500000 max_walk_memory=0 "
       "max_name_length=65536"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_API__SCRAPE_TIMEOUT=1m0.5s", "MIRT_E_API__CONCURRENCY=256"},
       "scrape_timeout=60500ms concurrency=256"},
      // The server's settings beside the web configuration file's path.
      {".toml",
       "[web]\nconfig_file = 'web.yml'\nwrite_timeout = '1m30s'\nmax_connections = 4000\n",
       {},
       "write_timeout=90000ms max_connections=4000"},
      // What is exposed, and which objects are walked: anchored expressions.
      {".yaml",
       "metrics:\n  extended: true\n  max_series: 5000\n"
       "filter:\n  vhosts: {include: 'live.*', exclude: 'live2'}\n  apps: {include: live}\n"
       "  streams: {exclude: '(?i)live'}\n",
       {},
       "extended=true max_series=5000 vhosts=live apps=live streams=live2,test"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_METRICS__EXTENDED=true", "MIRT_E_METRICS__MAX_SERIES=0",
        "MIRT_E_FILTER__APPS__EXCLUDE=.*"},
       "extended=true apps=none"},
      // The environment wins key by key; the file's other keys stay.
      {".toml",
       "[api]\nurl = 'file'\ntoken = 'secret'",
       {"MIRT_E_API__URL=env"},
       "token=secret url=env"},
      // The exactly spelled key wins over the caseless one, even a whole block.
      {".json", R"({"Listen": "file"})", {"MIRT_E_LISTEN=env"}, "listen=env"},
      {".toml", "[API]\nurl = 'file'", {"MIRT_E_API__TOKEN=env"}, "token=env"},
      {".toml", "[API]\nurl = 'file'", {}, "url=file"},
      // A null block is no block; an empty one is a block with nothing set.
      {".json", R"({"log": null, "listen": "x"})", {}, "listen=x"},
      {".yaml", "log:\nlisten: x\n", {}, "listen=x"},
      {".json", R"({"log": {}})", {}, "log=present"},
      // Every key of the log block, in the file's spellings and with case ignored.
      {".yaml",
       "log:\n"
       "  level: WARN\n  development: true\n  disablecaller: true\n  DisableStacktrace: true\n"
       "  Sampling: {Initial: 2, Thereafter: 3}\n  Encoding: console\n"
       "  EncoderConfig:\n"
       "    MessageKey: m\n    LevelKey: l\n    TimeKey: t\n    NameKey: n\n    CallerKey: c\n"
       "    StacktraceKey: s\n    LineEnding: e\n    EncodeLevel: capital\n"
       "    EncodeTime: nanos\n    EncodeDuration: string\n    EncodeCaller: full\n"
       "    EncodeName: x\n"
       "    levelEncoder: ignored\n"
       "  OutputPaths: [stdout, out.log]\n  ErrorOutputPaths: stderr\n"
       "  InitialFields: {b: [1, true], a: {x: 1.5}}\n",
       {},
       "log=present level=warn development=true disable_caller=true disable_stacktrace=true "
       "sampling=2/3 encoding=console encoder=m,l,t,n,c,s,e,capital,nanos,string,full,x "
       "outputs=stdout|out.log error_outputs=stderr fields={\"a\":{\"x\":1.5},\"b\":[1,true]}"},
      // From the environment everything is text, and a list is one path, not split.
      {nullptr,
       std::nullopt,
       {"MIRT_E_LOG__LEVEL=Warn", "MIRT_E_LOG__SAMPLING__INITIAL=0x10",
        "MIRT_E_LOG__ENCODERCONFIG__TIMEKEY=ts", "MIRT_E_LOG__OUTPUTPATHS=stdout,stderr",
        "MIRT_E_LOG__INITIALFIELDS__SERVICE=exporter"},
       "log=present level=warn sampling=16/0 encoder=,,ts,,,,,,,,, outputs=stdout,stderr "
       "fields={\"service\":\"exporter\"}"},
      // A key spelled as the field name beats the environment's lower-case key.
      {".toml", "[log]\nLevel = 'error'", {"MIRT_E_LOG__LEVEL=debug"}, "log=present level=error"},
      // The empty path reads no file at all.
      {nullptr, std::nullopt, {}, ""},
  };
  // Cases with the same extension reuse one file, which is truncated on each write, so nothing of
  // an earlier text remains.
  for (const Case& c : cases) {
    EXPECT_EQ(Load(c.extension, c.file, c.environment), c.want)
        << (c.file ? *c.file : "") << " | " << ::testing::PrintToString(c.environment);
  }
}

TEST_F(LoadConfigTest, TheProbeBlockNamesTargetsAndModules) {
  // The final newline is part of the file but not of the token, as the expected "from-file" shows.
  std::ofstream(dir_ + "/edge-token", std::ios::binary) << "from-file\n";
  // The text starts with a table header, so it can follow any keys of [probe]; keys placed after
  // it would fall into its last table. The path stands in single quotes, where TOML reads no
  // escapes.
  const std::string modules = "[probe.modules.edges.api]\ntoken_file = '" + dir_ +
                              "/edge-token'\nconcurrency = 4\nscrape_timeout = '2s'\n"
                              "[probe.modules.edges.metrics]\nextended = true\n"
                              "[probe.modules.edges.filter.vhosts]\ninclude = 'live'\n"
                              "[probe.modules.origin.api]\ntoken = 't'\n";
  const Case cases[] = {
      // Anchored at both ends, as every expression of the configuration.
      {".toml",
       "[probe]\ntargets = 'http://edge-[0-9]+:8081'\n" + modules,
       {},
       "probe=http://edge-1:8081 edges:from-file:4:2000:ext:live origin:t:1:::"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_PROBE__TARGETS=http://edge-1:8081.*", "MIRT_E_PROBE__MAX_TARGETS=25000"},
       "probe=http://edge-1:8081,http://edge-1:8081.evil max_targets:25000"},
      // Errors: targets missing or refused by RE2, a module's own keys, "default" redefined.
      {".toml",
       "[probe]\n",
       {},
       "reading config 1 error(s) decoding:\n\n"
       "* 'probe.targets' is required with the 'probe' block"},
      {".yaml",
       "probe: {targets: null}\n",
       {},
       "reading config 1 error(s) decoding:\n\n"
       "* 'probe.targets' is required with the 'probe' block"},
      {".toml",
       "[probe]\ntargets = 'http://(edge'\nmax_targets = 0\nmodules = {default = {}, bad = 1, "
       "edges = {api = {concurrency = 0, token_file = '" +
           dir_ + "/absent'}}}\n",
       {},
       "reading config 6 error(s) decoding:\n\n"
       "* 'probe.modules.bad' expected a map, got 'int64'\n"
       "* 'probe.modules.default': the module \"default\" is the top-level settings\n"
       "* error decoding 'probe.max_targets': 0 is out of range 1..1000000\n"
       "* error decoding 'probe.modules.edges.api.concurrency': 0 is out of range 1..256\n"
       "* error decoding 'probe.modules.edges.api.token_file': open " +
           dir_ +
           "/absent: no such file or directory\n"
           "* error decoding 'probe.targets': invalid regular expression: missing ): http://(edge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Load(c.extension, c.file, c.environment), c.want) << (c.file ? *c.file : "");
  }
}

TEST_F(LoadConfigTest, TheTokenFileGivesTheTokenWhenItHoldsOne) {
  const std::string file = dir_ + "/token";
  const std::string env_file = "MIRT_E_API__TOKEN_FILE=" + file;
  // The packaged unit always names its credential file, empty until the token moves there.
  std::ofstream(file, std::ios::binary) << "";
  // An empty credential file is no error and does not wipe out a token given by other means.
  EXPECT_EQ(Load(nullptr, std::nullopt, {env_file, "MIRT_E_API__TOKEN=t"}), "token=t");
  // A line ending of carriage return and newline must go as a whole; a carriage return left behind
  // would be part of the token.
  std::ofstream(file, std::ios::binary) << "from-file\r\n";
  EXPECT_EQ(Load(nullptr, std::nullopt, {env_file}), "token=from-file");
}

// The limit is read while the settings object is being made, so the test can lower it, make one
// object and put it back. Half of 1000 and of 1001 is 500 alike, and half of 1 would be 0, which
// is raised to 1.
TEST(WebSettingsTest, TheConnectionCapIsAHalfOfTheOpenFilesByDefault) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  for (const rlim_t soft : {rlim_t{1}, rlim_t{1000}, rlim_t{1001}}) {
    // A soft limit above the hard one is refused by setrlimit, so on such a machine the case is
    // left out.
    if (soft > original.rlim_max) continue;
    // Copying the original keeps the hard limit as it was. A process without privileges may raise
    // its soft limit again only up to the hard one.
    rlimit lowered = original;
    lowered.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::int64_t cap = WebSettings().MaxConnections;
    // Restored before the result is checked, since under a limit of 1 the process could hardly
    // open a file, not even to report a failure.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(cap, std::max<std::int64_t>(1, static_cast<std::int64_t>(soft / 2))) << soft;
  }
}

// Only the topmost unknown key of a branch is named: "metric" stands for its whole block, and
// DEFAULT__VHOST, with one underscore too many, is reported as "api.default". The module name
// "edge" is free to choose and is not reported, while the keys beneath it are checked.
TEST_F(LoadConfigTest, KeysNoSettingReadsAreNamedByTheirPaths) {
  // Every key of the table is known, wherever several records share its block (`api`);
  // the free-form log fields are taken whole.
  const std::string path = dir_ + "/config.yaml";
  // Unknown keys sit beside known ones in the same blocks, so a check that gave up on a whole
  // block, or reported it whole, would show.
  std::ofstream(path) << "listen: ':9100'\n"
                         "listen_address: ':9100'\n"
                         "api: {url: 'http://m', urll: 'x', token: t, concurrency: 2,\n"
                         "      scrape_timeout: 5s, max_list_entries: 10, tls: {ca_fil: x}}\n"
                         "metric: {extended: true}\n"
                         "metrics: {extended: true, max_series: 9}\n"
                         "filter: {vhosts: {include: 'a', exclud: 'b'}}\n"
                         "web: {config_file: ''}\n"
                         "log: {level: info, encoding: json, initialFields: {any: 1}, "
                         "encoderConfig: {messageKey: m}, sampl: 1}\n"
                         "probe: {targets: '.*', modules: {edge: {api: {urll: x}}}}\n";
  std::variant<ReadRecord, ConfigFailure> read = ReadConfig(path, {"MIRT_E_API__DEFAULT__VHOST=v"});
  // The message is evaluated only when the assertion fails, and then the variant does hold the
  // failure; on success this std::get would throw.
  ASSERT_TRUE(std::holds_alternative<ReadRecord>(read))
      << std::get<ConfigFailure>(read).error.text();
  // The expected names are in sorted order, not in the order of the file, and the environment's
  // key is sorted in among them.
  EXPECT_EQ(std::get<ReadRecord>(read).unknown_keys,
            (std::vector<std::string>{"api.default", "api.tls.ca_fil", "api.urll",
                                      "filter.vhosts.exclud", "listen_address", "log.sampl",
                                      "metric", "probe.modules.edge.api.urll"}));
}

TEST_F(LoadConfigTest, FailuresArePanicEntries) {
  // The text t has 4096 characters, l refers to it 100 times and all refers to l 100000 times.
  // That is ten million copies, about 41 GB, from a file of some 400 KB.
  std::string laughs = "t: &t '" + std::string(4096, 'x') + "'\nl: &l [*t";
  for (int i = 0; i < 99; ++i) laughs += ", *t";
  laughs += "]\nall: [*l";
  for (int i = 0; i < 99999; ++i) laughs += ", *l";
  laughs += "]\n";
  // The order of the cases matters in one place: the missing .toml file must come before the first
  // case that writes one, as files stay in the directory. Problems are sorted by their whole text,
  // so those starting with a quote come first, then "cannot", then "error". The alias case stops
  // at column 615, the start of the 153rd alias: 7 + 152 * 4.
  const Case cases[] = {
      // The extension is looked at before the file, which need not exist.
      {".TOML", std::nullopt, {}, "unsupported file extention: .TOML"},
      {"", std::nullopt, {}, "unsupported file extention: "},
      // A parse failure names the file and the position.
      {".json", "", {}, "load file config: CONFIG: json: line 1, column 1: incomplete JSON"},
      {".yaml",
       "api: {url: 'http://a'}\n---\napi: {token: t}\n",
       {},
       "load file config: CONFIG: yaml: line 2, column 1: the file holds more than one YAML "
       "document"},
      // Aliases of aliases of a long text: a small file that would expand to gigabytes.
      {".yaml",
       laughs,
       {},
       "load file config: CONFIG: yaml: line 3, column 615: the document expands to more than "
       "1000000 values"},
      {".toml", std::nullopt, {}, "load file config: open CONFIG: no such file or directory"},
      // All problems at once, counted and sorted.
      {nullptr,
       std::nullopt,
       {"MIRT_E_LOG__LEVEL=verbose"},
       "reading config 1 error(s) decoding:\n\n"
       "* error decoding 'log.Level': unrecognized level: \"verbose\""},
      {nullptr,
       std::nullopt,
       {"MIRT_E_API=x"},
       "reading config 1 error(s) decoding:\n\n* 'api' expected a map, got 'string'"},
      {".toml",
       "listen = [1]\n"
       "[log]\nDevelopment = 'yes'\nSampling = 'x'\nLevel = 2\nOutputPaths = [[1]]\n"
       "EncoderConfig = {EncodeLevel = 1}\n",
       {"MIRT_E_LOG__DISABLECALLER=no"},
       "reading config 7 error(s) decoding:\n\n"
       "* 'listen' expected type 'string', got unconvertible type 'list', value: '[1]'\n"
       "* 'log.EncoderConfig.EncodeLevel' expected type 'string', got unconvertible type "
       "'int64', value: '1'\n"
       "* 'log.Level' expected type 'string', got unconvertible type 'int64', value: '2'\n"
       "* 'log.OutputPaths[0]' expected type 'string', got unconvertible type 'list', value: "
       "'[1]'\n"
       "* 'log.Sampling' expected a map, got 'string'\n"
       "* cannot parse 'log.Development' as bool: parsing \"yes\": invalid "
       "syntax\n"
       "* cannot parse 'log.DisableCaller' as bool: parsing \"no\": invalid "
       "syntax"},
      // The walk's settings within their ranges.
      {".toml",
       "[api]\nconcurrency = 0\nscrape_timeout = '8'\nmax_list_entries = 'many'",
       {},
       "reading config 3 error(s) decoding:\n\n"
       "* cannot parse 'api.max_list_entries' as int: parsing \"many\": "
       "invalid syntax\n"
       "* error decoding 'api.concurrency': 0 is out of range 1..256\n"
       "* error decoding 'api.scrape_timeout': time: missing unit in duration \"8\""},
      {nullptr,
       std::nullopt,
       {"MIRT_E_API__CONCURRENCY=257", "MIRT_E_API__SCRAPE_TIMEOUT=0",
        "MIRT_E_API__MAX_WALK_MEMORY=-1", "MIRT_E_API__MAX_NAME_LENGTH=0"},
       "reading config 4 error(s) decoding:\n\n"
       "* error decoding 'api.concurrency': 257 is out of range 1..256\n"
       "* error decoding 'api.max_name_length': 0 is out of range 1..1073741824\n"
       "* error decoding 'api.max_walk_memory': -1 is out of range 0..1099511627776\n"
       "* error decoding 'api.scrape_timeout': the duration must be positive, got 0"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_WEB__WRITE_TIMEOUT=0s"},
       "reading config 1 error(s) decoding:\n\n"
       "* error decoding 'web.write_timeout': the duration must be positive, got 0s"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_WEB__MAX_CONNECTIONS=0"},
       "reading config 1 error(s) decoding:\n\n"
       "* error decoding 'web.max_connections': 0 is out of range 1..1073741824"},
      {".yaml",
       "web: {max_connections: -5}\n",
       {},
       "reading config 1 error(s) decoding:\n\n"
       "* error decoding 'web.max_connections': -5 is out of range 1..1073741824"},
      // Expressions that RE2 refuses, with its own message; a limit within its range.
      {".yaml",
       "metrics: {extended: maybe, max_series: -1}\n"
       "filter:\n  vhosts: {include: '(live'}\n  streams: {exclude: 'a**', include: 5}\n",
       {},
       "reading config 5 error(s) decoding:\n\n"
       "* 'filter.streams.include' expected type 'string', got unconvertible type 'int64', "
       "value: '5'\n"
       "* cannot parse 'metrics.extended' as bool: parsing \"maybe\": invalid syntax\n"
       "* error decoding 'filter.streams.exclude': invalid regular expression: bad repetition "
       "operator: **\n"
       "* error decoding 'filter.vhosts.include': invalid regular expression: missing ): (live\n"
       "* error decoding 'metrics.max_series': -1 is out of range 0..1099511627776"},
      // The credential never shows in a problem.
      {".toml",
       "[api]\ntoken = ['s3cret']",
       {},
       "reading config 1 error(s) decoding:\n\n"
       "* 'api.token' expected type 'string', got unconvertible type 'list', value: "
       "'[redacted]'"},
  };
  for (const Case& c : cases) {
    // The directory is known only at run time, so the table writes CONFIG for the path and a copy
    // of the text gets the real one.
    std::string want = c.want;
    if (const auto at = want.find("CONFIG"); at != std::string::npos) {
      // Reached only for cases with an extension. Those without a file have a null pointer there,
      // which must not be appended, so their expected text must not contain CONFIG.
      want.replace(at, 6, dir_ + "/config" + c.extension);
    }
    EXPECT_EQ(Load(c.extension, c.file, c.environment), want)
        << (c.file ? *c.file : "") << " | " << ::testing::PrintToString(c.environment);
  }
}

}  // namespace
}  // namespace mirt::exporter
