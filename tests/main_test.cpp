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
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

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

// The status is -1 unless the shell exited normally, and no real exit status equals that.
struct Outcome {
  int status = -1;
  std::string stderr_text;
};

// Runs build/mirt-exporter with `args` (already shell-quoted), keeping its standard error;
// in `dir` when given, with the `environment` entries ("NAME=value", shell-quoted) added.
Outcome RunExporter(const std::string& args, const std::string& dir = "",
                    const std::string& environment = "") {
  const char* build_dir = std::getenv("MIRT_BUILD_DIR");
  // ASSERT needs a function returning void, so this records the failure and goes on with "." as
  // the directory.
  if (build_dir == nullptr) ADD_FAILURE() << "MIRT_BUILD_DIR is not set";
  const std::string binary = std::string(build_dir ? build_dir : ".") + "/mirt-exporter";
  // The order of the redirections matters: standard error is pointed at the pipe first, then
  // standard output is dropped. Swapped, both would be lost. As `cd` runs before the program is
  // looked up, MIRT_BUILD_DIR must be an absolute path whenever `dir` is given.
  const std::string command = (dir.empty() ? "" : "cd '" + dir + "' && ") + "env " + environment +
                              " '" + binary + "' " + args + " 2>&1 >/dev/null";
  mirt::test_support::Process shell({.argv = {"/bin/sh", "-c", command}, .pipe_stdout = true});
  Outcome run;
  // Reading to the end comes before waiting. The other way round, a child that fills the pipe
  // would block on writing while the test waits for its exit.
  run.stderr_text = shell.ReadAll();
  const int wait_status = shell.Wait();
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

// The program prints the path it was started by, so this text must build it just as RunExporter()
// does.
std::string Usage() {
  return "Usage of " + std::string(std::getenv("MIRT_BUILD_DIR")) +
         "/mirt-exporter:\n"
         "  -c string\n"
         "    \tpath to configuration file (default \"config.toml\")\n";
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

TEST(MainTest, AnAddressInUseEndsServingWithOneFatalEntry) {
  const BusyPort busy;
  const Outcome run =
      RunExporter("-c ''", "", "MIRT_E_LISTEN=127.0.0.1:" + std::to_string(busy.port()));
  // Failing to serve gives 1, unlike the status 2 of the start-up panics tested below.
  EXPECT_EQ(run.status, 1);
  // The entry is all there is: start-up writes nothing else.
  ASSERT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1) << run.stderr_text;
  const boost::json::object entry = boost::json::parse(run.stderr_text).as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this checks the order in which the fields
  // were written as well as their names.
  for (const auto& member : entry) keys.emplace_back(member.key());
  EXPECT_THAT(keys, ElementsAre("level", "ts", "caller", "msg", "error", "stacktrace"));
  EXPECT_EQ(entry.at("level"), "fatal");
  EXPECT_EQ(entry.at("msg"), "crash webserver");
  EXPECT_THAT(std::string(entry.at("error").as_string()), HasSubstr("address already in use"));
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
  // The extension is compared with regard to case, hence the refusal of ".TOML", and a dot in a
  // directory name does not count, hence the empty one for "./etc//exporter.d/config". Rows
  // without "-c" read the default config.toml.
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
      {"config.toml", "[log]\nencoding = 'xml'\n", "", "", "generate logger from config", "error",
       "no encoder registered for name \"xml\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args + " " + c.environment);
    // Starts each case from an empty directory. A config.toml left by an earlier row would
    // otherwise be picked up by a later one that relies on the default.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A trailing slash in the name asks for a directory in place of a file.
    if (!c.name.empty() && c.name.back() == '/') {
      std::filesystem::create_directory(dir_ + "/" + c.name);
    } else if (!c.name.empty()) {
      Write(c.name, c.bytes);
    }
    const Outcome run = RunExporter(c.args, dir_, c.environment);
    EXPECT_EQ(run.status, 2);

    // The entry, then the report naming it.
    const std::size_t end = run.stderr_text.find('\n');
    // Has to stop the test here, since npos + 1 wraps to 0 and the next check would look at the
    // entry itself.
    ASSERT_NE(end, std::string::npos) << run.stderr_text;
    // "panic: " is 7 characters long; for "reading config" the comparison covers 7 + 14 = 21. What
    // follows the message in the report is left open.
    EXPECT_EQ(run.stderr_text.substr(end + 1, 7 + c.msg.size()), "panic: " + c.msg);
    boost::system::error_code parse_error;
    const boost::json::value entry =
        boost::json::parse(run.stderr_text.substr(0, end), parse_error);
    ASSERT_FALSE(parse_error) << run.stderr_text;
    const boost::json::object& object = entry.as_object();
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    std::vector<std::string> want_keys = {"level", "ts", "caller", "msg", c.key};
    // errorCauses is optional, but when present it must stand between the error and the stack
    // trace.
    if (object.contains("errorCauses")) want_keys.push_back("errorCauses");
    want_keys.push_back("stacktrace");
    EXPECT_EQ(keys, want_keys);
    EXPECT_EQ(object.at("level"), "panic");
    EXPECT_EQ(object.at("msg"), c.msg.c_str());
    const std::string value(object.at(c.key).as_string());
    // An empty expectation means two things: for "error" some text must be there, its wording left
    // open, while for "file-ext" the value really has to be empty.
    if (c.value.empty() && c.key == "error") {
      EXPECT_NE(value, "");
    } else {
      EXPECT_EQ(value, c.value);
    }
  }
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
  // The busy port makes serving fail after the logger has been set up. The relative output path
  // resolves against dir_, where the exporter is started.
  Write("config.yaml", "listen: 127.0.0.1:" + std::to_string(busy.port()) +
                           "\nlog:\n  encoding: json\n  outputPaths: [exporter.log]\n");
  const Outcome run = RunExporter("-c config.yaml", dir_);
  EXPECT_EQ(run.status, 1);
  // Nothing may reach standard error once the configured logger is in place; the failure is found
  // in its file alone.
  EXPECT_EQ(run.stderr_text, "");
  std::ifstream file(dir_ + "/exporter.log");
  // The extra parentheses keep this from being parsed as the declaration of a function.
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // This logger names no message key, so the entry shows as its field alone.
  EXPECT_THAT(log, HasSubstr("bind: address already in use"));
}

}  // namespace
