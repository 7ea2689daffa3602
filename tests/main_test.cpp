// Runs the built program as its users do and checks what they see.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string stderr_text;
};

// Runs build/mirt-exporter with `args` (already shell-quoted), keeping its standard error.
Outcome RunExporter(const std::string& args) {
  const char* build_dir = std::getenv("MIRT_BUILD_DIR");
  if (build_dir == nullptr) ADD_FAILURE() << "MIRT_BUILD_DIR is not set";
  const std::string binary = std::string(build_dir ? build_dir : ".") + "/mirt-exporter";
  const std::string command = "'" + binary + "' " + args + " 2>&1 >/dev/null";
  Outcome run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk;
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    run.stderr_text.append(chunk.data(), n);
  }
  const int wait_status = ::pclose(pipe);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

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
    EXPECT_EQ(run.stderr_text, c.first_line + Usage()) << c.args;
  }
}

TEST(MainTest, ParsedCommandLineWritesNothing) {
  const Outcome run = RunExporter("-c ''");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stderr_text, "");
}

}  // namespace
