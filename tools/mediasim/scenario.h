// What the simulated media server holds: virtual hosts, applications,
// streams and pushes with their statistics, and the faults it injects. Read
// from a YAML or JSON file, or generated in bulk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace mirt::mediasim {

// The protocols of the "connections" object, in the order the answers list them.
inline constexpr std::array<std::string_view, 8> kProtocols = {
    "file", "hlsv3", "llhls", "ovt", "push", "srt", "thumbnail", "webrtc"};

// One object's statistics as written. When they move, the byte totals grow
// by the per-second rates and the connections wander within their range.
struct StatsEntry {
  bool given = false;        // false: the sums of the object's children
  std::string created_time;  // times: empty lets the simulator choose
  std::string last_recv_time;
  std::string last_sent_time;
  std::string last_updated_time;
  std::string max_total_connection_time;
  std::int64_t total_connections = 0;
  std::int64_t max_total_connections = 0;
  std::uint64_t total_bytes_in = 0;
  std::uint64_t total_bytes_out = 0;
  std::uint64_t bytes_in_per_second = 0;
  std::uint64_t bytes_out_per_second = 0;
  std::optional<std::array<std::int64_t, 2>> connections_range;            // [min, max]
  std::optional<std::array<std::int64_t, kProtocols.size()>> connections;  // by protocol
};

struct PushEntry {
  std::string id;
  std::string stream;
  std::vector<std::int64_t> tracks;
  std::string protocol = "rtmp";
  std::string url;
  std::string stream_key;
  std::string state = "pushing";
  std::string created_time;
  std::string start_time;
  std::string finish_time;
  bool is_config = false;
  std::int64_t sequence = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t sent_time = 0;
  std::uint64_t total_sent_bytes = 0;  // all sessions; at least sent_bytes
  std::uint64_t total_sent_time = 0;
  std::uint64_t bytes_per_second = 0;  // while the state is "pushing"
};

struct StreamEntry {
  std::string name;
  StatsEntry stats;
};

struct AppEntry {
  std::string name;
  StatsEntry stats;
  std::vector<StreamEntry> streams;
  std::vector<PushEntry> pushes;
};

struct VHostEntry {
  std::string name;
  StatsEntry stats;
  std::vector<AppEntry> apps;
};

enum class FaultKind {
  kStatus,     // an HTML error page with the given status
  kEmpty,      // status 200 and no body
  kTruncated,  // the answer's JSON cut in half, with a matching length
  kDelay,      // the answer, after a pause
  kDrop,       // the connection closed without an answer
  kCut,        // the head and half the body, then the connection closed
  kGarbage,    // status 200 and bytes that are not JSON
  kEndless,    // status 200 and a JSON value that never ends
  kTrailing,   // the answer, then bytes without end after it
  kRedirect,   // a 302 to `location`, by default back to the same path: a redirect loop
  kList,       // status 200 and a list of `entries` copies of `entry`, streamed
  kNumber,     // status 200 and a number literal of `bytes` digits as the response
  kBlanks,     // status 200, "{" and blanks without end
  kRefuse,     // the media server's own refusal: `status` with its JSON error body
  kInterim,    // "100 Continue" heads without end, never the answer
  kReply,      // `status` with `body` as written, as a proxy or gateway may answer
};

struct FaultRule {
  std::string path;    // the raw request path exactly, or
  std::string prefix;  // any raw request path beginning with this
  FaultKind kind = FaultKind::kStatus;
  int status = 502;
  int delay_ms = 0;
  std::int64_t count = -1;     // how many requests it hits; -1 for all
  std::int64_t entries = 0;    // list: how many entries
  std::string entry = "\"\"";  // list: the JSON text of each entry
  std::int64_t bytes = 0;      // number: how many digits
  std::string location;        // redirect: where to; empty: the request's own path
  std::string body;            // reply: the body, sent as application/json
};

inline constexpr std::int64_t kMaxLatencyMs = 3'600'000;

struct Scenario {
  std::vector<VHostEntry> vhosts;
  std::vector<FaultRule> faults;
  std::string token;            // the plain access token; empty: no check
  std::int64_t latency_ms = 0;  // every answer waits this long first: a round trip
  std::uint64_t seed = 1;
  bool frozen = false;  // statistics exactly as written, never moving
  // The API also under one leading path segment of any name ("/edge-7/v1/vhosts"), as a
  // gateway in front of many media servers serves it: each name a media server of its own
  // to a client, all of them this one.
  bool any_prefix = false;
  std::string time = "2026-12-20T07:19:48.123+00:00";  // unwritten times when frozen
};

// Reads a scenario file (YAML, or JSON, which is YAML too).
util::Result<Scenario> LoadScenario(const std::string& path);
util::Result<Scenario> ParseScenario(std::string_view text);

// A generated scenario: `vhosts` virtual hosts "vhost-1"..., each with `apps`
// applications "app-1"..., each with `streams` streams "stream-1"... and
// `pushes` pushes "push-1"...; rates and ranges derived from `seed`.
struct Shape {
  int vhosts = 1;
  int apps = 1;
  int streams = 1;
  int pushes = 0;
};
Scenario GenerateScenario(const Shape& shape, std::uint64_t seed);

// A fault rule from "key=value,..." with the keys of a scenario's fault
// entry: "prefix=/v1/stats/,kind=delay,delayMs=100,count=3".
util::Result<FaultRule> ParseFaultRule(std::string_view text);

}  // namespace mirt::mediasim
