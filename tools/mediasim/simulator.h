// The simulated media server's REST API (version 1): answers as pure
// functions of the request and the scenario's state, plus an HTTP handler
// that sends them, applying the scenario's faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"
#include "tools/mediasim/scenario.h"

namespace mirt::mediasim {

struct ApiRequest {
  std::string_view method;
  std::string_view path;  // raw, without the query
  std::string_view authorization;
  std::string_view body;
};

struct ApiAnswer {
  int status = 200;
  std::string body;
  std::string_view content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection, answer nothing
  bool cut = false;                    // send half the body, then close
  std::string location = {};           // the Location header, if any
  // After the body: `fill` repeated and cut to `fill_bytes` bytes, then
  // `tail`, streamed so that huge answers cost no memory; with `endless`,
  // `fill` repeated until the client goes away (and no tail).
  std::string fill = {};
  std::uint64_t fill_bytes = 0;
  std::string tail = {};
  bool endless = false;
  bool interim = false;  // "100 Continue" heads until the client goes away, nothing else
};

// What the simulator has seen since it started or since the last reset.
struct Counters {
  std::uint64_t requests = 0;       // API requests received
  std::uint64_t in_flight = 0;      // being answered now
  std::uint64_t max_in_flight = 0;  // the most answered at once
};

// Thread-safe: Answer and Serve run on many connection threads at once; mu
// (inside the state) guards the pushes and the faults' remaining counts, the
// counters are atomics, everything else is fixed at construction. No lock is
// held while an answer waits or streams.
class Simulator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Moving statistics start from the clock's time at construction.
  explicit Simulator(Scenario scenario, Clock clock = &std::chrono::system_clock::now);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  ApiAnswer Answer(const ApiRequest& request);

  // The HTTP handler: waits the scenario's latency, then answers, delays,
  // cuts, drops and streams as Answer says. Paths under kControlPrefix are
  // the simulator's own (the counters): answered at once and not counted.
  void Serve(const http_server::Request& request, http_server::ResponseWriter& writer);

  static constexpr std::string_view kControlPrefix = "/_sim/";

  Counters counters() const;
  // Starts counting afresh, the requests by prefix too; gives the counters as they were.
  Counters ResetCounters();

  // With Scenario::any_prefix, the API requests by the leading path segment they came
  // under ("" for none) since start or the last reset, as GET /_sim/prefixes gives them:
  // {"":3,"edge-7":19}; at most kMaxPrefixes names, the requests of further ones under
  // "(others)".
  std::string PrefixesJson() const;

  static constexpr std::size_t kMaxPrefixes = 65536;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A time as the media server writes it: local, with milliseconds and the
// numeric offset, "2026-12-20T07:19:48.123+00:00".
std::string FormatTime(std::chrono::system_clock::time_point time);

}  // namespace mirt::mediasim
