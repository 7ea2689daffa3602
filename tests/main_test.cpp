// Runs the built program as its users do and checks what they see.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A port on 127.0.0.1 that something already listens on.
class BusyPort {
 public:
  // The port in the zeroed address is 0, which lets the system pick a free one. getsockname then
  // reads back the choice, so it has to come after bind.
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is only recorded and the test runs on.
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  // The port is busy only while this object lives, so it must outlast the exporter run that is
  // meant to collide with it.
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Outcome {
  int status = -1;
  std::string stderr_text;  // or standard output, when that was asked for
};

enum class Kept { kStderr, kStdout };

// Runs build/mirt-exporter with `args` (already shell-quoted), keeping its standard error
// (or output); in `dir` when given, with the `environment` entries ("NAME=value",
// shell-quoted) added.
Outcome RunExporter(const std::string& args, const std::string& dir = "",
                    const std::string& environment = "", Kept kept = Kept::kStderr) {
  const char* build_dir = std::getenv("MIRT_BUILD_DIR");
  if (build_dir == nullptr) ADD_FAILURE() << "MIRT_BUILD_DIR is not set";
  const std::string binary = std::string(build_dir ? build_dir : ".") + "/mirt-exporter";
  const std::string command = (dir.empty() ? "" : "cd '" + dir + "' && ") + "env " + environment +
                              " '" + binary + "' " + args +
                              (kept == Kept::kStderr ? " 2>&1 >/dev/null" : " 2>/dev/null");
  mirt::test_support::Process shell({.argv = {"/bin/sh", "-c", command}, .pipe_stdout = true});
  Outcome run;
  run.stderr_text = shell.ReadAll();
  const int wait_status = shell.Wait();
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

std::string Usage() {
  return "Usage of " + std::string(std::getenv("MIRT_BUILD_DIR")) +
         "/mirt-exporter:\n"
         "  -c string\n"
         "    \tpath to configuration file (default \"config.toml\")\n"
         "  -check-config\n"
         "    \tcheck the configuration (with -c) and what it names, print what would run, and "
         "exit\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

// The first line of a file the build configured from packaging/.
std::string FirstLine(const std::string& build_path) {
  std::ifstream file(std::string(std::getenv("MIRT_BUILD_DIR")) + "/" + build_path);
  std::string line;
  std::getline(file, line);
  return line;
}

TEST(MainTest, VersionIsTheOneOfThePackageAndBindsNothing) {
  const BusyPort busy;  // a listen address that serving would fail on
  for (const char* args : {"--version", "-version", "-version -c /nonexistent.toml"}) {
    const Outcome run = RunExporter(
        args, "", "MIRT_E_LISTEN=127.0.0.1:" + std::to_string(busy.port()), Kept::kStdout);
    EXPECT_EQ(run.status, 0) << args;
    EXPECT_THAT(run.stderr_text,
                ::testing::MatchesRegex("mirt-exporter [0-9]+\\.[0-9]+\\.[0-9]+ \\(revision "
                                        "([0-9a-f]+|unknown), built with [A-Za-z]+ [0-9.]+\\)\n"))
        << args;
  }
  const std::string line = RunExporter("--version", "", "", Kept::kStdout).stderr_text;
  const std::string version = line.substr(14, line.find(' ', 14) - 14);
  // The manual page and the package's changelog carry the same.
  EXPECT_THAT(FirstLine("packaging/mirt-exporter.1"),
              HasSubstr("\"mirt-exporter " + version + "\""));
  EXPECT_THAT(FirstLine("packaging/debian/changelog"),
              StartsWith("mirt-exporter (" + version + ")"));
}

TEST(MainTest, CommandLineOutcomes) {
  struct Case {
    std::string args;
    int status;
    std::string first_line;  // before the usage text; empty: the usage text alone
  };
  // Help ends with status 0 and the bad flag after it goes unreported. Mistakes in the flags give
  // 2 and put one line ahead of the same usage text.
  const Case cases[] = {
      {"-h", 0, ""},
      {"--help -x", 0, ""},
      {"-x", 2, "flag provided but not defined: -x\n"},
      {"-c", 2, "flag needs an argument: -c\n"},
      {"---c", 2, "bad flag syntax: ---c\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = RunExporter(c.args);
    EXPECT_EQ(run.status, c.status) << c.args;
    // Compares the whole of standard error, so an extra line would fail the case.
    EXPECT_EQ(run.stderr_text, c.first_line + Usage()) << c.args;
  }
}

std::vector<boost::json::object> Entries(const std::string& log) {
  std::vector<boost::json::object> entries;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code error;
    boost::json::value entry = boost::json::parse(line, error);
    if (error || !entry.is_object()) {
      ADD_FAILURE() << "not an entry: " << line;
      continue;
    }
    entries.push_back(std::move(entry).as_object());
  }
  return entries;
}

std::vector<std::string> Keys(const boost::json::object& entry) {
  std::vector<std::string> keys;
  for (const auto& member : entry) keys.emplace_back(member.key());
  return keys;
}

TEST(MainTest, AnAddressInUseEndsServingWithOneFatalEntryAfterTheStartEntry) {
  const BusyPort busy;
  const Outcome run = RunExporter("-c ''", "",
                                  "MIRT_E_LISTEN=127.0.0.1:" + std::to_string(busy.port()) +
                                      " MIRT_E_API__TOKEN=s3cret MIRT_E_API__URLL=x");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.stderr_text, Not(HasSubstr("s3cret")));
  const std::vector<boost::json::object> entries = Entries(run.stderr_text);
  ASSERT_EQ(entries.size(), 4u) << run.stderr_text;
  // The mistakes, then what is about to run, then the end.
  EXPECT_EQ(entries[0].at("msg"), "unknown configuration keys are ignored");
  EXPECT_EQ(boost::json::serialize(entries[0].at("keys")), R"(["api.urll"])");
  EXPECT_EQ(entries[1].at("msg"),
            "neither api.url nor a probe block is configured: every scrape will fail");
  for (const boost::json::object& warning : {entries[0], entries[1]}) {
    EXPECT_EQ(warning.at("level"), "warn");
  }
  EXPECT_EQ(entries[2].at("level"), "info");
  EXPECT_EQ(entries[2].at("msg"), "starting mirt-exporter");
  EXPECT_THAT(Keys(entries[2]), ElementsAre("level", "ts", "caller", "msg", "version", "config",
                                            "listen", "tls", "auth", "token", "url", "probe"));
  EXPECT_EQ(entries[2].at("listen").as_string(), "127.0.0.1:" + std::to_string(busy.port()));
  EXPECT_EQ(entries[2].at("token"), "api.token");
  EXPECT_EQ(entries[2].at("tls"), "off");

  const boost::json::object& fatal = entries[3];
  EXPECT_THAT(Keys(fatal), ElementsAre("level", "ts", "caller", "msg", "error", "stacktrace"));
  EXPECT_EQ(fatal.at("level"), "fatal");
  EXPECT_EQ(fatal.at("msg"), "crash webserver");
  EXPECT_THAT(std::string(fatal.at("error").as_string()), HasSubstr("address already in use"));
}

class StartupTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) { temp_.Write(name, bytes); }

  // Must stay ahead of dir_, which is initialized from it.
  mirt::test_support::TempDir temp_{"exporter_main"};
  const std::string dir_ = temp_.path();
};

// Pseudo-random bytes, the same on every run: control characters and invalid UTF-8.
std::string Garbage() {
  std::string bytes;
  // A linear congruential generator whose unsigned arithmetic wraps at 2^32. Taking the top byte
  // avoids the low bits, which repeat after short periods. The first step gives state 3554416254
  // and thus the byte 0xD3.
  std::uint32_t state = 12345;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1103515245 + 12345;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

// Wraps `inner` in 100000 levels; with two levels, "[", "1" and "]" would give "[[1]]". A parser
// that recursed without a limit could run out of stack on this, while the cases using it expect an
// ordinary load error.
std::string Nested(const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += open;
  text += inner;
  for (int i = 0; i < 100000; ++i) text += close;
  return text;
}

TEST_F(StartupTest, FailuresEndWithOnePanicEntryAndStatus2) {
  struct Case {
    std::string name;  // of the file written, empty for none
    std::string bytes;
    std::string args;
    std::string environment;
    std::string msg;
    std::string key;    // the entry's field
    std::string value;  // its text; empty: any text but the empty one
  };
  const Case cases[] = {
      {"", "", "", "", "load file config:", "error", "open config.toml: no such file or directory"},
      {"", "", "-c config.TOML", "", "unsupported file extention:", "file-ext", ".TOML"},
      {"", "", "-c ./etc//exporter.d/config", "", "unsupported file extention:", "file-ext", ""},
      {"conf.toml/", "", "-c conf.toml", "", "load file config:", "error",
       "read conf.toml: is a directory"},
      {"config.yaml", Garbage(), "-c config.yaml", "", "load file config:", "error", ""},
      {"config.json", Garbage(), "-c config.json", "", "load file config:", "error", ""},
      {"config.toml", Garbage(), "", "", "load file config:", "error", ""},
      {"config.json", Nested("{\"a\":", "1", "}"), "-c config.json", "",
       "load file config:", "error", ""},
      {"config.yml", Nested("[", "1", "]"), "-c config.yml", "", "load file config:", "error", ""},
      {"config.toml", "a = " + Nested("[", "1", "]"), "", "", "load file config:", "error", ""},
      {"", "", "-c ''", "MIRT_E_LOG__LEVEL=verbose", "reading config", "error",
       "1 error(s) decoding:\n\n* error decoding 'log.Level': unrecognized level: \"verbose\""},
      {"config.toml", "[log]\n", "", "", "generate logger from config", "error",
       "no encoder name specified"},
      {"", "", "-c ''", "MIRT_E_API__URL=http://127.0.0.1:1 MIRT_E_WEB__CONFIG_FILE=web.yml",
       "reading web config", "error", "open web.yml: no such file or directory"},
      {"config.toml", "[log]\nencoding = 'xml'\n", "", "", "generate logger from config", "error",
       "no encoder registered for name \"xml\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args + " " + c.environment);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (!c.name.empty() && c.name.back() == '/') {
      std::filesystem::create_directory(dir_ + "/" + c.name);
    } else if (!c.name.empty()) {
      Write(c.name, c.bytes);
    }
    // The check mode ends as start-up does.
    for (const std::string mode : {"", "--check-config "}) {
      SCOPED_TRACE(mode);
      const Outcome run = RunExporter(mode + c.args, dir_, c.environment);
      EXPECT_EQ(run.status, 2);

      // The entry, then the report naming it.
      const std::size_t end = run.stderr_text.find('\n');
      ASSERT_NE(end, std::string::npos) << run.stderr_text;
      EXPECT_EQ(run.stderr_text.substr(end + 1, 7 + c.msg.size()), "panic: " + c.msg);
      boost::system::error_code parse_error;
      const boost::json::value entry =
          boost::json::parse(run.stderr_text.substr(0, end), parse_error);
      ASSERT_FALSE(parse_error) << run.stderr_text;
      const boost::json::object& object = entry.as_object();
      std::vector<std::string> keys;
      for (const auto& member : object) keys.emplace_back(member.key());
      std::vector<std::string> want_keys = {"level", "ts", "caller", "msg", c.key};
      if (object.contains("errorCauses")) want_keys.push_back("errorCauses");
      want_keys.push_back("stacktrace");
      EXPECT_EQ(keys, want_keys);
      EXPECT_EQ(object.at("level"), "panic");
      EXPECT_EQ(object.at("msg"), c.msg.c_str());
      const std::string value(object.at(c.key).as_string());
      if (c.value.empty() && c.key == "error") {
        EXPECT_NE(value, "");
      } else {
        EXPECT_EQ(value, c.value);
      }
    }
  }
}

TEST_F(StartupTest, CheckModeLoadsEverythingPrintsWhatWouldRunAndBindsNothing) {
  const BusyPort busy;  // serving would fail on it
  Write("token", "s3cret\n");
  Write("web.yml",
        "basic_auth_users:\n"
        "  prometheus: $2b$04$8zfxn/kuoEadNP7y2EZ9puuwVPEUvnZYOjSn7oydtS5KNiHh66PNS\n");
  Write("config.toml", "listen = '127.0.0.1:" + std::to_string(busy.port()) +
                           "'\n"
                           "[api]\nurl = 'http://user:pw@127.0.0.1:1'\ntoken_file = 'token'\n"
                           "[web]\nconfig_file = 'web.yml'\n"
                           "[probe]\ntargets = 'http://edge-[0-9]+:8081'\n"
                           "[probe.modules.edge.api]\nconcurrency = 4\n");
  const Outcome run = RunExporter("--check-config", dir_, "", Kept::kStdout);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(
      run.stderr_text,
      "version: " + RunExporter("--version", "", "", Kept::kStdout).stderr_text.substr(14, 5) +
          "\n"
          "config: config.toml\n"
          "listen: 127.0.0.1:" +
          std::to_string(busy.port()) +
          "\n"
          "tls: off\n"
          "auth: on\n"
          "token: api.token_file token\n"
          "url: http://user:xxxxx@127.0.0.1:1\n"
          "probe: modules default, edge\n");
  // Nothing is logged of a configuration without mistakes.
  EXPECT_EQ(RunExporter("--check-config", dir_).stderr_text, "");
}

TEST_F(StartupTest, JoinedSinkFailuresListTheirCauses) {
  Write("config.json",
        R"({"log": {"encoding": "json", "outputPaths": ["no/dir/a.log", "ftp://b/y"]}})");
  const Outcome run = RunExporter("-c config.json", dir_);
  EXPECT_EQ(run.status, 2);
  const boost::json::object entry =
      boost::json::parse(run.stderr_text.substr(0, run.stderr_text.find('\n'))).as_object();
  // The texts are compared in serialized form, so the raw strings keep the backslashes that JSON
  // puts before inner quotes.
  const std::string first = R"(couldn't open sink \"no/dir/a.log\": )"
                            R"(open no/dir/a.log: no such file or directory)";
  const std::string second =
      R"(couldn't open sink \"ftp://b/y\": no sink found for scheme \"ftp\")";
  // The causes are joined with "; " in the order of outputPaths, and the list below repeats that
  // order.
  EXPECT_EQ(boost::json::serialize(entry.at("error")), "\"" + first + "; " + second + "\"");
  EXPECT_EQ(boost::json::serialize(entry.at("errorCauses")),
            R"([{"error":")" + first + R"("},{"error":")" + second + R"("}])");
}

TEST_F(StartupTest, ConfiguredLoggerTakesOver) {
  const BusyPort busy;
  Write("config.yaml", "listen: 127.0.0.1:" + std::to_string(busy.port()) +
                           "\nlog:\n  encoding: json\n  outputPaths: [exporter.log]\n");
  const Outcome run = RunExporter("-c config.yaml", dir_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.stderr_text, "");
  std::ifstream file(dir_ + "/exporter.log");
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // This logger names no message key, so the entries show as their fields alone: the start
  // entry's, then the end's.
  EXPECT_THAT(log, HasSubstr("\"listen\":\"127.0.0.1:" + std::to_string(busy.port()) + "\""));
  EXPECT_THAT(log, HasSubstr("bind: address already in use"));
}

}  // namespace
