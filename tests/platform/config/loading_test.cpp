// The whole road a program takes: a file of any format, then the environment merged over
// it, then the tree decoded into a small program's records: an address, an
// upstream block, and an output block of nested records, lists and free-form labels.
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

struct UpstreamBlock {
  std::string Key, URL, DefaultSite, DefaultRoom;
};
struct Batching {
  std::int64_t First = 0, Then = 0;
};
struct LayoutBlock {
  std::string TextKey, SeverityKey, SeverityForm;
};
struct OutputBlock {
  std::string Severity;
  bool Verbose = false;
  std::optional<Batching> Batch;
  std::string Format;
  LayoutBlock Layout;
  std::vector<std::string> Paths;
  Block Labels;
};
struct Settings {
  const void* output = nullptr;  // a handle the program sets itself
  std::optional<OutputBlock> Output;
  UpstreamBlock Upstream;
  std::string Address;
};

util::Status ParseSeverity(std::string_view text, std::string& severity) {
  for (std::string_view name : {"debug", "info", "warn", "error"}) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) {
      severity = name;
      return util::Ok();
    }
  }
  if (text.empty()) return util::Ok();
  return util::Error("unrecognized severity: \"" + std::string(text) + "\"");
}

const Record<UpstreamBlock> kUpstreamRecord{
    {"key", &UpstreamBlock::Key},
    {"url", &UpstreamBlock::URL},
    {"default_site", &UpstreamBlock::DefaultSite},
    {"default_room", &UpstreamBlock::DefaultRoom},
};
const Record<Batching> kBatchRecord{
    {"First", &Batching::First},
    {"Then", &Batching::Then},
};
const Record<LayoutBlock> kLayoutRecord{
    StrictText("TextKey", &LayoutBlock::TextKey),
    StrictText("SeverityKey", &LayoutBlock::SeverityKey),
    StrictText("SeverityForm", &LayoutBlock::SeverityForm),
};
const Record<OutputBlock> kOutputRecord{
    Custom("Severity", &OutputBlock::Severity, ParseSeverity),
    {"Verbose", &OutputBlock::Verbose},
    {"Batch", &OutputBlock::Batch, kBatchRecord},
    {"Format", &OutputBlock::Format},
    {"Layout", &OutputBlock::Layout, kLayoutRecord},
    {"Paths", &OutputBlock::Paths},
    {"Labels", &OutputBlock::Labels},
};
const Record<Settings> kSettingsRecord{
    {"output", &Settings::Output, kOutputRecord},
    {"upstream", &Settings::Upstream, kUpstreamRecord},
    {"address", &Settings::Address},
};

// The record in one line, only the parts that are set.
std::string Describe(const Settings& settings) {
  test_support::Description out;
  out.Add("address", settings.Address);
  out.Add("key", settings.Upstream.Key);
  out.Add("url", settings.Upstream.URL);
  out.Add("site", settings.Upstream.DefaultSite);
  out.Add("room", settings.Upstream.DefaultRoom);
  if (settings.output != nullptr) out.Add("handle", "set");
  if (const auto& output = settings.Output) {
    out.Add("output", "present");
    out.Add("severity", output->Severity);
    out.Add("verbose", output->Verbose ? "true" : "");
    if (output->Batch) {
      out.Add("batch",
              std::to_string(output->Batch->First) + "/" + std::to_string(output->Batch->Then));
    }
    out.Add("format", output->Format);
    out.Add("text_key", output->Layout.TextKey);
    out.Add("paths",
            output->Paths.empty() ? "" : ToJson(List(output->Paths.begin(), output->Paths.end())));
    out.Add("labels", output->Labels.empty() ? "" : ToJson(output->Labels));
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
    Merge(tree, EnvironmentBlock(environment, "APP_"));
    Settings settings;
    util::Status status = Decode(tree, kSettingsRecord, settings);
    if (!status) return status.error().text();
    return Describe(settings);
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
      {".toml", "address = 9100", {}, "address=9100"},
      {".toml", "address = true", {}, "address=1"},
      {".json", R"({"address": 9100.5})", {}, "address=9100.5"},
      {".json", R"({"address": 1e21})", {}, "address=1000000000000000000000"},
      {".yaml", "address: 9100", {}, "address=9100"},
      {".yml", "address: \"0x10\"", {}, "address=0x10"},
      {nullptr, std::nullopt, {"APP_ADDRESS=:9100"}, "address=:9100"},
      // The environment wins over the file, key by key.
      {".toml",
       "[upstream]\nurl = 'file'\nkey = 'secret'",
       {"APP_UPSTREAM__URL=env"},
       "key=secret url=env"},
      {".yaml",
       "upstream:\n  url: file\n  key: secret",
       {"APP_UPSTREAM__URL=env"},
       "key=secret url=env"},
      {".json",
       R"({"upstream": {"url": "file", "key": "secret"}})",
       {"APP_UPSTREAM__URL=env"},
       "key=secret url=env"},
      // Keys are exact in the tree; decoding prefers the exact spelling, else any case.
      {".toml", "[UPSTREAM]\nkey = 'file'", {}, "key=file"},
      {".toml", "[UPSTREAM]\nkey = 'file'", {"APP_UPSTREAM__URL=env"}, "url=env"},
      {".json", R"({"Address": "file"})", {"APP_ADDRESS=env"}, "address=env"},
      {".toml",
       "[output]\nSeverity = 'error'",
       {"APP_OUTPUT__SEVERITY=debug"},
       "output=present severity=error"},
      // Environment names.
      {nullptr, std::nullopt, {"app_address=x", "APP_=y", "APP_ADDRESS"}, ""},
      {nullptr, std::nullopt, {"APP_UPSTREAM__URL=a=b"}, "url=a=b"},
      {nullptr,
       std::nullopt,
       {"APP_Upstream__Url=first", "APP_UPSTREAM__URL=second"},
       "url=second"},
      {nullptr, std::nullopt, {"APP_UPSTREAM__URL=second", "APP_Upstream__Url=first"}, "url=first"},
      {nullptr,
       std::nullopt,
       {"APP_UPSTREAM__DEFAULT_SITE=live", "APP_UPSTREAM__DEFAULT__ROOM=x"},
       "site=live"},
      {nullptr, std::nullopt, {"APP_ADDRESS_LINE=x", "APP_OUTPUT_=y"}, ""},
      {nullptr,
       std::nullopt,
       {"APP_UPSTREAM=x"},
       "1 error(s) decoding:\n\n* 'upstream' expected a map, got 'string'"},
      // Empty documents.
      {".json", "", {}, "load: CONFIG.json: json: line 1, column 1: incomplete JSON"},
      {".toml", "", {"APP_ADDRESS=x"}, "address=x"},
      {".yaml", "", {"APP_ADDRESS=x"}, "address=x"},
      {".toml",
       "\xEF\xBB\xBF"
       "address = 'bom'",
       {},
       "address=bom"},
      // YAML keys.
      {".yaml",
       "address: a\naddress: b\n",
       {},
       "load: CONFIG.yaml: yaml: line 2, column 1: mapping key already defined"},
      {".yaml",
       "output:\n  Labels:\n    1: one\n    list: [{2: two}]\n",
       {},
       R"(output=present labels={"1":"one","list":[{"2":"two"}]})"},
      // The output block: null is no block, an empty block is present.
      {".json", R"({"output": null})", {}, ""},
      {".yaml", "output:\n", {}, ""},
      {".toml", "[output]\n", {}, "output=present"},
      {".json", R"({"output": {}})", {}, "output=present"},
      {".yaml", "output: {Batch: {}}", {}, "output=present batch=0/0"},
      {nullptr,
       std::nullopt,
       {"APP_OUTPUT__SEVERITY=Warn", "APP_OUTPUT__BATCH__FIRST=0x10", "APP_OUTPUT__VERBOSE=true",
        "APP_OUTPUT__PATHS=stdout,stderr", "APP_OUTPUT__LAYOUT__TEXTKEY=msg",
        "APP_OUTPUT__LABELS__SERVICE=exporter"},
       R"(output=present severity=warn verbose=true batch=16/0 text_key=msg paths=["stdout,stderr"] labels={"service":"exporter"})"},
      {".yaml",
       "output:\n  Paths: [stdout, 1]\n  Verbose: 1\n",
       {},
       R"(output=present verbose=true paths=["stdout","1"])"},
      {".toml",
       "output = { Severity = 'verbose' }",
       {},
       "1 error(s) decoding:\n\n* error decoding 'output.Severity': unrecognized severity: "
       "\"verbose\""},
      {".toml",
       "output = { Layout = { TextKey = 1 } }",
       {},
       "1 error(s) decoding:\n\n* 'output.Layout.TextKey' expected type 'string', got "
       "unconvertible type 'int64', value: '1'"},
      {".toml",
       "output = { Severity = 1979-05-27 }",
       {},
       "1 error(s) decoding:\n\n* 'output.Severity' expected type 'string', got unconvertible type "
       "'date-time', value: '1979-05-27'"},
      // Every problem at once, sorted.
      {".yaml",
       "output:\n  Paths: [ok, [nested]]\n",
       {"APP_UPSTREAM=x", "APP_OUTPUT__VERBOSE=yes", "APP_OUTPUT__BATCH__FIRST=many"},
       "4 error(s) decoding:\n\n"
       "* 'output.Paths[1]' expected type 'string', got unconvertible type 'list', value: "
       "'[\"nested\"]'\n"
       "* 'upstream' expected a map, got 'string'\n"
       "* cannot parse 'output.Batch.First' as int: parsing \"many\": invalid syntax\n"
       "* cannot parse 'output.Verbose' as bool: parsing \"yes\": invalid syntax"},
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
  EXPECT_EQ(Load(".json", R"({"output": null, "OUTPUT": {"Severity": "debug"}})", {}), "");
  EXPECT_EQ(Load(".yaml", "Output: {Severity: debug}\naddress_line: x\n", {}),
            "output=present severity=debug");
}

}  // namespace
}  // namespace mirt::config
