// mirt-mediasim: a stand-in for the media server's REST API, for trying the
// exporter without a media server and for tests and benchmarks.
#include <pthread.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_server/server.h"
#include "platform/http_server/tls.h"
#include "tools/mediasim/scenario.h"
#include "tools/mediasim/simulator.h"

namespace {

// Goes to stdout for --help and to stderr after a bad option. It is written by hand beside
// ParseOptions, so a new option has to be added in both places.
constexpr const char* kUsage =
    "Usage: mirt-mediasim [options]\n"
    "  --listen ADDR      address to serve on (default 127.0.0.1:8081; port 0 picks one)\n"
    "  --scenario FILE    scenario file, YAML or JSON\n"
    "  --token TOKEN      access token clients must send (Basic, base64); empty: none\n"
    "  --vhosts N --apps N --streams N --pushes N\n"
    "                     generate a scenario of that shape instead of reading one\n"
    "  --seed N           seed of the generated figures\n"
    "  --frozen           statistics exactly as written; nothing moves\n"
    "  --latency-ms N     every answer waits N ms first, as over a network\n"
    "  --any-prefix       the API also under one leading path segment of any name\n"
    "                     (/edge-7/v1/vhosts), as a gateway to many media servers serves it\n"
    "  --fault RULE       inject a fault, e.g. prefix=/v1/stats/,kind=delay,delayMs=100,count=3\n"
    "                     (kinds: status, empty, truncated, delay, drop, cut, garbage, endless,\n"
    "                     trailing, redirect, list, number, blanks, refuse)\n"
    "  --request-log FILE one JSON line per request received: method, target, headers\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "                     serve HTTPS with this certificate chain and key (PEM)\n"
    "  --help             this text\n"
    "GET /_sim/counters gives the requests seen, in flight now and at most at once;\n"
    "GET /_sim/prefixes the requests by prefix (--any-prefix);\n"
    "POST /_sim/counters/reset starts both afresh.\n";

// What the command line said, before anything is loaded. The optional fields tell "not given" from
// a given value, so BuildScenario replaces a scenario's own setting only when asked: --token= with
// nothing after it clears a token, while leaving the option out keeps it.
struct Options {
  std::string listen = "127.0.0.1:8081";
  std::string scenario;
  std::optional<std::string> token;
  mirt::mediasim::Shape shape;
  // Set by any of the four shape counts, and used only to refuse them together with --scenario.
  // With neither, a scenario of the default shape is generated.
  bool generate = false;
  std::optional<std::uint64_t> seed;
  std::optional<std::int64_t> latency_ms;
  bool frozen = false;
  bool any_prefix = false;
  std::vector<std::string> faults;
  std::string request_log;
  std::string tls_cert;
  std::string tls_key;
};

// One line per request, written and flushed as the request arrives (before
// any fault acts on it), so a test can read the order and the headers a
// client sent while the simulator runs.
class RequestLog {
 public:
  // Does not take ownership of the file: nothing here closes it, so it has to stay open while
  // requests are being logged.
  explicit RequestLog(std::FILE* file) : file_(file) {}

  void Write(const mirt::http_server::Request& request) {
    boost::json::array headers;
    // Headers become a list of pairs and not an object, which keeps their order and any name that
    // occurs more than once.
    for (const auto& header : request.headers)
      headers.push_back(boost::json::array{header.name, header.value});
    // Built before the lock is taken, so that connections wait for each other only during the
    // write. Serializing escapes line breaks inside values, so each request stays on one line.
    const std::string line =
        boost::json::serialize(boost::json::object{{"method", request.method},
                                                   {"target", request.target},
                                                   {"headers", std::move(headers)}}) +
        "\n";
    const std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mu_;  // guards writes to file_: one line at a time from many connections
};

// Accepts only a plain decimal number that fills the whole text. Empty text, a sign, spaces, a
// trailing letter as in "12x" and values beyond 64 bits all give false.
bool ParseCount(std::string_view text, std::uint64_t& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Parses --name value and --name=value. Gives an error text, or empty.
std::string ParseOptions(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' only, as values may contain more:
    // "--fault=prefix=/v1/stats/,kind=empty" gives the name "--fault" and the value
    // "prefix=/v1/stats/,kind=empty".
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      has_value = true;
    }
    // Provides the value of the current option. Without an '=' it takes the following argument,
    // whatever that looks like, and advances `i` so that the loop does not read it as an option.
    const auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    const auto count = [&](int& field) -> bool {
      std::uint64_t parsed = 0;
      // Zero is allowed. The upper limit also keeps the conversion to int below within range.
      if (!next() || !ParseCount(value, parsed) || parsed > 1'000'000) return false;
      field = static_cast<int>(parsed);
      options.generate = true;
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--frozen") {
      options.frozen = true;
    } else if (arg == "--any-prefix") {
      options.any_prefix = true;
    } else if (arg == "--listen") {
      // The comma expression assigns only after next() has found a value and then yields true,
      // since the assigned string itself does not convert to bool. The options below use the same
      // form.
      ok = next() && (options.listen = std::string(value), true);
    } else if (arg == "--scenario") {
      ok = next() && (options.scenario = std::string(value), true);
    } else if (arg == "--token") {
      ok = next() && (options.token = std::string(value), true);
    } else if (arg == "--tls-cert") {
      ok = next() && (options.tls_cert = std::string(value), true);
    } else if (arg == "--tls-key") {
      ok = next() && (options.tls_key = std::string(value), true);
    } else if (arg == "--request-log") {
      ok = next() && (options.request_log = std::string(value), true);
    } else if (arg == "--fault") {
      // Rules add up when the option is repeated, and keep their order; for the single-value
      // options the last one wins.
      ok = next() && (options.faults.emplace_back(value), true);
    } else if (arg == "--seed") {
      std::uint64_t seed = 0;
      ok = next() && ParseCount(value, seed) && (options.seed = seed, true);
    } else if (arg == "--latency-ms") {
      std::uint64_t ms = 0;
      // The limit is checked on the unsigned value, before the conversion to a signed one.
      ok = next() && ParseCount(value, ms) &&
           ms <= static_cast<std::uint64_t>(mirt::mediasim::kMaxLatencyMs) &&
           (options.latency_ms = static_cast<std::int64_t>(ms), true);
    } else if (arg == "--vhosts") {
      ok = count(options.shape.vhosts);
    } else if (arg == "--apps") {
      ok = count(options.shape.apps);
    } else if (arg == "--streams") {
      ok = count(options.shape.streams);
    } else if (arg == "--pushes") {
      ok = count(options.shape.pushes);
    } else {
      return "unknown option " + std::string(argv[i]);
    }
    if (!ok) return "option " + std::string(arg) + " needs a valid value";
  }
  // True when exactly one of the two is given. This check and the next stand after the loop, so
  // the order of the options does not matter.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return "--tls-cert and --tls-key go together";
  }
  if (options.generate && !options.scenario.empty()) {
    return "--scenario and a generated shape exclude each other";
  }
  return {};
}

// The scenario that the options load or generate, with the options that override it.
mirt::util::Result<mirt::mediasim::Scenario> BuildScenario(const Options& options) {
  using namespace mirt;
  mediasim::Scenario scenario;
  if (!options.scenario.empty()) {
    auto loaded = mediasim::LoadScenario(options.scenario);
    if (!loaded) return loaded.error();
    scenario = std::move(*loaded);
  } else {
    // The fixed default seed makes runs without --seed generate the same scenario for the same
    // shape.
    scenario = mediasim::GenerateScenario(options.shape, options.seed.value_or(1));
  }
  // Applied after loading, so these options win over what the scenario file says. The two switches
  // can only turn a setting on, never off.
  if (options.seed) scenario.seed = *options.seed;
  if (options.token) scenario.token = *options.token;
  if (options.frozen) scenario.frozen = true;
  if (options.any_prefix) scenario.any_prefix = true;
  if (options.latency_ms) scenario.latency_ms = *options.latency_ms;
  // Rules from the command line come after those of the scenario. The first one that does not
  // parse ends the build with its error.
  for (const std::string& written : options.faults) {
    auto rule = mediasim::ParseFaultRule(written);
    if (!rule) return rule.error();
    scenario.faults.push_back(std::move(*rule));
  }
  return scenario;
}

// Serves `simulator` as the options say until one of `stop_signals` comes; the exit status.
int Serve(mirt::mediasim::Simulator& simulator, const Options& options,
          std::optional<RequestLog>& request_log, const sigset_t& stop_signals) {
  using namespace mirt;
  http_server::Server server;
  if (!options.tls_cert.empty()) {
    http_server::TlsServerSettings tls;
    tls.cert_file = options.tls_cert;
    tls.key_file = options.tls_key;
    auto contexts = http_server::TlsContexts::Load(tls);
    if (!contexts) {
      std::fprintf(stderr, "mirt-mediasim: %s\n", contexts.error().text().c_str());
      // Exit status 2 stands for options or files that cannot be used, 1 for a failure to listen
      // or serve.
      return 2;
    }
    server.set_tls(std::move(*contexts));
  }
  const auto bound = server.Listen(options.listen);
  if (!bound) {
    std::fprintf(stderr, "mirt-mediasim: %s\n", bound.error().text().c_str());
    return 1;
  }
  // Prints the address actually bound, which with port 0 is the only way to learn the port. The
  // flush matters when stdout is a pipe: the line would otherwise sit in the buffer while a
  // calling program waits for it.
  std::printf("listening on %s\n", bound->c_str());
  std::fflush(stdout);

  // Written by the serving thread and read only after the join, which orders the two without a
  // lock.
  std::string failure;
  std::thread serving([&] {
    const auto status =
        server.Serve([&](const http_server::Request& request, http_server::ResponseWriter& writer) {
          // The simulator's own paths are not the API: neither logged nor counted.
          if (request_log && !request.path.starts_with(mediasim::Simulator::kControlPrefix)) {
            request_log->Write(request);
          }
          simulator.Serve(request, writer);
        });
    if (!status.ok()) failure = status.error().text();
    // SIGTERM is blocked in this process, so it does not end it but stays pending until sigwait
    // takes it. Without it, a server that stops by itself would leave the main thread waiting.
    kill(getpid(), SIGTERM);  // wakes the main thread whichever way serving ended
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Makes the server's Serve return after a stop signal, so it has to come before the join, which
  // would otherwise wait on a server that is still running.
  server.Close();
  serving.join();
  // This is the text Serve ends with after Close, hence the normal way out. The comparison depends
  // on the exact wording in the server.
  if (failure != "http: Server closed") {
    std::fprintf(stderr, "mirt-mediasim: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirt;
  Options options;
  bool help = false;
  // Problems come before help: --help next to an unknown option gives the error and status 2.
  if (const std::string problem = ParseOptions(argc, argv, options, help); !problem.empty()) {
    std::fprintf(stderr, "mirt-mediasim: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  auto scenario = BuildScenario(options);
  if (!scenario) {
    std::fprintf(stderr, "mirt-mediasim: %s\n", scenario.error().text().c_str());
    return 2;
  }

  std::FILE* log_file = nullptr;
  if (!options.request_log.empty()) {
    // Mode "w" empties an existing file, so a log holds the requests of one run only.
    log_file = std::fopen(options.request_log.c_str(), "w");
    if (log_file == nullptr) {
      std::fprintf(stderr, "mirt-mediasim: cannot write %s: %s\n", options.request_log.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  // An optional filled in place, because the mutex inside makes a RequestLog impossible to copy or
  // move. Empty means that nothing is logged.
  std::optional<RequestLog> request_log;
  if (log_file != nullptr) request_log.emplace(log_file);

  // The signals are taken by sigwait below, so every thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to come before any thread is started, since new threads inherit the mask. A thread without
  // it could receive the signal and end the process before the server is closed.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  mediasim::Simulator simulator(std::move(*scenario));
  // The simulator and the log are used by the serving thread through references; Serve joins that
  // thread on this path before it returns, so both outlive it.
  return Serve(simulator, options, request_log, stop_signals);
}
