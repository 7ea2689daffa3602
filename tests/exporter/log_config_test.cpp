#include "exporter/log_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "exporter/config_data.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirt::exporter {
namespace {

using test_support::OpenDescriptors;
using test_support::ReadFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

TEST(BuildLoggerTest, FailuresNameTheFirstFailingStep) {
  const test_support::TempDir dir("exporter_log");
  const std::string missing = dir.path() + "/no/such/dir/x.log";
  struct Case {
    std::string encoding;
    std::vector<std::string> outputs, error_outputs;
    std::string want;
    // Zero when a single destination failed, even though its text is the whole error. Only a
    // joined error has causes: the console case lists three outputs, "stdout" opens without adding
    // text, and the other two give 2.
    std::size_t causes;
  };
  const Case cases[] = {
      {"", {}, {}, "no encoder name specified", 0},
      {"xml", {}, {}, "no encoder registered for name \"xml\"", 0},
      // The form is checked before any destination.
      {"", {missing}, {}, "no encoder name specified", 0},
      {"json",
       {missing},
       {},
       "couldn't open sink \"" + missing + "\": open " + missing + ": no such file or directory",
       0},
      {"console",
       {"ftp://host/x.log", "stdout", missing},
       {},
       "couldn't open sink \"ftp://host/x.log\": no sink found for scheme \"ftp\"; "
       "couldn't open sink \"" +
           missing + "\": open " + missing + ": no such file or directory",
       2},
      // The outputs are opened before the error outputs, and closed again when those fail.
      {"json",
       {dir.path() + "/out.log"},
       {"ftp://host/y"},
       "couldn't open sink \"ftp://host/y\": no sink found for scheme \"ftp\"",
       0},
      {"json",
       {"ftp://host/x"},
       {"ftp://host/y"},
       "couldn't open sink \"ftp://host/x\": no sink found for scheme \"ftp\"",
       0},
  };
  for (const Case& c : cases) {
    LogConfig config;
    config.Encoding = c.encoding;
    config.OutputPaths = c.outputs;
    config.ErrorOutputPaths = c.error_outputs;
    // Taken just before the build, and compared while the failed result is still alive, so a file
    // kept open by the error itself would be noticed as well.
    const std::size_t descriptors = OpenDescriptors();
    const util::Result<log::Logger> built = BuildLogger(config);
    ASSERT_FALSE(built.ok()) << c.want;
    EXPECT_EQ(built.error().text(), c.want);
    EXPECT_EQ(built.error().causes().size(), c.causes) << c.want;
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a file left open: " << c.want;
  }
}

// Builds from `configure`d options of a JSON block whose entries go to a recording sink.
class ConfiguredLoggerTest : public ::testing::Test {
 protected:
  // The caller's changes are applied last and can override the encoding and message key set here.
  // Options that fail to build are reported with ADD_FAILURE, because the ASSERT macros can't be
  // used in a function that returns a value; the test then goes on with a default logger.
  log::Logger Build(const std::function<void(LogConfig&)>& configure) {
    LogConfig config;
    config.Encoding = "json";
    config.EncoderConfig.MessageKey = "msg";
    configure(config);
    util::Result<log::Options> options = BuildLoggerOptions(config);
    if (!options) {
      ADD_FAILURE() << options.error().text();
      return log::Logger();
    }
    // The configured destinations are dropped before the recording sink is added, so out_ is the
    // only output.
    options->outputs.clear();
    options->outputs.push_back(test_support::RecordTo(out_));
    options->clock = clock_.AsFunction();
    return log::Logger(std::move(*options));
  }

  // Tests that build several loggers must reset this before each one, or lines of the previous
  // case would be compared again.
  test_support::SinkRecord out_;
  // In nanoseconds: it appears as 1700000000.5 in the expected "ts" values, the half second
  // proving that fractions are kept.
  test_support::FakeClock clock_{1'700'000'000'500'000'000};
};

TEST_F(ConfiguredLoggerTest, EntryPartsFollowTheBlock) {
  struct Case {
    const char* name;
    std::function<void(LogConfig&)> configure;
    std::vector<std::string> want;  // after Info("i"), then Error("unable to fetch apps", ...)
  };
  const Case cases[] = {
      {"names without forms leave the level and time out",
       [](LogConfig& c) {
         c.Level = log::Level::kDebug;
         c.EncoderConfig.LevelKey = "level";
         c.EncoderConfig.TimeKey = "ts";
         c.EncoderConfig.CallerKey = "caller";
       },
       {R"({"msg":"i"})", R"({"msg":"unable to fetch apps","vhost":"v"})"}},
      {"forms named",
       [](LogConfig& c) {
         c.EncoderConfig.LevelKey = "level";
         c.EncoderConfig.EncodeLevel = "capital";
         c.EncoderConfig.TimeKey = "ts";
         // A name that isn't a known form still turns the time on, and gives seconds since the
         // epoch as a number.
         c.EncoderConfig.EncodeTime = "whatever";
       },
       {R"({"level":"INFO","ts":1700000000.5,"msg":"i"})",
        R"({"level":"ERROR","ts":1700000000.5,"msg":"unable to fetch apps","vhost":"v"})"}},
      {"a form without a name leaves its part out",
       [](LogConfig& c) {
         // Clears the "msg" set by Build, so the message disappears too and Info("i") leaves just
         // "{}".
         c.EncoderConfig.MessageKey = "";
         c.EncoderConfig.EncodeLevel = "capital";
         c.EncoderConfig.EncodeTime = "nanos";
       },
       {"{}", R"({"vhost":"v"})"}},
      {"minimum level and line ending",
       [](LogConfig& c) {
         c.Level = log::Level::kError;
         // The recorded text is split at "\n", which leaves the "\r" at the end of the expected
         // line.
         c.EncoderConfig.LineEnding = "\r\n";
       },
       {R"({"msg":"unable to fetch apps","vhost":"v"})"
        "\r"}},
      {"initial fields sorted by key, before the child's, as JSON",
       [](LogConfig& c) {
         // Given with "b" first on purpose, so that the expected order can only come from sorting.
         c.InitialFields = config::Block{
             {"b", config::Value("text")},
             {"a", config::Value(config::Block{{"list", config::List{1, true, 1.5}}})},
         };
       },
       {R"({"msg":"i","a":{"list":[1,true,1.5]},"b":"text"})",
        R"({"msg":"unable to fetch apps","a":{"list":[1,true,1.5]},"b":"text","vhost":"v"})"}},
      {"console form",
       [](LogConfig& c) {
         c.Encoding = "console";
         c.EncoderConfig.LevelKey = "level";
         c.EncoderConfig.EncodeLevel = "anything";
       },
       {"info\ti", "error\tunable to fetch apps\t{\"vhost\": \"v\"}"}},
  };
  for (const Case& c : cases) {
    out_ = {};
    const log::Logger logger = Build(c.configure);
    logger.Info("i");
    logger.With({log::String("vhost", "v")}).Error("unable to fetch apps");
    EXPECT_THAT(out_.Lines(), ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(ConfiguredLoggerTest, CallerAndStackTraces) {
  struct Case {
    bool development, disable_stacktrace, disable_caller;
    const char* encode_caller;
    bool warn_trace, error_trace;
    // MatchesRegex has to match the whole string, so the "short" pattern also proves that nothing
    // precedes the last directory.
    const char* caller;  // a pattern for the caller part, or nullptr for none
  };
  const Case cases[] = {
      {false, false, false, "", false, true, nullptr},
      {true, false, false, "short", true, true, "exporter/log_config_test\\.cpp:[0-9]+"},
      {false, true, false, "full", false, false, "/.*/tests/exporter/log_config_test\\.cpp:[0-9]+"},
      {false, false, true, "full", false, true, nullptr},
  };
  for (const Case& c : cases) {
    out_ = {};
    const log::Logger logger = Build([&c](LogConfig& config) {
      config.Development = c.development;
      config.DisableStacktrace = c.disable_stacktrace;
      config.DisableCaller = c.disable_caller;
      config.EncoderConfig.CallerKey = "caller";
      config.EncoderConfig.EncodeCaller = c.encode_caller;
      config.EncoderConfig.StacktraceKey = "stacktrace";
    });
    logger.Warn("w");
    logger.Error("e");
    const std::vector<std::string> lines = out_.Lines();
    // Must stop the test here, since the loop below indexes both lines: 0 is the warning, 1 the
    // error.
    ASSERT_EQ(lines.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const boost::json::object entry = boost::json::parse(lines[i]).as_object();
      EXPECT_EQ(entry.contains("stacktrace"), i == 0 ? c.warn_trace : c.error_trace) << lines[i];
      if (c.caller == nullptr) {
        EXPECT_FALSE(entry.contains("caller")) << lines[i];
      } else {
        ASSERT_TRUE(entry.contains("caller")) << lines[i];
        EXPECT_THAT(std::string(entry.at("caller").as_string()), MatchesRegex(c.caller));
      }
    }
  }
}

TEST_F(ConfiguredLoggerTest, SamplingTakesInitialThenEveryThereafter) {
  // The first 2 entries pass, then every third one after them: n = 1, 2, 5 and 8. The next would
  // be 11, past the end of the loop.
  const log::Logger logger = Build([](LogConfig& c) { c.Sampling = SamplingConfig{2, 3}; });
  for (int i = 1; i <= 10; ++i) logger.Info("same", {log::Int("n", i)});
  EXPECT_THAT(out_.Lines(), ElementsAre(R"({"msg":"same","n":1})", R"({"msg":"same","n":2})",
                                        R"({"msg":"same","n":5})", R"({"msg":"same","n":8})"));
}

// The road start-up takes: a configuration whose log block writes to a file.
TEST(ConfiguredLoggerFileTest, EntriesReachTheConfiguredFile) {
  const test_support::TempDir dir("exporter_log");
  const std::string config_path = dir.path() + "/config.toml";
  const std::string log_path = dir.path() + "/exporter.log";
  std::ofstream(config_path) << "[log]\n"
                                "level = 'warn'\n"
                                "encoding = 'json'\n"
                                "outputPaths = ['"
                             << log_path
                             << "']\n"
                                "[log.encoderConfig]\n"
                                "messageKey = 'message'\n"
                                "levelKey = 'severity'\n"
                                "encodeLevel = 'capital'\n";
  std::variant<configData, log::PanicReport> loaded =
      LoadConfig(config_path, {"MIRT_E_LOG__INITIALFIELDS__SERVICE=exporter"}, log::Logger());
  ASSERT_TRUE(std::holds_alternative<configData>(loaded))
      << std::get<log::PanicReport>(loaded).message;
  const configData& config = std::get<configData>(loaded);
  ASSERT_TRUE(config.Log.has_value());
  util::Result<log::Logger> built = BuildLogger(*config.Log);
  ASSERT_TRUE(built.ok()) << built.error().text();
  built->Info("dropped");
  built->Warn("kept", {log::Int("n", 1)});
  EXPECT_EQ(ReadFile(log_path), R"({"severity":"WARN","message":"kept","service":"exporter","n":1})"
                                "\n");
}

}  // namespace
}  // namespace mirt::exporter
