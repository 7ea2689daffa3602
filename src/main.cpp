// mirt-exporter: start-up in its fixed order, then serving.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.h"
#include "platform/util/option_parser.h"

namespace {

constexpr int kExitUsage = 0;
constexpr int kExitStartupFailure = 2;

void WriteStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Start-up. Returns the exit status when start-up ends the process early; a start-up failure
// logged at the panic level leaves it as a PanicError.
int Run(int argc, char** argv) {
  // 1. The configuration path.
  std::string config_path = "config.toml";

  // 2. The start-up logger: the process logger until a `log` block replaces it.
  const mirt::log::Logger logger = mirt::log::NewStartupLogger();

  // 3. The command line. Help and errors end the process before any configuration is read.
  mirt::util::OptionParser options(argc > 0 ? argv[0] : "mirt-exporter");
  options.AddString("c", config_path, "path to configuration file");
  const mirt::util::ParsedOptions parsed =
      options.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case mirt::util::ParsedOptions::Outcome::kHelp:
      WriteStderr(options.Usage());
      return kExitUsage;
    case mirt::util::ParsedOptions::Outcome::kError:
      WriteStderr(parsed.message + "\n" + options.Usage());
      return kExitStartupFailure;
    case mirt::util::ParsedOptions::Outcome::kParsed:
      break;
  }
  config_path = parsed.values.at("c");

  // The steps that follow (loading the configuration from config_path, the logger of the
  // `log` block, the collector's registration, serving) are not part of this build yet.
  (void)logger;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const mirt::log::PanicError& panic) {
    // The entry itself went to the log; this report names it and where it came from.
    WriteStderr("panic: " + panic.message() + "\n\n" + panic.stack_trace() + "\n");
    return kExitStartupFailure;
  }
}
