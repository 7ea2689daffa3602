// mirt-exporter: start-up in its fixed order, then serving.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "exporter/config_data.h"
#include "exporter/log_config.h"
#include "exporter/probe_handler.h"
#include "platform/http_server/basic_auth.h"
#include "platform/http_server/router.h"
#include "platform/http_server/server.h"
#include "platform/http_server/web_config.h"
#include "platform/log/logger.h"
#include "platform/metrics/metrics_handler.h"
#include "platform/metrics/registry.h"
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

// Step 3, the command line: sets `config_path`, or returns the exit status when help or an
// error ends the process before any configuration is read.
std::optional<int> ReadCommandLine(int argc, char** argv, std::string& config_path) {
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
  return std::nullopt;
}

// Steps 8 to 10: the collector, the metrics handler and the routes.
void RegisterServing(mirt::exporter::configData& config) {
  // 8. The record is the collector of the exporter's metrics. It lives in Run's frame, which
  // serving never leaves. With a `probe` block and no `api.url`, /metrics serves the process
  // metrics alone: the media servers are walked through /probe.
  if (!config.Probe || !config.API.URL.empty())
    mirt::metrics::DefaultRegistry().MustRegister(config);

  // 9. The handler registers its own two metrics beside the collectors. Its time limit for
  // a scrape is the scraper's, capped by `api.scrape_timeout`.
  mirt::util::Result<mirt::http_server::Handler> handler = mirt::metrics::NewMetricsHandler(
      mirt::metrics::DefaultRegistry(), {.timeout = config.Walk.ScrapeTimeout});
  if (!handler) throw mirt::metrics::RegistrationError(handler.error().text());

  // 10. The routes besides the variables page: /metrics, and /probe with a `probe` block.
  mirt::http_server::DefaultRouter().Handle("/metrics", std::move(*handler));
  if (config.Probe) {
    mirt::http_server::DefaultRouter().Handle("/probe", mirt::exporter::NewProbeHandler(config));
  }
}

// Steps 11 and 12: the web configuration, then serving, which ends the process.
[[noreturn]] void Serve(const mirt::exporter::configData& config, mirt::log::Logger& logger) {
  // 11. The web configuration, if any: TLS, headers and basic authentication in front of
  // every path. A file that cannot be applied in full ends start-up.
  mirt::http_server::Server server;
  server.set_limits({.write = config.Web.WriteTimeout});
  mirt::http_server::Handler served_handler = mirt::http_server::DefaultRouter().AsHandler();
  if (!config.Files.WebConfigFile.empty()) {
    mirt::util::Result<mirt::http_server::WebConfig> web =
        mirt::http_server::LoadWebConfig(config.Files.WebConfigFile);
    if (!web) logger.Panic("reading web config", {mirt::log::Err(web.error())});
    if (web->tls_contexts) server.set_tls(web->tls_contexts);
    served_handler = mirt::http_server::Guarded(*web, std::move(served_handler));
  }

  // 12. Serving returns only with an error; an address that cannot be bound gives one at once.
  mirt::util::Status served = mirt::util::Ok();
  if (auto bound = server.Listen(config.Listen); !bound) {
    served = bound.error();
  } else {
    served = server.Serve(std::move(served_handler));
  }
  logger.Fatal(
      "crash webserver",
      {mirt::log::Err(served.ok() ? mirt::util::Error("http: Server closed") : served.error())});
}

// Start-up, then serving. Returns the exit status when start-up ends the process early; a
// start-up failure logged at the panic level leaves it as a PanicError, a refused registration
// as a RegistrationError. Serving ends the process itself.
int Run(int argc, char** argv) {
  // 1. The configuration path.
  std::string config_path = "config.toml";

  // 2. The start-up logger: the process logger until a `log` block replaces it.
  mirt::log::Logger logger = mirt::log::NewStartupLogger();

  // 3. The command line.
  if (const std::optional<int> exit = ReadCommandLine(argc, argv, config_path)) return *exit;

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
  if (config.API.TLS.insecure_skip_verify) {
    logger.Warn("the media server's certificate is not verified (api.tls.insecure_skip_verify)",
                {mirt::log::String("url", config.API.URL)});
  }

  // 7. The API client sends the token in the form it is stored in.
  mirt::api::SetToken(config.API, config.API.Token);

  RegisterServing(config);
  Serve(config, logger);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (a large scrape's families, an encoded family, a compressor's
  // window) are mapped apart and returned when freed; glibc's sliding threshold would serve
  // them from the arenas after one large scrape and keep them resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Concurrent scrapes allocate on their walks' threads; eight arenas spare them waiting for
  // each other's arena locks, at the cost of a little memory kept after a burst.
  mallopt(M_ARENA_MAX, 8);
  try {
    return Run(argc, argv);
  } catch (const mirt::log::PanicError& panic) {
    // The entry itself went to the log; this report names it and where it came from.
    WriteStderr("panic: " + panic.message() + "\n\n" + panic.stack_trace() + "\n");
    return kExitStartupFailure;
  } catch (const mirt::metrics::RegistrationError& refusal) {
    // A refused registration is a programming error: reported like a panic, without a log
    // entry.
    WriteStderr("panic: " + std::string(refusal.what()) + "\n");
    return kExitStartupFailure;
  }
}
