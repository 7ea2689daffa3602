/*
 * Turns YAML text into a Scenario, makes one up from a Shape and a seed, and parses single fault
 * rules. Control runs top down: LoadScenario reads a file and hands its text to ParseScenario,
 * which loads the YAML tree and lets ReadScenario walk it through one helper per kind of entry.
 * Helpers check a mapping's keys before reading its fields, and a field that is not written keeps
 * the default of its struct. Problems are thrown from any depth and become a Result error in
 * ParseScenario. ParseFaultRule rewrites its text as YAML and takes the same way in.
 */
#include "tools/mediasim/scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "platform/http_server/path.h"

namespace mirt::mediasim {

namespace {

// Problems found while walking the document. yaml-cpp reports its own by
// exceptions, so ours travel the same way and both become one Error at the
// boundary of ParseScenario.
struct ScenarioProblem {
  std::string text;
};

[[noreturn]] void Fail(const YAML::Node& node, const std::string& what) {
  const YAML::Mark mark = node.Mark();
  std::string where;
  if (mark.line >= 0) where = "line " + std::to_string(mark.line + 1) + ": ";
  throw ScenarioProblem{where + what};
}

// Runs ahead of the Read calls because Read passes over a missing key in silence: without this
// check a misspelt key would simply leave its default in force. A key that is no scalar fails in
// the conversion and surfaces as a yaml-cpp exception.
void CheckKeys(const YAML::Node& node, const std::vector<std::string_view>& allowed) {
  if (!node.IsMap()) Fail(node, "expected a mapping");
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      Fail(entry.first, "unknown key \"" + key + "\"");
    }
  }
}

// A missing or null value leaves `field` untouched, so the caller's initial value acts as the
// default. A failed conversion is thrown again with the key and, for a scalar, the text that did
// not fit.
template <typename T>
void Read(const YAML::Node& map, const char* key, T& field) {
  const YAML::Node value = map[key];
  if (!value || value.IsNull()) return;
  try {
    field = value.as<T>();
  } catch (const YAML::BadConversion&) {
    Fail(value, std::string(key) + ": not a valid value" +
                    (value.IsScalar() ? " \"" + value.Scalar() + "\"" : std::string()));
  }
}

// A name as written under "name", or as percent-escaped bytes under
// "escapedName" for names that are no valid text.
std::string ReadName(const YAML::Node& node) {
  // Looked up first, so escapedName wins when both keys are present. "caf%E9" gives a name ending
  // in the single byte 0xE9, which plain YAML text could not carry.
  if (const YAML::Node escaped = node["escapedName"]) {
    const auto bytes = http_server::UnescapePath(escaped.as<std::string>());
    if (!bytes) Fail(escaped, "malformed escape in escapedName");
    return *bytes;
  }
  if (!node["name"]) Fail(node, "missing name");
  return node["name"].as<std::string>();
}

// Without a mapping, `given` stays false and the simulator sums the children instead. An empty
// mapping "{}" does set it, so the object then reports zeros of its own.
StatsEntry ReadStats(const YAML::Node& node) {
  StatsEntry stats;
  if (!node || node.IsNull()) return stats;
  CheckKeys(node, {"createdTime", "lastRecvTime", "lastSentTime", "lastUpdatedTime",
                   "maxTotalConnectionTime", "totalConnections", "maxTotalConnections",
                   "totalBytesIn", "totalBytesOut", "bytesInPerSecond", "bytesOutPerSecond",
                   "connectionsRange", "connections"});
  stats.given = true;
  Read(node, "createdTime", stats.created_time);
  Read(node, "lastRecvTime", stats.last_recv_time);
  Read(node, "lastSentTime", stats.last_sent_time);
  Read(node, "lastUpdatedTime", stats.last_updated_time);
  Read(node, "maxTotalConnectionTime", stats.max_total_connection_time);
  Read(node, "totalConnections", stats.total_connections);
  Read(node, "maxTotalConnections", stats.max_total_connections);
  Read(node, "totalBytesIn", stats.total_bytes_in);
  Read(node, "totalBytesOut", stats.total_bytes_out);
  Read(node, "bytesInPerSecond", stats.bytes_in_per_second);
  Read(node, "bytesOutPerSecond", stats.bytes_out_per_second);
  // Exactly two numbers with 0 <= min <= max. The simulator takes a remainder by max - min + 1, so
  // this check keeps that divisor at 1 or more: [3, 7] gives 5 and [4, 4] gives 1.
  if (const YAML::Node range = node["connectionsRange"]) {
    if (!range.IsSequence() || range.size() != 2) Fail(range, "connectionsRange: [min, max]");
    const std::int64_t low = range[0].as<std::int64_t>();
    const std::int64_t high = range[1].as<std::int64_t>();
    if (low < 0 || high < low) Fail(range, "connectionsRange needs 0 <= min <= max");
    stats.connections_range = std::array<std::int64_t, 2>{low, high};
  }
  if (const YAML::Node by_protocol = node["connections"]) {
    CheckKeys(by_protocol, std::vector<std::string_view>(kProtocols.begin(), kProtocols.end()));
    // Protocols left out of the mapping count as zero. The optional is set even when all are left
    // out, which the simulator tells apart from no "connections" at all.
    std::array<std::int64_t, kProtocols.size()> counts{};
    for (std::size_t i = 0; i < kProtocols.size(); ++i) {
      // Read needs a terminated C string, which a string_view does not promise, hence the
      // temporary copy; it lives until the call returns.
      Read(by_protocol, std::string(kProtocols[i]).c_str(), counts[i]);
    }
    stats.connections = counts;
  }
  return stats;
}

// Apart from the id, anything may be left out: the struct then supplies "rtmp" as protocol and
// "pushing" as state.
PushEntry ReadPush(const YAML::Node& node) {
  CheckKeys(node, {"id", "stream", "tracks", "protocol", "url", "streamKey", "state", "createdTime",
                   "startTime", "finishTime", "isConfig", "sequence", "sentBytes", "sentTime",
                   "totalsentBytes", "totalsentTime", "bytesPerSecond"});
  PushEntry push;
  if (!node["id"]) Fail(node, "a push needs an id");
  Read(node, "id", push.id);
  Read(node, "stream", push.stream);
  Read(node, "tracks", push.tracks);
  Read(node, "protocol", push.protocol);
  Read(node, "url", push.url);
  Read(node, "streamKey", push.stream_key);
  Read(node, "state", push.state);
  Read(node, "createdTime", push.created_time);
  Read(node, "startTime", push.start_time);
  Read(node, "finishTime", push.finish_time);
  Read(node, "isConfig", push.is_config);
  Read(node, "sequence", push.sequence);
  Read(node, "sentBytes", push.sent_bytes);
  Read(node, "sentTime", push.sent_time);
  // The lower-case "sent" inside this key and the next repeats the spelling PushJson sends out, so
  // a scenario can be written from an answer.
  Read(node, "totalsentBytes", push.total_sent_bytes);
  Read(node, "totalsentTime", push.total_sent_time);
  Read(node, "bytesPerSecond", push.bytes_per_second);
  return push;
}

// An absent or null list comes back as it is, and looping over such a node runs zero times, so
// callers need no test. A scalar is refused here because it would loop zero times as well and its
// content would be lost unnoticed.
const YAML::Node Sequence(const YAML::Node& node, const char* key) {
  const YAML::Node list = node[key];
  if (list && !list.IsNull() && !list.IsSequence())
    Fail(list, std::string(key) + ": expected a list");
  return list;
}

// Matches exactly, case included. Fail does not return, so nothing has to follow it for an unknown
// kind.
FaultKind ParseFaultKind(const YAML::Node& node, const std::string& kind) {
  static const std::pair<std::string_view, FaultKind> kKinds[] = {
      {"status", FaultKind::kStatus},       {"empty", FaultKind::kEmpty},
      {"truncated", FaultKind::kTruncated}, {"delay", FaultKind::kDelay},
      {"drop", FaultKind::kDrop},           {"cut", FaultKind::kCut},
      {"garbage", FaultKind::kGarbage},     {"endless", FaultKind::kEndless},
      {"trailing", FaultKind::kTrailing},   {"redirect", FaultKind::kRedirect},
      {"list", FaultKind::kList},           {"number", FaultKind::kNumber},
      {"blanks", FaultKind::kBlanks},       {"refuse", FaultKind::kRefuse},
      {"interim", FaultKind::kInterim},     {"reply", FaultKind::kReply}};
  for (const auto& [name, value] : kKinds) {
    if (name == kind) return value;
  }
  Fail(node, "unknown fault kind \"" + kind + "\"");
}

FaultRule ReadFault(const YAML::Node& node) {
  CheckKeys(node, {"path", "prefix", "kind", "status", "delayMs", "count", "always", "entries",
                   "entry", "bytes", "location", "body"});
  FaultRule rule;
  Read(node, "path", rule.path);
  Read(node, "prefix", rule.prefix);
  // Both empty or both set make the two sides equal, so exactly one of them has to be given.
  // TakeFault relies on it: an empty prefix tells it to compare the whole path.
  if (rule.path.empty() == rule.prefix.empty()) Fail(node, "a fault needs a path or a prefix");
  if (!node["kind"]) Fail(node, "a fault needs a kind");
  rule.kind = ParseFaultKind(node["kind"], node["kind"].as<std::string>());
  // A refusal without a status is the one a wrong token gets.
  if (rule.kind == FaultKind::kRefuse) rule.status = 401;
  // Read after the kind, because the default depends on it: 401 for a refusal, 502 from the struct
  // for the rest. A written status replaces either.
  Read(node, "status", rule.status);
  Read(node, "delayMs", rule.delay_ms);
  Read(node, "count", rule.count);
  Read(node, "location", rule.location);
  bool always = false;
  Read(node, "always", always);
  // Comes after "count" so that it wins: "count: 3" together with "always: true" gives -1, which
  // is never used up.
  if (always) rule.count = -1;
  if (rule.status < 100 || rule.status > 999) Fail(node, "status must be within 100..999");
  if (rule.kind == FaultKind::kList) {
    if (!node["entries"]) Fail(node, "a list fault needs entries");
    Read(node, "entries", rule.entries);
    if (const YAML::Node entry = node["entry"]) {
      // Unquoted, {} would be a YAML mapping and not the text of a JSON value, so anything but a
      // scalar is refused.
      if (!entry.IsScalar())
        Fail(entry, "entry: the JSON text of one entry, quoted: entry: \"{}\"");
      rule.entry = entry.as<std::string>();
    }
    // Its size in bytes must fit a Content-Length with room to spare.
    const std::int64_t most =
        (std::int64_t{1} << 50) / static_cast<std::int64_t>(rule.entry.size() + 1);
    // The 1 added to the entry's size is the comma between entries. The default entry "\"\"" has 2
    // bytes, so the limit is 2^50 / 3 = 375299968947541 entries. Dividing first avoids a product
    // that could overflow.
    if (rule.entries < 0 || rule.entries > most) {
      Fail(node, "entries must be within 0.." + std::to_string(most));
    }
  }
  if (rule.kind == FaultKind::kReply) {
    if (!node["body"]) Fail(node, "a reply fault needs a body");
    Read(node, "body", rule.body);
  }
  if (rule.kind == FaultKind::kNumber) {
    if (!node["bytes"]) Fail(node, "a number fault needs bytes");
    Read(node, "bytes", rule.bytes);
    // With no digits at all the answer would have no value after "response":, so the lower bound
    // is 1.
    if (rule.bytes < 1 || rule.bytes > (std::int64_t{1} << 50)) {
      Fail(node, "bytes must be within 1.." + std::to_string(std::int64_t{1} << 50));
    }
  }
  return rule;
}

// An empty document is valid and gives the default Scenario, with no virtual hosts and no faults.
Scenario ReadScenario(const YAML::Node& root) {
  Scenario scenario;
  if (!root || root.IsNull()) return scenario;
  CheckKeys(root,
            {"seed", "frozen", "time", "token", "latencyMs", "anyPrefix", "vhosts", "faults"});
  Read(root, "seed", scenario.seed);
  Read(root, "latencyMs", scenario.latency_ms);
  // The default of 0 is within range, so the failure can come up only when latencyMs was written,
  // and the node passed to Fail exists.
  if (scenario.latency_ms < 0 || scenario.latency_ms > kMaxLatencyMs) {
    Fail(root["latencyMs"], "latencyMs must be within 0.." + std::to_string(kMaxLatencyMs));
  }
  Read(root, "frozen", scenario.frozen);
  Read(root, "anyPrefix", scenario.any_prefix);
  Read(root, "time", scenario.time);
  Read(root, "token", scenario.token);
  for (const YAML::Node& vhost_node : Sequence(root, "vhosts")) {
    CheckKeys(vhost_node, {"name", "escapedName", "stats", "apps"});
    // Braced initialisation evaluates from left to right, so a bad name is reported before bad
    // statistics. The empty braces are the applications, which the loop below fills in before the
    // entry is moved into the scenario.
    VHostEntry vhost{ReadName(vhost_node), ReadStats(vhost_node["stats"]), {}};
    for (const YAML::Node& app_node : Sequence(vhost_node, "apps")) {
      CheckKeys(app_node, {"name", "escapedName", "stats", "streams", "pushes"});
      AppEntry app{ReadName(app_node), ReadStats(app_node["stats"]), {}, {}};
      for (const YAML::Node& stream_node : Sequence(app_node, "streams")) {
        CheckKeys(stream_node, {"name", "escapedName", "stats"});
        app.streams.push_back({ReadName(stream_node), ReadStats(stream_node["stats"])});
      }
      for (const YAML::Node& push_node : Sequence(app_node, "pushes")) {
        app.pushes.push_back(ReadPush(push_node));
      }
      vhost.apps.push_back(std::move(app));
    }
    scenario.vhosts.push_back(std::move(vhost));
  }
  for (const YAML::Node& fault_node : Sequence(root, "faults")) {
    scenario.faults.push_back(ReadFault(fault_node));
  }
  return scenario;
}

// splitmix64: a well-mixed number from a counter, for reproducible variety.
std::uint64_t Mix(std::uint64_t x) {
  // The arithmetic relies on unsigned overflow wrapping. The simulator has a copy of this function
  // with the same constants.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The boundary where both kinds of exception end. Conversions done outside Read, such as those of
// names and range bounds, arrive here as yaml-cpp's own exceptions.
util::Result<Scenario> ParseScenario(std::string_view text) {
  try {
    return ReadScenario(YAML::Load(std::string(text)));
  } catch (const ScenarioProblem& problem) {
    return util::Error(problem.text);
  } catch (const YAML::Exception& e) {
    return util::Error(e.what());
  }
}

util::Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return util::Error("scenario " + path + ": cannot open");
  std::ostringstream text;
  // An empty file copies nothing and leaves an empty string, which ParseScenario accepts as the
  // default scenario.
  text << file.rdbuf();
  auto scenario = ParseScenario(text.str());
  if (!scenario) return util::Error("scenario " + path + ": " + scenario.error().text());
  return scenario;
}

// The same shape and seed give the same scenario, because the counter moves in a fixed order: once
// per stream, and once per push whose state is "pushing". Another draw in between would change the
// figures of all that follow.
Scenario GenerateScenario(const Shape& shape, std::uint64_t seed) {
  static constexpr const char* kStates[] = {"pushing", "connecting", "stopped", "error", "ready"};
  static constexpr const char* kPushProtocols[] = {"rtmp", "srt", "mpegts"};
  Scenario scenario;
  scenario.seed = seed;
  std::uint64_t counter = seed;
  for (int v = 1; v <= shape.vhosts; ++v) {
    VHostEntry vhost;
    vhost.name = "vhost-" + std::to_string(v);
    for (int a = 1; a <= shape.apps; ++a) {
      AppEntry app;
      app.name = "app-" + std::to_string(a);
      for (int s = 1; s <= shape.streams; ++s) {
        StreamEntry stream;
        stream.name = "stream-" + std::to_string(s);
        StatsEntry& stats = stream.stats;
        stats.given = true;
        const std::uint64_t h = Mix(++counter);
        // Between 50000 and 249999 bytes per second. The draws below use higher bits of the same
        // number, so one step of the counter serves a whole stream.
        stats.bytes_in_per_second = 50'000 + h % 200'000;
        // Outgoing traffic is 1 to 20 times the incoming, and the totals below stand for an hour
        // at these rates.
        stats.bytes_out_per_second = stats.bytes_in_per_second * (1 + (h >> 20) % 20);
        stats.total_bytes_in = stats.bytes_in_per_second * 3600;
        stats.total_bytes_out = stats.bytes_out_per_second * 3600;
        // Between 5 and 49 connections at most.
        const std::int64_t high = 5 + static_cast<std::int64_t>((h >> 40) % 45);
        stats.connections_range = std::array<std::int64_t, 2>{0, high};
        stats.total_connections = high / 2;
        stats.max_total_connections = high;
        app.streams.push_back(std::move(stream));
      }
      for (int p = 1; p <= shape.pushes; ++p) {
        PushEntry push;
        push.id = "push-" + std::to_string(p);
        // Pushes go round the streams: with 3 streams, push 4 takes (4 - 1) % 3 + 1 = 1,
        // "stream-1". Without streams the name is "stream-1" too, which avoids a remainder by
        // zero.
        push.stream =
            "stream-" + std::to_string(shape.streams > 0 ? (p - 1) % shape.streams + 1 : 1);
        push.tracks = {0, 1};
        push.protocol = kPushProtocols[(p - 1) % 3];
        push.url = std::string(push.protocol) + "://127.0.0.1:1935/" + app.name + "/" + push.stream;
        push.stream_key = "key-" + std::to_string(p);
        push.state = kStates[(p - 1) % 5];
        push.sequence = p;
        // Between 100000 and 199999 while pushing. Of the five states taken in turn, that is the
        // first, so pushes 1, 6, 11 and so on have a rate.
        push.bytes_per_second = push.state == "pushing" ? 100'000 + Mix(++counter) % 100'000 : 0;
        app.pushes.push_back(std::move(push));
      }
      vhost.apps.push_back(std::move(app));
    }
    scenario.vhosts.push_back(std::move(vhost));
  }
  return scenario;
}

// "kind=drop,path=/a" becomes a "faults" list with the one entry {kind: 'drop', path: '/a'}. A
// comma ends a pair, so no value can contain one.
util::Result<FaultRule> ParseFaultRule(std::string_view text) {
  // The same keys as a fault entry of a scenario, so one parser checks both.
  std::string yaml = "faults:\n  - {";
  std::size_t start = 0;
  bool first = true;
  // The bound includes text.size(), so an empty text or a comma at the end still yields one empty
  // item, which is refused below for lack of a "=".
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    // The first "=" divides the pair and later ones belong to the value: "location=/a?b=c" gives
    // "/a?b=c".
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return util::Error("fault \"" + std::string(text) + "\": expected key=value,...");
    }
    if (!first) yaml += ", ";
    first = false;
    yaml += std::string(item.substr(0, equals));
    yaml += ": '";
    // Single quotes keep YAML from reading meaning into the value, so entry={} arrives as text.
    // The one character special inside them is the quote itself, written twice: it's becomes
    // 'it''s'.
    for (const char c : item.substr(equals + 1)) {
      yaml += c;
      if (c == '\'') yaml += '\'';
    }
    yaml += '\'';
    start = end + 1;
  }
  yaml += "}\n";
  auto scenario = ParseScenario(yaml);
  if (!scenario)
    return util::Error("fault \"" + std::string(text) + "\": " + scenario.error().text());
  return scenario->faults.front();
}

}  // namespace mirt::mediasim
