// mirt-exporter: start-up in its fixed order, then serving.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "exporter/config_data.h"
#include "exporter/log_config.h"
#include "platform/log/logger.h"
#include "platform/util/option_parser.h"
#include "platform/util/result.h"

namespace {

constexpr int kExitUsage = 0;
constexpr int kExitStartupFailure = 2;

void WriteStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Start-up. Returns the exit status when start-up ends the process early; a start-up failure
// logged at the panic level leaves it as a PanicError.
int Run(int argc, char** argv) {
  // 1. The configuration path.
  std::string config_path = "config.toml";

  // 2. The start-up logger: the process logger until a `log` block replaces it.
  mirt::log::Logger logger = mirt::log::NewStartupLogger();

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

  // 4. The configuration: the file (unless the path is empty), the environment over it.
  // Failures are panic entries through the start-up logger.
  mirt::exporter::configData config =
      mirt::exporter::LoadConfig(config_path, ProcessEnvironment(), logger);

  // 5. A `log` block replaces the start-up logger; the start-up logger reports its failure.
  if (config.Log) {
    mirt::util::Result<mirt::log::Logger> built = mirt::exporter::BuildLogger(*config.Log);
    if (!built) logger.Panic("generate logger from config", {mirt::log::Err(built.error())});
    logger = std::move(*built);
  }

  // 6. The logger in force, for the collector.
  config.log = logger;

  // 7. The API client sends the token in the form it is stored in.
  mirt::api::SetToken(config.API, config.API.Token);

  // Steps 8 to 11 (registering the record as the collector, the metrics handler, the route
  // and serving on config.Listen) come with the metrics library and the HTTP server.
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
