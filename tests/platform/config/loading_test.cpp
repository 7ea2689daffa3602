// The whole road a program takes: a file of any format, then the environment merged over
// it, then the tree decoded into records like an exporter's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/config/decode.h"
#include "platform/config/environment.h"
#include "platform/config/file_source.h"
#include "platform/config/merge.h"
#include "support/description.h"
#include "support/temp_dir.h"

namespace mirt::config {
namespace {

struct Client {
  std::string Token, URL, DefaultVHost, DefaultApp;
};
struct SamplingConfig {
  std::int64_t Initial = 0, Thereafter = 0;
};
struct EncoderSettings {
  std::string MessageKey, LevelKey, EncodeLevel;
};
struct LogConfig {
  std::string Level;
  bool Development = false;
  std::optional<SamplingConfig> Sampling;
  std::string Encoding;
  EncoderSettings EncoderConfig;
  std::vector<std::string> OutputPaths;
  Block InitialFields;
};
struct ConfigData {
  const void* log = nullptr;  // a handle the program sets itself
  std::optional<LogConfig> Log;
  Client API;
  std::string Listen;
};

util::Status ParseLevel(std::string_view text, std::string& level) {
  for (std::string_view name : {"debug", "info", "warn", "error"}) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) {
      level = name;
      return util::Ok();
    }
  }
  if (text.empty()) return util::Ok();
  return util::Error("unrecognized level: \"" + std::string(text) + "\"");
}

const Record<Client> kClientRecord{
    {"token", &Client::Token},
    {"url", &Client::URL},
    {"default_vhost", &Client::DefaultVHost},
    {"default_app", &Client::DefaultApp},
};
const Record<SamplingConfig> kSamplingRecord{
    {"Initial", &SamplingConfig::Initial},
    {"Thereafter", &SamplingConfig::Thereafter},
};
const Record<EncoderSettings> kEncoderRecord{
    StrictText("MessageKey", &EncoderSettings::MessageKey),
    StrictText("LevelKey", &EncoderSettings::LevelKey),
    StrictText("EncodeLevel", &EncoderSettings::EncodeLevel),
};
const Record<LogConfig> kLogRecord{
    Custom("Level", &LogConfig::Level, ParseLevel),
    {"Development", &LogConfig::Development},
    {"Sampling", &LogConfig::Sampling, kSamplingRecord},
    {"Encoding", &LogConfig::Encoding},
    {"EncoderConfig", &LogConfig::EncoderConfig, kEncoderRecord},
    {"OutputPaths", &LogConfig::OutputPaths},
    {"InitialFields", &LogConfig::InitialFields},
};
const Record<ConfigData> kConfigRecord{
    {"log", &ConfigData::Log, kLogRecord},
    {"api", &ConfigData::API, kClientRecord},
    {"listen", &ConfigData::Listen},
};

// The record in one line, only the parts that are set.
std::string Describe(const ConfigData& config) {
  test_support::Description out;
  out.Add("listen", config.Listen);
  out.Add("token", config.API.Token);
  out.Add("url", config.API.URL);
  out.Add("vhost", config.API.DefaultVHost);
  out.Add("app", config.API.DefaultApp);
  if (config.log != nullptr) out.Add("handle", "set");
  if (const auto& log = config.Log) {
    out.Add("log", "present");
    out.Add("level", log->Level);
    out.Add("development", log->Development ? "true" : "");
    if (log->Sampling) {
      out.Add("sampling", std::to_string(log->Sampling->Initial) + "/" +
                              std::to_string(log->Sampling->Thereafter));
    }
    out.Add("encoding", log->Encoding);
    out.Add("message_key", log->EncoderConfig.MessageKey);
    out.Add("outputs", log->OutputPaths.empty()
                           ? ""
                           : ToJson(List(log->OutputPaths.begin(), log->OutputPaths.end())));
    out.Add("fields", log->InitialFields.empty() ? "" : ToJson(log->InitialFields));
  }
  return out.text();
}

class LoadingTest : public ::testing::Test {
 protected:
  // The record's description, or the text of the first failure.
  std::string Load(const std::string& extension, const std::optional<std::string>& file,
                   const std::vector<std::string>& environment) {
    Block tree;
    if (file) {
      std::string path = dir_ + "/config" + extension;
      std::ofstream(path, std::ios::binary) << *file;
      auto loaded = LoadFile(path);
      if (auto* error = std::get_if<util::Error>(&loaded)) return "load: " + error->text();
      Merge(tree, std::move(std::get<Block>(loaded)));
    }
    Merge(tree, EnvironmentBlock(environment, "MIRT_E_"));
    ConfigData config;
    util::Status status = Decode(tree, kConfigRecord, config);
    if (!status) return status.error().text();
    return Describe(config);
  }

  test_support::TempDir temp_{"config_load"};
  const std::string dir_ = temp_.path();
};

struct Case {
  const char* extension;
  std::optional<std::string> file;
  std::vector<std::string> environment;
  std::string want;
};

TEST_F(LoadingTest, FilesAndEnvironment) {
  const Case cases[] = {
      // Plain values become the text field's text.
      {".toml", "listen = 9100", {}, "listen=9100"},
      {".toml", "listen = true", {}, "listen=1"},
      {".json", R"({"listen": 9100.5})", {}, "listen=9100.5"},
      {".json", R"({"listen": 1e21})", {}, "listen=1000000000000000000000"},
      {".yaml", "listen: 9100", {}, "listen=9100"},
      {".yml", "listen: \"0x10\"", {}, "listen=0x10"},
      {nullptr, std::nullopt, {"MIRT_E_LISTEN=:9100"}, "listen=:9100"},
      // The environment wins over the file, key by key.
      {".toml",
       "[api]\nurl = 'file'\ntoken = 'secret'",
       {"MIRT_E_API__URL=env"},
       "token=secret url=env"},
      {".yaml",
       "api:\n  url: file\n  token: secret",
       {"MIRT_E_API__URL=env"},
       "token=secret url=env"},
      {".json",
       R"({"api": {"url": "file", "token": "secret"}})",
       {"MIRT_E_API__URL=env"},
       "token=secret url=env"},
      // Keys are exact in the tree; decoding prefers the exact spelling, else any case.
      {".toml", "[API]\ntoken = 'file'", {}, "token=file"},
      {".toml", "[API]\ntoken = 'file'", {"MIRT_E_API__URL=env"}, "url=env"},
      {".json", R"({"Listen": "file"})", {"MIRT_E_LISTEN=env"}, "listen=env"},
      {".toml", "[log]\nLevel = 'error'", {"MIRT_E_LOG__LEVEL=debug"}, "log=present level=error"},
      // Environment names.
      {nullptr, std::nullopt, {"mirt_e_listen=x", "MIRT_E_=y", "MIRT_E_LISTEN"}, ""},
      {nullptr, std::nullopt, {"MIRT_E_API__URL=a=b"}, "url=a=b"},
      {nullptr, std::nullopt, {"MIRT_E_Api__Url=first", "MIRT_E_API__URL=second"}, "url=second"},
      {nullptr, std::nullopt, {"MIRT_E_API__URL=second", "MIRT_E_Api__Url=first"}, "url=first"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_API__DEFAULT_VHOST=live", "MIRT_E_API__DEFAULT__APP=x"},
       "vhost=live"},
      {nullptr, std::nullopt, {"MIRT_E_LISTEN_ADDRESS=x", "MIRT_E_LOG_=y"}, ""},
      {nullptr,
       std::nullopt,
       {"MIRT_E_API=x"},
       "1 error(s) decoding:\n\n* 'api' expected a map, got 'string'"},
      // Empty documents.
      {".json", "", {}, "load: CONFIG.json: json: line 1, column 1: incomplete JSON"},
      {".toml", "", {"MIRT_E_LISTEN=x"}, "listen=x"},
      {".yaml", "", {"MIRT_E_LISTEN=x"}, "listen=x"},
      {".toml", "\xEF\xBB\xBFlisten = 'bom'", {}, "listen=bom"},
      // YAML keys.
      {".yaml",
       "listen: a\nlisten: b\n",
       {},
       "load: CONFIG.yaml: yaml: line 2, column 1: mapping key already defined"},
      {".yaml",
       "log:\n  InitialFields:\n    1: one\n    list: [{2: two}]\n",
       {},
       R"(log=present fields={"1":"one","list":[{"2":"two"}]})"},
      // The log block: null is no block, an empty block is present.
      {".json", R"({"log": null})", {}, ""},
      {".yaml", "log:\n", {}, ""},
      {".toml", "[log]\n", {}, "log=present"},
      {".json", R"({"log": {}})", {}, "log=present"},
      {".yaml", "log: {Sampling: {}}", {}, "log=present sampling=0/0"},
      {nullptr,
       std::nullopt,
       {"MIRT_E_LOG__LEVEL=Warn", "MIRT_E_LOG__SAMPLING__INITIAL=0x10",
        "MIRT_E_LOG__DEVELOPMENT=true", "MIRT_E_LOG__OUTPUTPATHS=stdout,stderr",
        "MIRT_E_LOG__ENCODERCONFIG__MESSAGEKEY=msg", "MIRT_E_LOG__INITIALFIELDS__SERVICE=exporter"},
       R"(log=present level=warn development=true sampling=16/0 message_key=msg outputs=["stdout,stderr"] fields={"service":"exporter"})"},
      {".yaml",
       "log:\n  OutputPaths: [stdout, 1]\n  Development: 1\n",
       {},
       R"(log=present development=true outputs=["stdout","1"])"},
      {".toml",
       "log = { Level = 'verbose' }",
       {},
       "1 error(s) decoding:\n\n* error decoding 'log.Level': unrecognized level: \"verbose\""},
      {".toml",
       "log = { EncoderConfig = { MessageKey = 1 } }",
       {},
       "1 error(s) decoding:\n\n* 'log.EncoderConfig.MessageKey' expected type 'string', got "
       "unconvertible type 'int64', value: '1'"},
      {".toml",
       "log = { Level = 1979-05-27 }",
       {},
       "1 error(s) decoding:\n\n* 'log.Level' expected type 'string', got unconvertible type "
       "'date-time', value: '1979-05-27'"},
      // Every problem at once, sorted.
      {".yaml",
       "log:\n  OutputPaths: [ok, [nested]]\n",
       {"MIRT_E_API=x", "MIRT_E_LOG__DEVELOPMENT=yes", "MIRT_E_LOG__SAMPLING__INITIAL=many"},
       "4 error(s) decoding:\n\n"
       "* 'api' expected a map, got 'string'\n"
       "* 'log.OutputPaths[1]' expected type 'string', got unconvertible type 'list', value: "
       "'[\"nested\"]'\n"
       "* cannot parse 'log.Development' as bool: parsing \"yes\": invalid syntax\n"
       "* cannot parse 'log.Sampling.Initial' as int: parsing \"many\": invalid syntax"},
  };
  for (const Case& c : cases) {
    std::string where = (c.file ? std::string(c.extension) + " " + *c.file : "no file");
    std::string want = c.want;
    if (const auto at = want.find("CONFIG"); at != std::string::npos) {
      want.replace(at, 6, dir_ + "/config");
    }
    EXPECT_EQ(Load(c.extension ? c.extension : "", c.file, c.environment), want) << where;
  }
}

TEST_F(LoadingTest, KeysNamedLikeUnconfiguredMembersAreIgnored) {
  EXPECT_EQ(Load(".json", R"({"log": null, "LOG": {"Level": "debug"}})", {}), "");
  EXPECT_EQ(Load(".yaml", "Log: {Level: debug}\nlisten_address: x\n", {}),
            "log=present level=debug");
}

}  // namespace
}  // namespace mirt::config
