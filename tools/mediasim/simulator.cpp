/*
 * Answers the HTTP API of a media server from a Scenario held in memory. The constructor builds a
 * tree of virtual hosts, applications and streams that stays fixed afterwards; pushes, fault
 * counts and request counters change and have locks or atomics. Serve handles control paths itself
 * and passes the rest to Answer, which applies the first matching fault or lets Respond route by
 * path. Statistics are not stored as they move but computed from the written figures, the elapsed
 * time and a hash of the seed. Answer decides what to send; Serve does the waiting, streaming and
 * breaking off.
 */
#include "tools/mediasim/simulator.h"

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http_server/path.h"
#include "platform/http_server/server.h"
#include "platform/util/base64.h"
#include "platform/util/json_string.h"

namespace mirt::mediasim {

namespace {

// Sent as the finishTime of a push that has none written.
constexpr std::string_view kNeverTime = "1970-01-01T00:00:00.000+00:00";
// How long a wandering connection count stays the same before Compute draws the next one.
constexpr std::int64_t kConnectionPeriodMs = 5000;

// --- JSON text -------------------------------------------------------------

// Names go out byte for byte, as the media server sends them, so bytes that
// are not UTF-8 reach the client unchanged; only what JSON forbids is escaped.
void AppendString(std::string& out, std::string_view text) {
  util::AppendJsonString(out, text, util::JsonEscaping::kBytesAsTheyAre);
}

// 24 characters suffice: the longest 64-bit values, the sign included, take 20. to_chars writes no
// terminator, so the end pointer sets the length.
template <typename Integer>
void AppendNumber(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// `"key":` for a key that needs no escaping.
void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Leaves a comma behind, as AppendTextMember does, so members can follow one another without a
// test for the first; Close takes the last comma away.
template <typename Integer>
void AppendMember(std::string& out, std::string_view key, Integer value) {
  AppendKey(out, key);
  AppendNumber(out, value);
  out += ',';
}

void AppendTextMember(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendString(out, value);
  out += ',';
}

// Closes an object or array whose last member left a trailing comma.
void Close(std::string& out, char bracket) {
  // Turns "[1," into "[1]" and a bare "[" into "[]". `out` must not be empty. A comma inside a
  // text is not mistaken for the trailing one, because the text ends in its quote.
  if (out.back() == ',') {
    out.back() = bracket;
  } else {
    out += bracket;
  }
}

// Puts `response_json` in unescaped, so it must be one complete JSON value. The text around it is
// 45 bytes, within the 48 reserved.
std::string OkAnswer(std::string_view response_json) {
  std::string body;
  body.reserve(response_json.size() + 48);
  body += R"({"message":"OK","response":)";
  body += response_json;
  body += R"(,"statusCode":200})";
  return body;
}

// Shared by Respond and the refuse fault, so that an injected 401 reads the same as one for a
// wrong token.
constexpr std::string_view kAuthorizationFailed = "Authorization failed";

ApiAnswer ErrorAnswer(int status, std::string_view text) {
  // The media server's form: "[HTTP] <text> (<code>)", no "response".
  ApiAnswer answer;
  answer.status = status;
  std::string message = "[HTTP] ";
  message += text;
  message += " (" + std::to_string(status) + ")";
  answer.body = "{";
  // Goes through the escaping append because the message may quote names and paths taken from the
  // request.
  AppendTextMember(answer.body, "message", message);
  AppendKey(answer.body, "statusCode");
  AppendNumber(answer.body, status);
  answer.body += '}';
  return answer;
}

// Titles the HTML pages and words the refusals other than 401. Statuses not listed here become
// "Error".
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

// An error page of a proxy in front of the media server.
std::string HtmlPage(int status) {
  const std::string title = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n</body>\r\n</html>\r\n";
}

// splitmix64: reproducible variety from a seed and a counter.
std::uint64_t Mix(std::uint64_t x) {
  // Gives objects their keys and drives the wandering connections and throughputs. The same input
  // gives the same output, so a seed reproduces a run.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The results are views into `path` and live as long as its text. There is at least one segment,
// even for an empty path, and a trailing slash adds an empty one: "/v1/vhosts/" gives "v1",
// "vhosts" and "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The moving part of a statistics answer at one moment. The rates are bytes per second;
// StatsAnswer turns them into bits.
struct Figures {
  std::int64_t total_connections = 0;
  std::int64_t max_total_connections = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t rate_in = 0;
  std::uint64_t rate_out = 0;
  std::array<std::int64_t, kProtocols.size()> connections{};

  // Maxima are added like the rest, so a parent reports the sum of its children's maxima.
  void Add(const Figures& other) {
    total_connections += other.total_connections;
    max_total_connections += other.max_total_connections;
    bytes_in += other.bytes_in;
    bytes_out += other.bytes_out;
    rate_in += other.rate_in;
    rate_out += other.rate_out;
    for (std::size_t i = 0; i < connections.size(); ++i) connections[i] += other.connections[i];
  }
};

// A virtual host, application or stream.
struct Object {
  // The decoded name, as Child looks it up and the list answers send it.
  std::string name;
  std::string label;  // "vhost/app/stream", for messages
  StatsEntry stats;
  std::uint64_t key = 0;  // varies its figures from its siblings'
  std::vector<Object> children;
  // Holds positions and not pointers, so it stays right when the object, with its children, is
  // moved into its parent's vector.
  std::unordered_map<std::string, std::size_t> child_index;
  // Built once by Index, since names do not change after the constructor.
  std::string children_answer;  // the list answer of its children's names
  std::size_t push_slot = 0;    // applications: their entry in State::pushes
};

struct Push {
  PushEntry written;
  // This pointer and the next lead into State::root, so the tree must not be rebuilt or have its
  // vectors grown while pushes exist.
  const Object* vhost = nullptr;
  const Object* app = nullptr;
  std::chrono::system_clock::time_point since;  // moving figures count from here
};

// A request's path in segments, as sent (`raw`) and decoded (`names`).
struct ApiPath {
  // A reference, and `raw` holds views into the same request, so an ApiPath must not outlive it.
  // `names` has its own decoded copies, one for each entry of `raw`.
  const ApiRequest& request;
  std::vector<std::string_view> raw;
  std::vector<std::string> names;

  std::size_t size() const { return raw.size(); }
  ApiAnswer Refusal(int status, std::string_view what) const {
    return ErrorAnswer(status, std::string(what) + ": [" + std::string(request.method) + " " +
                                   std::string(request.path) + "]");
  }
  ApiAnswer NotFound() const { return Refusal(404, "Could not find the API"); }
  // `answer()` when the method is GET (Post: POST), the media server's 405 otherwise.
  template <typename Answer>
  ApiAnswer Get(Answer answer) const {
    // The callback runs only when the method matches, so a wrong method has no effect on the
    // state. It runs at once, which is why the callers can capture by reference.
    return request.method == "GET" ? answer() : Refusal(405, "Method not allowed");
  }
  template <typename Answer>
  ApiAnswer Post(Answer answer) const {
    return request.method == "POST" ? answer() : Refusal(405, "Method not allowed");
  }
};

ApiAnswer VhostMissing(const std::string& name) {
  return ErrorAnswer(404, "Could not find the virtual host: [" + name + "]");
}

ApiAnswer AppMissing(const Object& vhost, const std::string& name) {
  return ErrorAnswer(404, "Could not find the application: [" + vhost.label + "/" + name + "]");
}

}  // namespace

// ---------------------------------------------------------------------------

struct Simulator::State {
  // From here to `root` the fields are set by the constructor and then only read, which is why the
  // request paths use them without a lock.
  Clock clock;
  std::chrono::system_clock::time_point start;
  // `start` as text, formatted once: the creation time of whatever has none written while the
  // simulator is not frozen.
  std::string start_text;
  std::uint64_t seed = 1;
  bool frozen = false;
  std::string frozen_time;
  std::string expected_authorization;  // empty: no check
  bool any_prefix = false;
  std::chrono::milliseconds latency{0};
  Object root;  // its children are the virtual hosts

  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> max_in_flight{0};

  // The requests by prefix (PrefixesJson): at most kMaxPrefixes names, then "(others)".
  mutable std::mutex prefixes_mu;
  // The transparent comparison lets CountPrefix look up a string_view without building a string
  // for a name already present.
  std::map<std::string, std::uint64_t, std::less<>> by_prefix;
  void CountPrefix(std::string_view prefix);

  std::mutex mu;                          // guards pushes, faults, next_sequence
  std::vector<std::vector<Push>> pushes;  // by Object::push_slot
  std::vector<FaultRule> faults;
  std::int64_t next_sequence = 1;

  std::optional<FaultRule> TakeFault(std::string_view path);
  ApiAnswer Respond(const ApiRequest& request);
  ApiAnswer RespondToVhosts(const ApiPath& path);
  ApiAnswer RespondToStats(const ApiPath& path);

  Figures Compute(const Object& object, std::int64_t elapsed_ms) const;
  std::string StatsAnswer(const Object& object);
  std::string PushJson(const Push& push, std::chrono::system_clock::time_point now) const;
  ApiAnswer PushesAnswer(const Object& app);
  ApiAnswer StartPush(const Object& vhost, const Object& app, std::string_view body);
  ApiAnswer StopPush(const Object& app, std::string_view body);
};

namespace {

std::string ListAnswer(const Object& parent) {
  std::string list = "[";
  for (const Object& child : parent.children) {
    AppendString(list, child.name);
    list += ',';
  }
  Close(list, ']');
  return OkAnswer(list);
}

// Needs the complete list of children: one added later would be missing from both the index and
// the list answer. For a name that occurs twice, emplace keeps the first position, so lookups find
// the first object.
void Index(Object& parent) {
  for (std::size_t i = 0; i < parent.children.size(); ++i) {
    parent.child_index.emplace(parent.children[i].name, i);
  }
  parent.children_answer = ListAnswer(parent);
}

// Null for an unknown name. The result points into the fixed tree, so callers may keep it without
// a lock.
const Object* Child(const Object& parent, std::string_view name) {
  const auto it = parent.child_index.find(std::string(name));
  return it == parent.child_index.end() ? nullptr : &parent.children[it->second];
}

}  // namespace

// Works in two passes. The first builds the tree from the bottom up, moving finished children into
// their parents; the second adds the pushes, whose pointers would be left dangling by those moves
// if they were taken earlier.
Simulator::Simulator(Scenario scenario, Clock clock) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.clock = std::move(clock);
  s.start = s.clock();
  s.start_text = FormatTime(s.start);
  s.seed = scenario.seed;
  s.frozen = scenario.frozen;
  s.frozen_time = scenario.time;
  s.any_prefix = scenario.any_prefix;
  // The whole expected header value is prepared once, so that checking a request is a single
  // comparison. An empty token leaves it empty, which turns the check off.
  if (!scenario.token.empty()) {
    s.expected_authorization = "Basic " + util::Base64Encode(scenario.token);
  }
  s.faults = std::move(scenario.faults);
  s.latency = std::chrono::milliseconds(scenario.latency_ms);
  std::uint64_t counter = 0;
  const auto make = [&](std::string name, std::string label, StatsEntry stats) {
    Object object;
    object.name = std::move(name);
    object.label = std::move(label);
    object.stats = std::move(stats);
    // The counter steps once per object in the order of the scenario, so streams of the same name
    // in different applications get different keys, and the same scenario gets the same keys on
    // each run.
    object.key = Mix(s.seed ^ Mix(++counter));
    return object;
  };
  for (VHostEntry& vhost_entry : scenario.vhosts) {
    Object vhost = make(vhost_entry.name, vhost_entry.name, std::move(vhost_entry.stats));
    for (AppEntry& app_entry : vhost_entry.apps) {
      Object app =
          make(app_entry.name, vhost_entry.name + "/" + app_entry.name, std::move(app_entry.stats));
      for (StreamEntry& stream_entry : app_entry.streams) {
        app.children.push_back(make(stream_entry.name, app.label + "/" + stream_entry.name,
                                    std::move(stream_entry.stats)));
      }
      Index(app);
      // The slot is the length before the append and thus the index of the new list. An
      // application without pushes gets an empty list as well, so push_slot is valid for all of
      // them.
      app.push_slot = s.pushes.size();
      s.pushes.emplace_back();
      vhost.children.push_back(std::move(app));
    }
    Index(vhost);
    s.root.children.push_back(std::move(vhost));
  }
  Index(s.root);
  // Objects are in place now; pushes may point at them.
  std::size_t v = 0;
  for (VHostEntry& vhost_entry : scenario.vhosts) {
    const Object& vhost = s.root.children[v++];
    std::size_t a = 0;
    for (AppEntry& app_entry : vhost_entry.apps) {
      const Object& app = vhost.children[a++];
      for (PushEntry& push_entry : app_entry.pushes) {
        // Keeps later numbers above the written ones: with pushes numbered 4 and 9, the next one
        // started gets 10.
        s.next_sequence = std::max(s.next_sequence, push_entry.sequence + 1);
        s.pushes[app.push_slot].push_back({std::move(push_entry), &vhost, &app, s.start});
      }
    }
  }
}

Simulator::~Simulator() = default;

// Rules are tried in the order written and the first hit wins. Used-up rules stay in the list at
// count 0 and are skipped. The rule is returned as a copy, so the lock can go before the answer is
// made.
std::optional<FaultRule> Simulator::State::TakeFault(std::string_view path) {
  std::lock_guard lock(mu);
  for (FaultRule& rule : faults) {
    if (rule.count == 0) continue;
    const bool hit =
        rule.prefix.empty() ? path == rule.path : path.substr(0, rule.prefix.size()) == rule.prefix;
    if (!hit) continue;
    // A count of 3 goes to 2, 1 and 0 over three hits, while -1 is left alone and hits without
    // limit.
    if (rule.count > 0) --rule.count;
    return rule;
  }
  return std::nullopt;
}

ApiAnswer Simulator::Answer(const ApiRequest& request) {
  State& s = *state_;
  // Looks at the list without the lock because its length is fixed after the constructor; only the
  // counts inside change, and those under the lock. Rules compare the path still escaped, with any
  // leading name already taken off by Serve.
  const std::optional<FaultRule> fault =
      s.faults.empty() ? std::nullopt : s.TakeFault(request.path);
  if (!fault) return s.Respond(request);
  ApiAnswer answer;
  switch (fault->kind) {
    case FaultKind::kStatus:
      answer.status = fault->status;
      answer.body = HtmlPage(fault->status);
      answer.content_type = "text/html";
      return answer;
    case FaultKind::kEmpty:
      return answer;
    case FaultKind::kGarbage:
      // The length is given because the first byte is a NUL, where a plain C string would end.
      answer.body = std::string("\x00\xff\xfegarbage{{[[\"", 14);
      return answer;
    case FaultKind::kDrop:
      answer.drop = true;
      return answer;
    case FaultKind::kDelay:
      // The faults that call Respond treat the request as usual first: the token is checked, and a
      // push is started or stopped even though the client gets its answer late or damaged.
      answer = s.Respond(request);
      answer.delay = std::chrono::milliseconds(fault->delay_ms);
      return answer;
    case FaultKind::kTruncated:
      answer = s.Respond(request);
      // The body itself is shortened here. The cut fault below leaves it whole, so that Serve can
      // declare the full length and send half.
      answer.body.resize(answer.body.size() / 2);
      return answer;
    case FaultKind::kCut:
      answer = s.Respond(request);
      answer.cut = true;
      return answer;
    case FaultKind::kEndless:
      // An open list holding an open text: the value is incomplete however
      // much of it a client reads.
      answer.body = R"({"message":"OK","response":[")";
      answer.fill = "x";
      answer.endless = true;
      return answer;
    case FaultKind::kTrailing:
      answer = s.Respond(request);
      answer.fill = "x";
      answer.endless = true;
      return answer;
    case FaultKind::kBlanks:
      // Blanks of every kind JSON allows: they carry nothing, however many.
      answer.body = "{";
      answer.fill = " \t\r\n";
      answer.endless = true;
      return answer;
    case FaultKind::kList: {
      const auto entries = static_cast<std::uint64_t>(fault->entries);
      answer.body = R"({"message":"OK","response":[)";
      // The first entry goes into the body and the others into the fill, each with its comma in
      // front. Three entries of "\"\"" make a fill of 3 bytes and fill_bytes of 2 * 3 = 6. With no
      // entries the fill stays empty, and body and tail join into "[]".
      if (entries > 0) {
        answer.body += fault->entry;
        answer.fill = "," + fault->entry;
        answer.fill_bytes = (entries - 1) * answer.fill.size();
      }
      answer.tail = R"(],"statusCode":200})";
      return answer;
    }
    case FaultKind::kNumber:
      answer.body = R"({"message":"OK","statusCode":200,"response":)";
      // The repeated pattern starts with 1 because a JSON number may not begin with 0. With
      // `bytes` at 12 the number is 123456789012.
      answer.fill = "1234567890";
      answer.fill_bytes = static_cast<std::uint64_t>(fault->bytes);
      answer.tail = "}";
      return answer;
    case FaultKind::kRefuse:
      return ErrorAnswer(fault->status,
                         fault->status == 401 ? kAuthorizationFailed : ReasonPhrase(fault->status));
    case FaultKind::kInterim:
      answer.interim = true;
      return answer;
    case FaultKind::kReply:
      answer.status = fault->status;
      answer.body = fault->body;
      return answer;
    case FaultKind::kRedirect:
      // The page body goes along with the Location header, which Serve sets whenever `location` is
      // not empty.
      answer.status = 302;
      answer.location = fault->location.empty() ? std::string(request.path) : fault->location;
      answer.body = HtmlPage(302);
      answer.content_type = "text/html";
      return answer;
  }
  return answer;
}

ApiAnswer Simulator::State::Respond(const ApiRequest& request) {
  // Comes before the path is looked at, so a wrong token gets 401 for unknown paths as well.
  if (!expected_authorization.empty() && request.authorization != expected_authorization) {
    return ErrorAnswer(401, kAuthorizationFailed);
  }
  ApiPath path{request, SplitPath(request.path), {}};
  path.names.reserve(path.size());
  for (const std::string_view segment : path.raw) {
    // The path is split first and decoded afterwards, so an escaped slash stays inside its name:
    // "a%2Fb" is one segment with the name "a/b". One malformed escape refuses the whole request.
    auto decoded = http_server::UnescapePath(segment);
    if (!decoded) return ErrorAnswer(400, "Invalid path: [" + std::string(request.path) + "]");
    path.names.push_back(std::move(*decoded));
  }
  if (path.size() < 2 || path.names[0] != "v1") return path.NotFound();
  if (path.raw[1] == "vhosts") return RespondToVhosts(path);
  // The length test matters to RespondToStats, which reads segment 4 without a check of its own.
  if (path.raw[1] == "stats" && path.size() >= 5 && path.raw[2] == "current" &&
      path.raw[3] == "vhosts") {
    return RespondToStats(path);
  }
  return path.NotFound();
}

// /v1/vhosts[/{vhost}/apps[/{app}[:pushes|:startPush|:stopPush][/streams]]]
ApiAnswer Simulator::State::RespondToVhosts(const ApiPath& path) {
  // Respond has made sure of at least two segments; the returns below make sure of each further
  // one before it is read. An unknown virtual host is reported before the rest of the path is
  // judged.
  const std::size_t n = path.size();
  if (n == 2) return path.Get([&] { return ApiAnswer{200, root.children_answer}; });
  const Object* vhost = Child(root, path.names[2]);
  if (vhost == nullptr) return VhostMissing(path.names[2]);
  if (n < 4 || path.raw[3] != "apps") return path.NotFound();
  if (n == 4) return path.Get([&] { return ApiAnswer{200, vhost->children_answer}; });
  // The push calls ride on the application's segment: "app:pushes". The
  // client escapes a ":" inside a name, so the last raw one is the mark.
  std::string_view app_raw = path.raw[4];
  std::string_view action;
  // "a%3Ab:pushes" splits at its last raw colon into the application "a:b" and the action
  // "pushes". Splitting the decoded name would not tell the two colons apart.
  if (const std::size_t colon = app_raw.rfind(':'); colon != std::string_view::npos) {
    action = app_raw.substr(colon + 1);
    app_raw = app_raw.substr(0, colon);
  }
  // Can be dereferenced because Respond has already decoded the whole segment, and a cut at a raw
  // colon cannot fall inside an escape.
  const std::string app_name = *http_server::UnescapePath(app_raw);
  const Object* app = Child(*vhost, app_name);
  if (app == nullptr) return AppMissing(*vhost, app_name);
  const std::string_view body = path.request.body;
  if (n == 5 && action == "pushes") return path.Get([&] { return PushesAnswer(*app); });
  if (n == 5 && action == "startPush") {
    return path.Post([&] { return StartPush(*vhost, *app, body); });
  }
  if (n == 5 && action == "stopPush") return path.Post([&] { return StopPush(*app, body); });
  // The action must be empty, so "app:pushes/streams" ends in the 404 below, as do unknown
  // actions.
  if (n == 6 && action.empty() && path.raw[5] == "streams") {
    return path.Get([&] { return ApiAnswer{200, app->children_answer}; });
  }
  return path.NotFound();
}

// /v1/stats/current/vhosts/{vhost}[/apps/{app}[/streams/{stream}]]
ApiAnswer Simulator::State::RespondToStats(const ApiPath& path) {
  const std::size_t n = path.size();
  const Object* vhost = Child(root, path.names[4]);
  if (vhost == nullptr) return VhostMissing(path.names[4]);
  const Object* object = vhost;
  // Goes down one level at a time and answers for the deepest object named: 5 segments mean the
  // virtual host, 7 the application and 9 the stream. Lengths in between get the 404 for an
  // unknown API. The method is checked last, so a missing object gives 404 whatever the method.
  if (n >= 7 && path.raw[5] == "apps") {
    const Object* app = Child(*vhost, path.names[6]);
    if (app == nullptr) return AppMissing(*vhost, path.names[6]);
    object = app;
    if (n == 9 && path.raw[7] == "streams") {
      object = Child(*app, path.names[8]);
      if (object == nullptr) {
        return ErrorAnswer(404,
                           "Could not find the stream: [" + app->label + "/" + path.names[8] + "]");
      }
    } else if (n != 7) {
      return path.NotFound();
    }
  } else if (n != 5) {
    return path.NotFound();
  }
  return path.Get([&] { return ApiAnswer{200, StatsAnswer(*object)}; });
}

// Derives the figures afresh from the written ones and the time since the start, and stores
// nothing, so it needs no lock. `elapsed_ms` must not be negative, since it is turned unsigned.
Figures Simulator::State::Compute(const Object& object, std::int64_t elapsed_ms) const {
  Figures figures;
  const StatsEntry& written = object.stats;
  // An object without statistics of its own is the sum of its children, computed for the same
  // moment. One without children as well reports zeros.
  if (!written.given) {
    for (const Object& child : object.children) figures.Add(Compute(child, elapsed_ms));
    return figures;
  }
  figures.rate_in = written.bytes_in_per_second;
  figures.rate_out = written.bytes_out_per_second;
  figures.total_connections = written.total_connections;
  figures.max_total_connections = written.max_total_connections;
  figures.bytes_in = written.total_bytes_in;
  figures.bytes_out = written.total_bytes_out;
  if (!frozen) {
    const auto elapsed = static_cast<std::uint64_t>(elapsed_ms);
    // Multiplied before it is divided, so parts of a second count: 1500 bytes per second over 250
    // ms add 375 bytes, where dividing first would add none.
    figures.bytes_in += written.bytes_in_per_second * elapsed / 1000;
    figures.bytes_out += written.bytes_out_per_second * elapsed / 1000;
    if (written.connections_range) {
      const auto [low, high] = *written.connections_range;
      // After 12000 ms the period is 12000 / 5000 = 2, and requests within the same five seconds
      // see the same count.
      const std::uint64_t period = static_cast<std::uint64_t>(elapsed_ms / kConnectionPeriodMs);
      // The range includes both ends: [3, 7] has a span of 5, the remainder lies within 0..4 and
      // the result within 3..7. The object's key makes siblings wander differently.
      const std::uint64_t span = static_cast<std::uint64_t>(high - low) + 1;
      figures.total_connections = low + static_cast<std::int64_t>(Mix(object.key ^ period) % span);
      // Raised to the top of the range from the start, so a later draw cannot exceed a maximum
      // already reported.
      figures.max_total_connections = std::max({figures.max_total_connections, high});
    }
    figures.max_total_connections =
        std::max(figures.max_total_connections, figures.total_connections);
  }
  if (written.connections && !frozen && written.connections_range) {
    // The written counts are the shares of a total that wanders: scaled to it, the largest
    // remainders rounding up, so that they still add up to the total.
    const std::array<std::int64_t, kProtocols.size()>& shares = *written.connections;
    std::int64_t sum = 0;
    for (const std::int64_t share : shares) sum += share;
    const std::int64_t all = figures.total_connections;
    std::array<std::int64_t, kProtocols.size()> remainders{};
    std::int64_t given = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      // Rounds down and keeps what was lost. Shares of 1 and 2 with a total of 10 give 3 and 6,
      // remainders 1 and 2, and one connection left over.
      figures.connections[i] = sum == 0 ? 0 : shares[i] * all / sum;
      remainders[i] = sum == 0 ? 0 : shares[i] * all % sum;
      given += figures.connections[i];
    }
    // Hands out what is left, one to each of the largest remainders; in the example the share of 2
    // goes from 6 to 7. Setting a used remainder to -1 keeps it from being chosen again. Fewer are
    // left than there are nonzero remainders, so no protocol gets two.
    for (std::int64_t left = sum == 0 ? 0 : all - given; left > 0; --left) {
      const auto most = std::max_element(remainders.begin(), remainders.end());
      ++figures.connections[static_cast<std::size_t>(most - remainders.begin())];
      *most = -1;
    }
    if (sum == 0) figures.connections[2] = all;  // no shares: all on llhls
  } else if (written.connections) {
    // Frozen, or without a range, the written counts go out as they are and are not compared with
    // the total.
    figures.connections = *written.connections;
  } else {
    // Viewers spread over the protocols that carry most of them.
    const std::int64_t all = figures.total_connections;
    // The last share is what the two divisions leave, so the three add up to the total: 7 gives 3,
    // 1 and 3.
    figures.connections[2] = all / 2;                  // llhls
    figures.connections[7] = all / 4;                  // webrtc
    figures.connections[1] = all - all / 2 - all / 4;  // hlsv3
  }
  return figures;
}

// Reads the clock once, so that the figures and the times in one answer belong to the same moment.
std::string Simulator::State::StatsAnswer(const Object& object) {
  const auto now = clock();
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  const Figures f = Compute(object, elapsed_ms);
  const StatsEntry& written = object.stats;
  const std::string now_text = frozen ? frozen_time : FormatTime(now);
  // A written time comes first, then the frozen time, then the start of the simulator. The result
  // is a view of a string that outlives this call.
  const std::string_view created = !written.created_time.empty()
                                       ? std::string_view(written.created_time)
                                       : (frozen ? std::string_view(frozen_time) : start_text);
  const auto time_or = [](const std::string& written, std::string_view otherwise) {
    return written.empty() ? otherwise : std::string_view(written);
  };
  // Throughputs in bits per second; the last one wobbles around the average.
  const std::uint64_t avg_in = f.rate_in * 8;
  const std::uint64_t avg_out = f.rate_out * 8;
  // A percentage from 90 to 110 that changes once a second, or exactly 100 when frozen. It is
  // drawn from the object's key, so repeated requests within a second agree.
  const std::uint64_t wobble =
      frozen ? 100 : 90 + Mix(object.key ^ static_cast<std::uint64_t>(elapsed_ms / 1000)) % 21;

  std::string body;
  body.reserve(720);
  body += R"({"message":"OK","response":{)";
  AppendMember(body, "avgThroughputIn", avg_in);
  AppendMember(body, "avgThroughputOut", avg_out);
  AppendKey(body, "connections");
  body += '{';
  for (std::size_t i = 0; i < kProtocols.size(); ++i)
    AppendMember(body, kProtocols[i], f.connections[i]);
  Close(body, '}');
  body += ',';
  AppendTextMember(body, "createdTime", created);
  // Without incoming traffic the last receipt is the creation time; with it, the present. Frozen,
  // it is the frozen time in both cases, unless a time is written.
  AppendTextMember(body, "lastRecvTime",
                   time_or(written.last_recv_time,
                           f.rate_in > 0 || frozen ? std::string_view(now_text) : created));
  AppendTextMember(body, "lastSentTime",
                   time_or(written.last_sent_time,
                           f.rate_out > 0 || frozen ? std::string_view(now_text) : created));
  AppendMember(body, "lastThroughputIn", avg_in * wobble / 100);
  AppendMember(body, "lastThroughputOut", avg_out * wobble / 100);
  AppendTextMember(body, "lastUpdatedTime", time_or(written.last_updated_time, now_text));
  // A quarter above the average, so it stays above the last throughput, which reaches 110 percent
  // at most: an average of 1000 gives 900 to 1100 for the last and 1250 here.
  AppendMember(body, "maxThroughputIn", avg_in * 5 / 4);
  AppendMember(body, "maxThroughputOut", avg_out * 5 / 4);
  AppendTextMember(body, "maxTotalConnectionTime",
                   time_or(written.max_total_connection_time, created));
  AppendMember(body, "maxTotalConnections", f.max_total_connections);
  AppendMember(body, "totalBytesIn", f.bytes_in);
  AppendMember(body, "totalBytesOut", f.bytes_out);
  AppendMember(body, "totalConnections", f.total_connections);
  Close(body, '}');
  body += R"(,"statusCode":200})";
  return body;
}

// Takes no lock itself. The caller must hold `mu`, because `push` lives in a list that StartPush
// may grow and StopPush may shorten.
std::string Simulator::State::PushJson(const Push& push,
                                       std::chrono::system_clock::time_point now) const {
  const PushEntry& written = push.written;
  std::uint64_t sent_bytes = written.sent_bytes;
  std::uint64_t sent_time = written.sent_time;
  // Only a push in the state "pushing" moves; in any other state the written figures stand. The
  // time sent is counted in milliseconds.
  if (!frozen && written.state == "pushing") {
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - push.since).count());
    sent_bytes += written.bytes_per_second * elapsed / 1000;
    sent_time += elapsed;
  }
  const std::string_view fallback = frozen ? std::string_view(frozen_time) : start_text;
  const auto time_or = [](const std::string& written, std::string_view otherwise) {
    return written.empty() ? otherwise : std::string_view(written);
  };
  std::string json;
  json.reserve(512);
  json += '{';
  AppendTextMember(json, "app", push.app->name);
  AppendTextMember(json, "createdTime", time_or(written.created_time, fallback));
  AppendTextMember(json, "finishTime", time_or(written.finish_time, kNeverTime));
  AppendTextMember(json, "id", written.id);
  AppendKey(json, "isConfig");
  json += written.is_config ? "true," : "false,";
  AppendTextMember(json, "protocol", written.protocol);
  AppendMember(json, "sentBytes", sent_bytes);
  AppendMember(json, "sentTime", sent_time);
  AppendMember(json, "sequence", written.sequence);
  AppendTextMember(json, "startTime", time_or(written.start_time, fallback));
  AppendTextMember(json, "state", written.state);
  AppendKey(json, "stream");
  json += '{';
  AppendTextMember(json, "name", written.stream);
  AppendKey(json, "trackIds");
  json += '[';
  for (const std::int64_t track : written.tracks) {
    AppendNumber(json, track);
    json += ',';
  }
  Close(json, ']');
  json += R"(,"variantNames":[]},)";
  AppendTextMember(json, "streamKey", written.stream_key);
  // The totals cover earlier sessions too, so they start at least as high
  // as the current session's figures and grow with them.
  AppendMember(
      json, "totalsentBytes",
      std::max(written.total_sent_bytes, written.sent_bytes) + (sent_bytes - written.sent_bytes));
  // With 500 ms written as the total and 800 as sent, a push now at 900 reports max(500, 800) +
  // 100 = 900. With a total of 2000 it reports 2100.
  AppendMember(
      json, "totalsentTime",
      std::max(written.total_sent_time, written.sent_time) + (sent_time - written.sent_time));
  AppendTextMember(json, "url", written.url);
  AppendTextMember(json, "vhost", push.vhost->name);
  Close(json, '}');
  return json;
}

ApiAnswer Simulator::State::PushesAnswer(const Object& app) {
  const auto now = clock();
  std::string list = "[";
  {
    // Held while the texts are made, as PushJson requires. The pushes come in the order they were
    // added, those of the scenario first.
    std::lock_guard lock(mu);
    for (const Push& push : pushes[app.push_slot]) {
      list += PushJson(push, now);
      list += ',';
    }
  }
  Close(list, ']');
  return {200, OkAnswer(list)};
}

// Parses and checks the request before taking the lock, which then covers just the test for a
// duplicate, the number and the append.
ApiAnswer Simulator::State::StartPush(const Object& vhost, const Object& app,
                                      std::string_view body) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // odd stream names travel as they are
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec, {}, options);
  if (ec || !value.is_object()) return ErrorAnswer(400, "Could not parse json context");
  const boost::json::object& request = value.get_object();
  // A field that is missing or is not a string becomes empty, so the checks below refuse "id": 7
  // in the same way as no id at all.
  const auto text = [&](const boost::json::object& object, const char* key) -> std::string {
    const boost::json::value* field = object.if_contains(key);
    return field != nullptr && field->is_string() ? std::string(field->get_string())
                                                  : std::string();
  };
  const boost::json::value* stream = request.if_contains("stream");
  if (stream == nullptr || !stream->is_object()) {
    return ErrorAnswer(400, "Invalid push request: stream is required");
  }
  PushEntry written;
  written.id = text(request, "id");
  written.stream = text(stream->get_object(), "name");
  written.protocol = text(request, "protocol");
  written.url = text(request, "url");
  written.stream_key = text(request, "streamKey");
  if (written.id.empty()) return ErrorAnswer(400, "Invalid push request: id is required");
  if (written.stream.empty())
    return ErrorAnswer(400, "Invalid push request: stream.name is required");
  if (written.url.empty()) return ErrorAnswer(400, "Invalid push request: url is required");
  if (written.protocol.empty()) written.protocol = "rtmp";
  if (const boost::json::value* tracks = stream->get_object().if_contains("tracks");
      tracks != nullptr && tracks->is_array()) {
    for (const boost::json::value& track : tracks->get_array()) {
      // Elements that are not integers are passed over without an error.
      if (track.is_int64()) written.tracks.push_back(track.get_int64());
    }
  }
  // Needs no lock, since streams do not come and go after the constructor.
  if (Child(app, written.stream) == nullptr) {
    return ErrorAnswer(404,
                       "Could not find the stream: [" + app.label + "/" + written.stream + "]");
  }
  const auto now = clock();
  written.state = "pushing";
  written.created_time = frozen ? frozen_time : FormatTime(now);
  written.start_time = written.created_time;
  // In bytes per second, so 2 megabits per second.
  written.bytes_per_second = frozen ? 0 : 250'000;
  // The search and the append share one lock, so two requests with the same id cannot both get in.
  // It is still held while the answer is made from list.back(). Ids have to be unique within the
  // application only.
  std::lock_guard lock(mu);
  std::vector<Push>& list = pushes[app.push_slot];
  for (const Push& push : list) {
    if (push.written.id == written.id) {
      return ErrorAnswer(409, "Duplicate ID already exists: [" + written.id + "]");
    }
  }
  // Taken after the duplicate check, so a refused request uses up no number.
  written.sequence = next_sequence++;
  // `now` becomes the moment the figures count from, so the answer below shows nothing sent yet.
  list.push_back({std::move(written), &vhost, &app, now});
  return {200, OkAnswer(PushJson(list.back(), now))};
}

ApiAnswer Simulator::State::StopPush(const Object& app, std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  // Stays null when the parse failed or the value is no object, so one test below covers those
  // cases and a missing id.
  const boost::json::value* id =
      !ec && value.is_object() ? value.get_object().if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) return ErrorAnswer(400, "Could not parse json context");
  const std::string wanted(id->get_string());
  std::lock_guard lock(mu);
  std::vector<Push>& list = pushes[app.push_slot];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->written.id == wanted) {
      // Invalidates the iterator, so the function returns at once. The sequence number is not
      // given out again.
      list.erase(it);
      return {200, R"({"message":"OK","statusCode":200})"};
    }
  }
  return ErrorAnswer(404, "Could not find the push: [" + wanted + "]");
}

namespace {

// Counts an answer in flight for as long as it lives, however it ends.
class InFlight {
 public:
  InFlight(std::atomic<std::uint64_t>& in_flight, std::atomic<std::uint64_t>& max_in_flight)
      : in_flight_(in_flight) {
    // fetch_add returns the value before the addition, so the 1 added here counts this request as
    // well.
    const std::uint64_t now = in_flight_.fetch_add(1) + 1;
    std::uint64_t most = max_in_flight.load();
    // A failed exchange loads the current maximum into `most`. The loop ends when this value is
    // stored or another thread has stored one at least as high.
    while (now > most && !max_in_flight.compare_exchange_weak(most, now)) {
    }
  }
  // Also runs when Serve leaves by throwing AbortConnection, so broken-off connections do not stay
  // counted.
  ~InFlight() { in_flight_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::uint64_t>& in_flight_;
};

// The leading segment of "/NAME/v1/...", taken off `path`; empty, and `path` as it was, for
// a path without one.
std::string_view TakePrefix(std::string_view& path) {
  // "/edge-7/v1/vhosts" returns "edge-7" and leaves "/v1/vhosts". Both are views into the caller's
  // text, and the name is still escaped as it was sent.
  const std::size_t end = path.find('/', 1);
  if (path.empty() || path[0] != '/' || end == std::string_view::npos || end == 1) return {};
  const std::string_view rest = path.substr(end);
  // A first segment "v1" is the API itself and not a name. What follows a name must be "/v1" alone
  // or go on with a slash, so "/edge-7/v1x" is left as it is.
  if (path.substr(1, end - 1) == "v1" || !(rest == "/v1" || rest.starts_with("/v1/"))) return {};
  const std::string_view prefix = path.substr(1, end - 1);
  path = rest;
  return prefix;
}

std::string CountersJson(const Counters& counters) {
  std::string json = "{";
  AppendMember(json, "inFlight", counters.in_flight);
  AppendMember(json, "maxInFlight", counters.max_in_flight);
  AppendMember(json, "requests", counters.requests);
  Close(json, '}');
  return json;
}

// Writes `fill` repeated up to `bytes` bytes, or without end when `endless`,
// in pieces of whole repetitions, so that the cut falls where it would in one
// long run. False once the client has gone.
bool WriteFill(http_server::ResponseWriter& writer, std::string_view fill, std::uint64_t bytes,
               bool endless) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  // `fill` must not be empty, or the piece would never reach its size; Serve checks that. A fill
  // of 10 bytes makes a piece of 65540, so the next piece starts the pattern afresh without a
  // seam.
  std::string piece;
  piece.reserve(kPieceBytes + fill.size());
  while (piece.size() < kPieceBytes) piece += fill;
  // For an endless fill the way out is a failed write.
  while (endless || bytes >= piece.size()) {
    if (!writer.Write(piece)) return false;
    if (!endless) bytes -= piece.size();
  }
  // Fewer bytes than a piece are left, and they are the beginning of the pattern, so a part of the
  // piece will do.
  return bytes == 0 || writer.Write(std::string_view(piece).substr(0, bytes));
}

}  // namespace

// Three separate loads, not one snapshot: requests running meanwhile may show in one figure and
// not yet in another.
Counters Simulator::counters() const {
  return {state_->requests.load(), state_->in_flight.load(), state_->max_in_flight.load()};
}

Counters Simulator::ResetCounters() {
  State& s = *state_;
  Counters before;
  before.requests = s.requests.exchange(0);
  before.in_flight = s.in_flight.load();
  // Restarts at the number now in flight and not at 0, because those requests are still running
  // and belong to the new maximum as well.
  before.max_in_flight = s.max_in_flight.exchange(before.in_flight);
  const std::lock_guard lock(s.prefixes_mu);
  s.by_prefix.clear();
  return before;
}

void Simulator::State::CountPrefix(std::string_view prefix) {
  static constexpr std::string_view kOthers = "(others)";
  const std::lock_guard lock(prefixes_mu);
  // Known names are looked up before the limit is tested, so they go on being counted when the
  // table is full; only new names fall to "(others)". An empty prefix, for a path without one, is
  // counted like a name.
  if (auto it = by_prefix.find(prefix); it != by_prefix.end()) {
    ++it->second;
  } else if (by_prefix.size() < kMaxPrefixes) {
    by_prefix.emplace(prefix, 1);
  } else {
    ++by_prefix[std::string(kOthers)];
  }
}

// The names come from request paths, so they go through the escaping append, in the sorted order
// of the map.
std::string Simulator::PrefixesJson() const {
  const State& s = *state_;
  const std::lock_guard lock(s.prefixes_mu);
  std::string json = "{";
  for (const auto& [prefix, requests] : s.by_prefix) {
    AppendString(json, prefix);
    json += ':';
    AppendNumber(json, requests);
    json += ',';
  }
  Close(json, '}');
  return json;
}

void Simulator::Serve(const http_server::Request& request, http_server::ResponseWriter& writer) {
  // Control requests are answered before anything is counted, delayed or matched against faults,
  // so reading the counters does not change them.
  if (request.path.starts_with(kControlPrefix)) {
    ApiAnswer answer;
    if (request.path == "/_sim/counters") {
      answer = request.method == "GET" ? ApiAnswer{200, CountersJson(counters())}
                                       : ErrorAnswer(405, "Method not allowed");
    } else if (request.path == "/_sim/counters/reset") {
      answer = request.method == "POST" ? ApiAnswer{200, CountersJson(ResetCounters())}
                                        : ErrorAnswer(405, "Method not allowed");
    } else if (request.path == "/_sim/prefixes") {
      answer = request.method == "GET" ? ApiAnswer{200, PrefixesJson()}
                                       : ErrorAnswer(405, "Method not allowed");
    } else {
      answer =
          ErrorAnswer(404, "Could not find the API: [" + request.method + " " + request.path + "]");
    }
    writer.SetHeader("Content-Type", answer.content_type);
    writer.WriteHeader(answer.status);
    writer.Write(answer.body);
    return;
  }
  State& s = *state_;
  s.requests.fetch_add(1);
  std::string_view path = request.path;
  // Shortens `path` in place, so that faults and routes see the path from "/v1" on, whatever name
  // stood before it.
  const std::string_view prefix = s.any_prefix ? TakePrefix(path) : std::string_view();
  if (s.any_prefix) s.CountPrefix(prefix);
  // Created before the waits and kept until the function is left, so requests that are sleeping or
  // still sending count as in flight.
  const InFlight counted(s.in_flight, s.max_in_flight);
  // A round trip to a distant server; no lock is held while waiting.
  if (s.latency.count() > 0) std::this_thread::sleep_for(s.latency);
  ApiAnswer answer =
      Answer({request.method, path, request.FindHeader("authorization"), request.body});
  // Comes on top of the latency, after the answer has been made: a delayed push request has
  // already taken effect when the client is still waiting.
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  if (answer.drop) throw http_server::AbortConnection{};
  if (answer.interim) {
    // Goes on until a write fails, and then the connection is given up, as there is no final
    // answer to send.
    while (writer.WriteInterim(100)) {
    }
    throw http_server::AbortConnection{};
  }
  writer.SetHeader("Content-Type", answer.content_type);
  if (answer.cut) {
    // The length promises the whole body; the server closes the
    // connection when the handler leaves it short.
    writer.SetHeader("Content-Length", std::to_string(answer.body.size()));
    writer.WriteHeader(answer.status);
    writer.Write(std::string_view(answer.body).substr(0, answer.body.size() / 2));
    return;
  }
  if (!answer.location.empty()) writer.SetHeader("Location", answer.location);
  // A finite fill has a known length: three entries of "\"\"" give 30 bytes of body, 6 of fill and
  // 19 of tail, 55 in all. An endless one has none to declare.
  if (!answer.fill.empty() && !answer.endless) {
    // Sent as it is made, with the length a media server would declare.
    writer.SetHeader("Content-Length",
                     std::to_string(answer.body.size() + answer.fill_bytes + answer.tail.size()));
  }
  writer.WriteHeader(answer.status);
  if (!writer.Write(answer.body)) return;
  // An endless fill comes back only with false, so the tail is reached by finite answers alone.
  if (!answer.fill.empty() && !WriteFill(writer, answer.fill, answer.fill_bytes, answer.endless)) {
    return;
  }
  writer.Write(answer.tail);
}

// Writes local time with milliseconds and the offset from UTC, in the form of kNeverTime.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the milliseconds stay within 0..999: -1 ms gives
  // second -1 and 999 ms.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed on its own, so the hours and minutes come from the absolute value: an
  // offset of -12600 seconds is 210 minutes, written "-03:30".
  const long offset_minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, millis, offset < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60);
  return text;
}

}  // namespace mirt::mediasim
