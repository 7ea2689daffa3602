// mirt-exporter: start-up in its fixed order, then serving.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "exporter/build_info.h"
#include "exporter/live_settings.h"
#include "exporter/probe_handler.h"
#include "exporter/settings.h"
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
void WriteStdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

double SecondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct CommandLine {
  std::string config_path;
  bool check_config = false;  // load and check, print what would run, serve nothing
};

// Step 3, the command line: fills `command_line`, or returns the exit status when help, the
// version or an error ends the process before any configuration is read.
std::optional<int> ReadCommandLine(int argc, char** argv, CommandLine& command_line) {
  mirt::util::OptionParser options(argc > 0 ? argv[0] : "mirt-exporter");
  options.AddString("c", command_line.config_path, "path to configuration file");
  options.AddBool("check-config",
                  "check the configuration (with -c) and what it names, print what would run, and "
                  "exit");
  options.AddBool("version", "print the version and exit");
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
  if (parsed.values.at("version") == "true") {
    WriteStdout(std::string("mirt-exporter ") + mirt::exporter::kVersion + " (revision " +
                mirt::exporter::kRevision + ", built with " + mirt::exporter::kCompiler + ")\n");
    return 0;
  }
  command_line.config_path = parsed.values.at("c");
  command_line.check_config = parsed.values.at("check-config") == "true";
  return std::nullopt;
}

// Answers 200 with `text`: the health routes.
mirt::http_server::Handler AnswerOk(std::string text) {
  return [text = std::move(text)](const mirt::http_server::Request&,
                                  mirt::http_server::ResponseWriter& writer) {
    writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(200);
    writer.Write(text);
  };
}

// Steps 8 to 10: the collectors, the metrics handler and the routes.
void RegisterServing(const mirt::exporter::LiveSettings& live) {
  // 8. The collector of the settings in force: the exporter's own gauges and the walk of the
  // media server (none with a `probe` block and no `api.url`: the media servers are then
  // walked through /probe). It lives as long as the process.
  static mirt::exporter::SettingsCollector collector(live);
  mirt::metrics::DefaultRegistry().MustRegister(collector);

  // 9. The handler registers its own two metrics beside the collectors. Its time limit for
  // a scrape is the scraper's, capped by the `api.scrape_timeout` in force.
  mirt::util::Result<mirt::http_server::Handler> handler = mirt::metrics::NewMetricsHandler(
      mirt::metrics::DefaultRegistry(),
      {.timeout = std::nullopt,
       .current_timeout = [&live] { return live.Current()->settings.config.Walk.ScrapeTimeout; }});
  if (!handler) throw mirt::metrics::RegistrationError(handler.error().text());

  // 10. The routes besides the variables page: /metrics; /probe, which answers as an unknown
  // path while the settings in force have no `probe` block; the health checks.
  mirt::http_server::Router& router = mirt::http_server::DefaultRouter();
  router.Handle("/metrics", std::move(*handler));
  // Probes are counted in families of their own: the handler's two count scrapes of /metrics.
  mirt::util::Result<mirt::http_server::Handler> probe = mirt::metrics::InstrumentHandler(
      mirt::metrics::DefaultRegistry(), mirt::exporter::kProbeRequestMetrics,
      [&live](const mirt::http_server::Request& request,
              mirt::http_server::ResponseWriter& writer) { live.ServeProbe(request, writer); });
  if (!probe) throw mirt::metrics::RegistrationError(probe.error().text());
  router.Handle("/probe", std::move(*probe));
  router.Handle("/-/healthy", AnswerOk("mirt-exporter is Healthy.\n"));
  // Ready as soon as it answers: every route is in place before the server accepts.
  router.Handle("/-/ready", AnswerOk("mirt-exporter is Ready.\n"));
}

// Takes SIGHUP, blocked on every thread, on a thread of its own, and reloads on each.
void ReloadOnSignal(mirt::exporter::LiveSettings& live, mirt::http_server::Server& server,
                    std::string config_path, mirt::log::Logger startup_logger) {
  auto reload = [&live, &server, config_path = std::move(config_path),
                 startup_logger = std::move(startup_logger)] {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    for (;;) {
      int signal = 0;
      if (sigwait(&hangup, &signal) != 0) continue;
      if (!live.Reload(config_path, ProcessEnvironment(), startup_logger, SecondsSinceEpoch())) {
        continue;
      }
      const auto& web = live.Current()->settings.web;
      server.set_tls(web ? web->tls_contexts : nullptr);
    }
  };
  try {
    std::thread(std::move(reload)).detach();
  } catch (const std::system_error& e) {
    live.Current()->settings.logger().Error("no thread to reload on SIGHUP; it is ignored",
                                            {mirt::log::String("error", e.what())});
  }
}

// Steps 11 and 12: the web configuration in force in front of every path, then serving,
// which ends the process.
[[noreturn]] void Serve(mirt::exporter::LiveSettings& live, const CommandLine& command_line,
                        const mirt::log::Logger& startup_logger) {
  // 11. TLS, headers and basic authentication of the web configuration, if any.
  mirt::http_server::Server server;
  std::string listen;
  {
    // Not kept: a snapshot goes once a reload has replaced it and its last request is done.
    const std::shared_ptr<const mirt::exporter::ServedSettings> first = live.Current();
    if (first->settings.web) server.set_tls(first->settings.web->tls_contexts);
    listen = first->settings.config.Listen;
    const mirt::exporter::WebSettings& web = first->settings.config.Web;
    server.set_limits({.write = web.WriteTimeout,
                       .max_connections = static_cast<std::size_t>(web.MaxConnections)});
  }
  ReloadOnSignal(live, server, command_line.config_path, startup_logger);

  // 12. Serving returns only with an error; an address that cannot be bound gives one at once.
  mirt::util::Status served = mirt::util::Ok();
  if (auto bound = server.Listen(listen); !bound) {
    served = bound.error();
  } else {
    served = server.Serve(
        [&live](const mirt::http_server::Request& request,
                mirt::http_server::ResponseWriter& writer) { live.Serve(request, writer); });
  }
  live.Current()->settings.logger().Fatal(
      "crash webserver",
      {mirt::log::Err(served.ok() ? mirt::util::Error("http: Server closed") : served.error())});
}

// Start-up, then serving. Returns the exit status when start-up ends the process early, or
// the report of a start-up failure logged at the panic level; a refused registration leaves
// it as a RegistrationError. Serving ends the process itself.
std::variant<int, mirt::log::PanicReport> Run(int argc, char** argv) {
  // 1. The configuration path.
  CommandLine command_line{.config_path = "config.toml"};

  // 2. The start-up logger: the process logger until a `log` block replaces it.
  const mirt::log::Logger startup_logger = mirt::log::NewStartupLogger();

  // 3. The command line.
  if (const std::optional<int> exit = ReadCommandLine(argc, argv, command_line)) return *exit;

  // 4 to 7. The configuration (the file unless the path is empty, the environment over it),
  // the logger of its `log` block, the token in the form sent, the web configuration: the
  // settings snapshot. A failure is a panic entry.
  std::variant<mirt::exporter::Settings, mirt::exporter::SettingsFailure> loaded =
      mirt::exporter::LoadSettings(command_line.config_path, ProcessEnvironment(), startup_logger);
  if (const auto* failure = std::get_if<mirt::exporter::SettingsFailure>(&loaded)) {
    return mirt::exporter::PanicOnFailure(*failure);
  }
  mirt::exporter::Settings& settings = std::get<mirt::exporter::Settings>(loaded);
  std::vector<mirt::log::Field> summary_fields;
  const std::vector<std::pair<std::string, std::string>> summary =
      mirt::exporter::StartSummary(settings);
  for (const auto& [name, value] : summary)
    summary_fields.push_back(mirt::log::String(name, value));

  if (command_line.check_config) {
    std::string text;
    for (const auto& [name, value] : summary) text += name + ": " + value + "\n";
    WriteStdout(text);
    return 0;
  }
  settings.logger().With(summary_fields).Info("starting mirt-exporter");

  mirt::exporter::LiveSettings live(
      std::move(settings), mirt::http_server::DefaultRouter().AsHandler(), SecondsSinceEpoch());
  RegisterServing(live);
  Serve(live, command_line, startup_logger);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGHUP reloads the settings: blocked here, before any thread exists, so that every
  // thread inherits the mask and only the reloading thread takes it (with sigwait).
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  // Blocks of 128 KiB and more (a large scrape's families, an encoded family, a compressor's
  // window) are mapped apart and returned when freed; glibc's sliding threshold would serve
  // them from the arenas after one large scrape and keep them resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Concurrent scrapes allocate on their walks' threads; eight arenas spare them waiting for
  // each other's arena locks, at the cost of a little memory kept after a burst.
  mallopt(M_ARENA_MAX, 8);
  // Every connection is a descriptor: the soft limit of open files rises to the hard one, as
  // Go's runtime does, before the default of web.max_connections is taken from it. Where
  // raising is not allowed (the unit's system call filter), the limit stays as given.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    const std::variant<int, mirt::log::PanicReport> ended = Run(argc, argv);
    if (const auto* panic = std::get_if<mirt::log::PanicReport>(&ended)) {
      // The entry itself went to the log; this report names it and where it came from.
      WriteStderr("panic: " + panic->message + "\n\n" + panic->stack_trace + "\n");
      return kExitStartupFailure;
    }
    return std::get<int>(ended);
  } catch (const mirt::metrics::RegistrationError& refusal) {
    // A refused registration is a programming error: reported like a panic, without a log
    // entry.
    WriteStderr("panic: " + std::string(refusal.what()) + "\n");
    return kExitStartupFailure;
  }
}
