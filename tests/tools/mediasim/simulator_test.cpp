/*
 * Runs the simulator in process, without a socket. Requests go either straight to Answer, which
 * returns status, body and fault flags as a value, or through Serve, which writes to a recording
 * writer and so also shows headers, streamed bodies, latency and counters. Most tests start from
 * the shared test.yaml scenario and compare exact bodies, so a change to its figures changes the
 * expectations here; the tests of moving statistics write a small scenario of their own and drive
 * a clock by hand. A simulator keeps pushes, remaining fault counts and tallies between requests,
 * so the order of calls within a test matters.
 */
#include "tools/mediasim/simulator.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <thread>
#include <vector>

#include "support/recording_writer.h"
#include "support/wait.h"

namespace mirt::mediasim {
namespace {

using std::chrono::system_clock;
using test_support::Eventually;
using test_support::RecordingWriter;

// Loads the shared scenario. The check is an EXPECT because a fatal ASSERT cannot be used in a
// function that returns a value; after a failed load the caller goes on with an empty Scenario and
// fails on its own expectations instead of dereferencing an error.
Scenario TestScenario() {
  auto scenario = LoadScenario(std::string(MEDIASIM_SCENARIOS) + "/test.yaml");
  EXPECT_TRUE(scenario.ok()) << scenario.error().text();
  return scenario.ok() ? std::move(*scenario) : Scenario{};
}

// A name as the exporter's client puts it into a path segment.
std::string Segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    // Bytes above 0x7F may be negative as char, which std::isalnum does not accept and which would
    // give a negative index into kHex below.
    const auto byte = static_cast<unsigned char>(c);
    // Only the characters that a URL never needs to escape stay as they are. A slash is escaped,
    // so a name that holds one remains a single segment: "odd name/with?%" becomes
    // "odd%20name%2Fwith%3F%25".
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The high four bits come first: byte 0xE9 gives index 14 and then 9, so "%E9".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The four fields are method, path, authorization and body. The empty authorization is enough as
// long as the scenario sets no token.
ApiAnswer Get(Simulator& simulator, const std::string& path) {
  return simulator.Answer({"GET", path, "", ""});
}

ApiAnswer Post(Simulator& simulator, const std::string& path, std::string_view body) {
  return simulator.Answer({"POST", path, "", body});
}

// Every object's keys in byte order, at every depth.
bool KeysSorted(const boost::json::value& value) {
  // Lists are walked too, since the objects to check may sit inside them, as the pushes do.
  if (value.is_array()) {
    for (const auto& element : value.get_array()) {
      if (!KeysSorted(element)) return false;
    }
  }
  if (!value.is_object()) return true;
  std::string_view previous;
  // A boost::json::object iterates in the order of insertion, so the parsed value still shows the
  // key order of the text. With a container that sorts its keys this check could not fail.
  for (const auto& member : value.get_object()) {
    // The order is strict and starts from an empty name, so an object with an empty key is refused
    // even when that key comes first.
    if (member.key() <= previous) return false;
    previous = member.key();
    if (!KeysSorted(member.value())) return false;
  }
  return true;
}

boost::json::value Parse(const std::string& body) {
  boost::json::parse_options options;
  // Stream names may hold raw bytes that are not UTF-8, such as "caf\xe9\xff". Without this option
  // the parser would throw on a listing that contains them.
  options.allow_invalid_utf8 = true;
  return boost::json::parse(body, {}, options);
}

// Bodies given in the table are compared byte for byte, so key order, spacing and the raw bytes of
// names count as well. Whatever the table gives, the loop then checks the common envelope of each
// answer.
TEST(SimulatorTest, AnswersEveryPathOfTheApiInTheMediaServersShape) {
  Simulator simulator(TestScenario());
  const std::string odd = Segment("odd name/with?%");
  // In the long statistics row the protocols add up to the total (3 + 3 + 1 = 7), and
  // totalBytesOut is 2^64 - 1, which has to be printed as an unsigned number to come out right.
  const struct {
    const char* method;
    std::string path;
    int status;
    std::string body;  // exact, or empty to check the shape only
  } cases[] = {
      {"GET", "/v1/vhosts", 200,
       R"({"message":"OK","response":["default","second"],"statusCode":200})"},
      {"GET", "/v1/vhosts/default/apps", 200,
       R"({"message":"OK","response":["app","quiet"],"statusCode":200})"},
      {"GET", "/v1/vhosts/second/apps", 200, R"({"message":"OK","response":[],"statusCode":200})"},
      {"GET", "/v1/vhosts/default/apps/app/streams", 200,
       "{\"message\":\"OK\",\"response\":[\"stream\",\"odd name/with?%\",\"caf\xe9\xff\"],"
       "\"statusCode\":200}"},
      {"GET", "/v1/vhosts/default/apps/quiet:pushes", 200,
       R"({"message":"OK","response":[],"statusCode":200})"},
      {"GET", "/v1/vhosts/default/apps/app:pushes", 200,
       R"({"message":"OK","response":[{"app":"app","createdTime":"2026-12-20T07:19:48.123+00:00",)"
       R"("finishTime":"1970-01-01T00:00:00.000+00:00","id":"push-1","isConfig":false,)"
       R"("protocol":"rtmp","sentBytes":5000,"sentTime":1000,"sequence":1,)"
       R"("startTime":"2026-12-20T07:19:48.123+00:00","state":"pushing",)"
       R"("stream":{"name":"stream","trackIds":[0,1],"variantNames":[]},"streamKey":"key",)"
       R"("totalsentBytes":6000,"totalsentTime":1500,"url":"rtmp://127.0.0.1:1935/live",)"
       R"("vhost":"default"}],"statusCode":200})"},
      {"GET", "/v1/stats/current/vhosts/default", 200,
       R"({"message":"OK","response":{"avgThroughputIn":1000,"avgThroughputOut":2000,)"
       R"("connections":{"file":0,"hlsv3":3,"llhls":3,"ovt":0,"push":0,"srt":0,"thumbnail":0,)"
       R"("webrtc":1},"createdTime":"2026-12-20T06:00:00.000+00:00",)"
       R"("lastRecvTime":"2026-12-20T07:19:48.123+00:00",)"
       R"("lastSentTime":"2026-12-20T07:19:48.123+00:00","lastThroughputIn":1000,)"
       R"("lastThroughputOut":2000,"lastUpdatedTime":"2026-12-20T07:19:48.123+00:00",)"
       R"("maxThroughputIn":1250,"maxThroughputOut":2500,)"
       R"("maxTotalConnectionTime":"2026-12-20T06:00:00.000+00:00","maxTotalConnections":11,)"
       R"("totalBytesIn":1000,"totalBytesOut":18446744073709551615,"totalConnections":7},)"
       R"("statusCode":200})"},
      {"GET", "/v1/stats/current/vhosts/default/apps/app", 200, ""},
      {"GET", "/v1/stats/current/vhosts/default/apps/app/streams/stream", 200, ""},
      {"GET", "/v1/stats/current/vhosts/default/apps/app/streams/" + odd, 200, ""},
      {"GET", "/v1/stats/current/vhosts/default/apps/app/streams/" + Segment("caf\xe9\xff"), 200,
       ""},
      {"GET", "/v1/stats/current/vhosts/x", 404,
       R"js({"message":"[HTTP] Could not find the virtual host: [x] (404)","statusCode":404})js"},
      {"GET", "/v1/stats/current/vhosts/default/apps/x", 404,
       R"js({"message":"[HTTP] Could not find the application: [default/x] (404)","statusCode":404})js"},
      {"GET", "/v1/stats/current/vhosts/default/apps/app/streams/x", 404,
       R"js({"message":"[HTTP] Could not find the stream: [default/app/x] (404)","statusCode":404})js"},
      {"GET", "/v1/vhosts/x/apps", 404, ""},
      {"GET", "/v1/vhosts/default/apps/x:pushes", 404, ""},
      {"GET", "/v1/vhosts/default/apps/app:explode", 404, ""},
      {"GET", "/v1/vhosts/default/apps/app/streams/stream", 404, ""},
      {"GET", "/v2/vhosts", 404,
       R"js({"message":"[HTTP] Could not find the API: [GET /v2/vhosts] (404)","statusCode":404})js"},
      {"GET", "/v1/vhosts/%zz/apps", 400, ""},
      {"POST", "/v1/vhosts", 405, ""},
      {"GET", "/v1/vhosts/default/apps/app:startPush", 405, ""},
  };
  for (const auto& c : cases) {
    // One simulator serves the whole table. That works because the rows only read, or are refused
    // with 405, so no row changes what a later one sees.
    const ApiAnswer answer = simulator.Answer({c.method, c.path, "", ""});
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.path;
    }
    // Parse throws on malformed text, so rows without an expected body still prove that the answer
    // is JSON.
    const boost::json::value json = Parse(answer.body);
    EXPECT_TRUE(KeysSorted(json)) << answer.body;
    const boost::json::object& object = json.as_object();
    // The envelope repeats the HTTP status in the body. "response" is there, and the message is
    // exactly "OK", only when that status is 200.
    EXPECT_EQ(object.at("statusCode").as_int64(), c.status) << c.path;
    EXPECT_EQ(object.contains("response"), c.status == 200) << c.path;
    EXPECT_EQ(object.at("message") == "OK", c.status == 200) << c.path;
  }
}

TEST(SimulatorTest, ChecksTheBasicTokenWhenOneIsSet) {
  Scenario scenario = TestScenario();
  // The token has to be set before the scenario is moved into the simulator on the next line.
  scenario.token = "secret";
  Simulator simulator(std::move(scenario));
  // The refused rows each break one thing: no header at all, the token without base64, a scheme
  // without credentials, and the right credentials under another scheme. They share one answer, so
  // a client cannot tell which part was wrong.
  const struct {
    const char* authorization;
    int status;
  } cases[] = {
      {"Basic c2VjcmV0", 200},  // base64 of "secret"
      {"", 401},
      {"Basic secret", 401},
      {"Basic ", 401},
      {"Bearer c2VjcmV0", 401},
  };
  for (const auto& c : cases) {
    const ApiAnswer answer = simulator.Answer({"GET", "/v1/vhosts", c.authorization, ""});
    EXPECT_EQ(answer.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(answer.body,
                R"js({"message":"[HTTP] Authorization failed (401)","statusCode":401})js");
    }
  }
}

// The steps build on each other in one simulator: the scenario brings push-1, p2 is started beside
// it, the refused requests must leave the list alone, and stopping push-1 leaves p2 by itself.
TEST(SimulatorTest, StartsAndStopsPushes) {
  Simulator simulator(TestScenario());
  const std::string base = "/v1/vhosts/default/apps/app";
  const ApiAnswer started =
      Post(simulator, base + ":startPush",
           R"({"id":"p2","stream":{"name":"stream","tracks":[1]},)"
           R"("protocol":"srt","url":"srt://127.0.0.1:9000","streamKey":"k"})");
  // Fatal, because the lines below look into "response", which an error answer does not have.
  ASSERT_EQ(started.status, 200) << started.body;
  const boost::json::value created = Parse(started.body);
  EXPECT_TRUE(KeysSorted(created));
  const boost::json::object& push = created.at("response").as_object();  // one object, no list
  EXPECT_EQ(push.at("id"), "p2");
  EXPECT_EQ(push.at("protocol"), "srt");
  EXPECT_EQ(push.at("vhost"), "default");
  // The scenario's push-1 holds sequence 1, so the push started next gets 2.
  EXPECT_EQ(push.at("sequence").as_int64(), 2);
  // The request names its tracks under "tracks" and the answer lists them under "trackIds". One
  // track was asked for, so one id comes back, where push-1 shows two.
  EXPECT_EQ(push.at("stream").at("trackIds").as_array().size(), 1u);

  EXPECT_EQ(Parse(Get(simulator, base + ":pushes").body).at("response").as_array().size(), 2u);

  // In order: an id already in use, a stream that does not exist, no stream at all, an empty id,
  // valid JSON that is not an object, and text that is not JSON.
  const struct {
    std::string body;
    int status;
  } refusals[] = {
      {R"({"id":"p2","stream":{"name":"stream"},"url":"srt://x"})", 409},
      {R"({"id":"p3","stream":{"name":"nope"},"url":"srt://x"})", 404},
      {R"({"id":"p3","url":"srt://x"})", 400},
      {R"({"id":"","stream":{"name":"stream"},"url":"srt://x"})", 400},
      {"null", 400},
      {"{", 400},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(Post(simulator, base + ":startPush", refusal.body).status, refusal.status)
        << refusal.body;
  }

  // A successful stop answers with the bare envelope, without a "response" key.
  EXPECT_EQ(Post(simulator, base + ":stopPush", R"({"id":"push-1"})").body,
            R"({"message":"OK","statusCode":200})");
  // Stopping is not idempotent: the first call removed push-1, so the same request now finds
  // nothing.
  EXPECT_EQ(Post(simulator, base + ":stopPush", R"({"id":"push-1"})").status, 404);
  EXPECT_EQ(Post(simulator, base + ":stopPush", "null").status, 400);
  const boost::json::value left = Parse(Get(simulator, base + ":pushes").body);
  // Two pushes less the stopped one. The count also shows that none of the refused p3 requests
  // left an entry behind.
  ASSERT_EQ(left.at("response").as_array().size(), 1u);
  EXPECT_EQ(left.at("response").at(0).at("id"), "p2");
}

// Runs the same scenario twice, first moving and then frozen, and reads the figures before and
// after the clock advances by ten seconds.
TEST(SimulatorTest, MovesStatisticsWithTheClockUnlessFrozen) {
  auto scenario = ParseScenario(R"(
vhosts:
  - name: v
    apps:
      - name: a
        streams:
          - name: s1
            stats: {totalBytesIn: 1000, bytesInPerSecond: 100, connectionsRange: [2, 4]}
          - name: s2
            stats: {totalBytesIn: 50, bytesInPerSecond: 10, totalConnections: 1}
        pushes:
          - {id: p, stream: s1, state: pushing, sentBytes: 10, bytesPerSecond: 3}
)");
  ASSERT_TRUE(scenario.ok()) << scenario.error().text();
  system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // Reads one figure from the "response" object. A key that is missing throws and so fails the
  // test.
  const auto field = [](const ApiAnswer& answer, const char* key) {
    return Parse(answer.body).at("response").at(key).to_number<std::int64_t>();
  };
  for (const bool frozen : {false, true}) {
    scenario->frozen = frozen;
    // The clock captures `now` by reference, so adding to `now` moves the simulator's time without
    // any sleeping. The scenario is passed without a move because the second round needs it again.
    Simulator simulator(*scenario, [&now] { return now; });
    const std::string stream = "/v1/stats/current/vhosts/v/apps/a/streams/s1";
    // No time has passed since construction, so the figure is still the written one in both
    // rounds.
    EXPECT_EQ(field(Get(simulator, stream), "totalBytesIn"), 1000);
    now += std::chrono::seconds(10);
    const ApiAnswer later = Get(simulator, stream);
    // Ten seconds at 100 bytes each add 1000 to the written 1000. Stream s2 goes from 50 to 150 in
    // the same time, which is where the application's 2150 below comes from; frozen, it is 1000 +
    // 50.
    EXPECT_EQ(field(later, "totalBytesIn"), frozen ? 1000 : 2000);
    const std::int64_t connections = field(later, "totalConnections");
    // Stream s1 writes only a range and no totalConnections. Frozen statistics do not draw from
    // the range, so the count stays 0; moving ones have to stay within its bounds, both ends
    // included.
    if (frozen) {
      EXPECT_EQ(connections, 0);
    } else {
      EXPECT_GE(connections, 2);
      EXPECT_LE(connections, 4);
    }
    // The application without figures of its own sums its streams.
    EXPECT_EQ(field(Get(simulator, "/v1/stats/current/vhosts/v/apps/a"), "totalBytesIn"),
              frozen ? 1050 : 2150);
    // Pushes move by the same clock: 10 bytes plus 3 a second over ten seconds is 40.
    const ApiAnswer pushes = Get(simulator, "/v1/vhosts/v/apps/a:pushes");
    EXPECT_EQ(Parse(pushes.body).at("response").at(0).at("sentBytes").to_number<std::int64_t>(),
              frozen ? 10 : 40);
  }
}

// What the extended statistics read stays consistent while it moves: the protocols add up to
// the total, the throughputs follow the byte counters' rates, the times advance.
TEST(SimulatorTest, MovingExtendedFiguresAgree) {
  auto scenario = ParseScenario(R"(
vhosts:
  - name: v
    apps:
      - name: a
        streams:
          - name: s1
            stats: {bytesInPerSecond: 1000, bytesOutPerSecond: 3000, connectionsRange: [5, 50],
                    connections: {webrtc: 2, llhls: 1}}
          - name: s2
            stats: {bytesOutPerSecond: 500, connectionsRange: [0, 9]}
)");
  ASSERT_TRUE(scenario.ok()) << scenario.error().text();
  system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  Simulator simulator(*scenario, [&now] { return now; });
  std::string last_sent;
  for (int step = 0; step < 20; ++step) {
    SCOPED_TRACE(step);
    // The step is not a whole number of seconds, so the relations below are also checked at
    // fractional times; twenty steps cover 34 seconds.
    now += std::chrono::milliseconds(1700);
    // Stream s2 has to stay last: its send time is the one stored in last_sent, against which all
    // four paths of the next step are compared.
    for (const char* path : {"/v1/stats/current/vhosts/v", "/v1/stats/current/vhosts/v/apps/a",
                             "/v1/stats/current/vhosts/v/apps/a/streams/s1",
                             "/v1/stats/current/vhosts/v/apps/a/streams/s2"}) {
      // Held as a value and not as a reference, since the parsed document is a temporary that ends
      // with this statement.
      const boost::json::value response = Parse(Get(simulator, path).body).at("response");
      const auto number = [&response](const char* key) {
        return response.at(key).to_number<std::int64_t>();
      };
      std::int64_t sum = 0;
      for (const auto& [protocol, count] : response.at("connections").as_object()) {
        sum += count.to_number<std::int64_t>();
      }
      // Has to hold on each level, for a single stream as well as for the sums of the application
      // and the virtual host.
      EXPECT_EQ(sum, number("totalConnections")) << path;
      EXPECT_LE(number("lastThroughputOut"), number("maxThroughputOut")) << path;
      EXPECT_GE(number("maxThroughputOut"), number("avgThroughputOut")) << path;
      const std::string sent(response.at("lastSentTime").as_string());
      // The times are text of fixed width with the same offset, so comparing the strings compares
      // the times.
      EXPECT_GE(sent, last_sent) << path;
      if (std::string_view(path).ends_with("/s2")) {
        EXPECT_EQ(number("avgThroughputIn"), 0);
        // Throughput is given in bits per second and the scenario's rates in bytes, hence the
        // factor 8: 500 bytes become 4000.
        EXPECT_EQ(number("avgThroughputOut"), 500 * 8);
        // Nothing received: the last receive time stays at the creation time.
        EXPECT_EQ(response.at("lastRecvTime"), response.at("createdTime"));
        last_sent = sent;
      } else if (std::string_view(path).ends_with("/a")) {
        EXPECT_EQ(number("avgThroughputIn"), 1000 * 8) << path;
        // Both streams send, so their rates add up: 3000 + 500 bytes a second, or 28000 bits.
        EXPECT_EQ(number("avgThroughputOut"), 3500 * 8) << path;
      }
    }
  }
}

// Each row puts one rule into a fresh simulator and sends three requests: one that the rule does
// not match, one that takes the fault, and one after the rule is used up.
TEST(SimulatorTest, InjectsFaultsByPathAndCount) {
  const std::string stats = "/v1/stats/current/vhosts/default";
  Scenario base = TestScenario();
  // The answer without any fault, to compare with later. This relies on the shared scenario's
  // statistics not moving with the real clock; otherwise two simulators would give different
  // bodies.
  const std::string normal = Simulator(base).Answer({"GET", stats, "", ""}).body;
  const struct {
    const char* written;
    int status;
    bool json;  // the body parses as JSON
  } cases[] = {
      {"path=/v1/stats/current/vhosts/default,kind=status,status=503", 503, false},
      {"prefix=/v1/stats/,kind=empty", 200, false},
      {"prefix=/v1/stats/,kind=truncated", 200, false},
      {"prefix=/v1/stats/,kind=garbage", 200, false},
      {"prefix=/v1/stats/,kind=delay,delayMs=25", 200, true},
      {"prefix=/v1/stats/,kind=drop", 200, false},
      {"prefix=/v1/stats/,kind=cut", 200, true},
      {"prefix=/v1/stats/,kind=endless", 200, false},
      {"prefix=/v1/stats/,kind=trailing", 200, true},
      {"prefix=/v1/stats/,kind=redirect", 302, false},
      {"prefix=/v1/stats/,kind=redirect,location=http://127.0.0.1:9/v1/vhosts", 302, false},
      {"prefix=/v1/stats/,kind=interim", 200, false},
  };
  for (const auto& c : cases) {
    Scenario scenario = base;
    auto rule = ParseFaultRule(std::string(c.written) + ",count=1");
    ASSERT_TRUE(rule.ok()) << rule.error().text();
    // Kind and location are copied here because the rule is moved into the scenario just below.
    const FaultKind kind = rule->kind;
    // A redirect rule without a location is expected to point back at the path that was asked for.
    const std::string location = rule->location.empty() ? stats : rule->location;
    scenario.faults.push_back(std::move(*rule));
    Simulator simulator(std::move(scenario));
    // This request also shows that a path outside the rule does not use up its count; if it did,
    // the next request would get a normal answer.
    EXPECT_EQ(Get(simulator, "/v1/vhosts").body,
              R"({"message":"OK","response":["default","second"],"statusCode":200})")
        << "other paths untouched";
    const ApiAnswer faulty = Get(simulator, stats);
    EXPECT_EQ(faulty.status, c.status) << c.written;
    boost::system::error_code ec;
    // The overload with an error code does not throw, as a body that fails to parse is the
    // expected result in many rows.
    boost::json::parse(faulty.body, ec);
    EXPECT_EQ(!ec, c.json) << c.written << ": " << faulty.body;
    EXPECT_EQ(faulty.drop, kind == FaultKind::kDrop);
    EXPECT_EQ(faulty.cut, kind == FaultKind::kCut);
    EXPECT_EQ(faulty.delay.count(), kind == FaultKind::kDelay ? 25 : 0);
    // Endless and trailing share this flag and differ in the body: a trailing answer holds the
    // whole normal body, while an endless one does not parse even at its start.
    EXPECT_EQ(faulty.endless, kind == FaultKind::kEndless || kind == FaultKind::kTrailing);
    EXPECT_EQ(faulty.location, kind == FaultKind::kRedirect ? location : "");
    EXPECT_EQ(faulty.interim, kind == FaultKind::kInterim);
    if (kind == FaultKind::kTrailing) {
      EXPECT_EQ(faulty.body, normal);
    }
    if (kind == FaultKind::kStatus) {
      EXPECT_EQ(faulty.content_type, "text/html");
      EXPECT_NE(faulty.body.find("<title>503 Service Unavailable</title>"), std::string::npos);
    }
    if (kind == FaultKind::kTruncated) {
      // The body has to be a prefix of the normal one. Together with the row's json value of false
      // this excludes the complete body, which would parse.
      EXPECT_EQ(normal.substr(0, faulty.body.size()), faulty.body);
    }
    // count=1: the next request is answered normally.
    EXPECT_EQ(Get(simulator, stats).body, normal) << c.written;
  }
}

http_server::Request HttpGet(std::string path) {
  http_server::Request request;
  request.method = "GET";
  // The target is copied before the path is moved from; in the other order it could end up empty.
  request.target = path;
  request.path = std::move(path);
  return request;
}

// Goes through Serve and a writer, because these answers are judged by the bytes and headers that
// are sent.
TEST(SimulatorTest, StreamsHostileAnswers) {
  const std::string digits = "1234567890";
  std::string many_digits;
  while (many_digits.size() < 100'003) many_digits += digits;
  // The loop appends ten digits at a time and stops at 100010, so the surplus is cut off here. The
  // odd length makes the expected number end in "123", in the middle of the repeated pattern.
  many_digits.resize(100'003);
  std::string many_entries = "{}";
  // The string starts with one entry and the loop adds 199999 more, each with its comma, for
  // 200000 in all.
  for (int i = 1; i < 200'000; ++i) many_entries += ",{}";
  const struct {
    const char* written;
    int status;
    std::string body;  // exact; for blanks the first byte, then blanks only
  } cases[] = {
      {"kind=list,entries=3,entry={}", 200,
       R"({"message":"OK","response":[{},{},{}],"statusCode":200})"},
      {"kind=list,entries=2", 200, R"({"message":"OK","response":["",""],"statusCode":200})"},
      {"kind=list,entries=0", 200, R"({"message":"OK","response":[],"statusCode":200})"},
      {"kind=list,entries=200000,entry={}", 200,
       R"({"message":"OK","response":[)" + many_entries + R"(],"statusCode":200})"},
      {"kind=number,bytes=12", 200, R"({"message":"OK","statusCode":200,"response":123456789012})"},
      {"kind=number,bytes=100003", 200,
       R"({"message":"OK","statusCode":200,"response":)" + many_digits + "}"},
      {"kind=blanks", 200, "{"},
      // The token check's own answer.
      {"kind=refuse", 401,
       R"js({"message":"[HTTP] Authorization failed (401)","statusCode":401})js"},
      {"kind=refuse,status=403", 403,
       R"js({"message":"[HTTP] Forbidden (403)","statusCode":403})js"},
      {"kind=refuse,status=500", 500,
       R"js({"message":"[HTTP] Internal Server Error (500)","statusCode":500})js"},
  };
  for (const auto& c : cases) {
    Scenario scenario = TestScenario();
    auto rule = ParseFaultRule("path=/v1/vhosts," + std::string(c.written));
    ASSERT_TRUE(rule.ok()) << rule.error().text();
    const bool blanks = rule->kind == FaultKind::kBlanks;
    // Made as it is sent, with its length declared ahead.
    const bool streamed = rule->kind == FaultKind::kNumber || rule->entries > 0;
    scenario.faults.push_back(std::move(*rule));
    Simulator simulator(std::move(scenario));
    // The limit is what ends the blanks, which have no end of their own: the writer takes 300000
    // bytes and then no more. For the others it is 16 MiB, far above the longest list of about 600
    // KB.
    RecordingWriter writer(blanks ? 300'000 : 1 << 24);
    simulator.Serve(HttpGet("/v1/vhosts"), writer);
    EXPECT_EQ(writer.status, c.status) << c.written;
    EXPECT_EQ(writer.Header("Content-Type"), "application/json") << c.written;
    if (blanks) {
      // Endless: it goes on until the client stops reading.
      ASSERT_EQ(writer.body.size(), 300'000u);
      EXPECT_EQ(writer.body[0], '{');
      EXPECT_EQ(writer.body.find_first_not_of(" \t\r\n", 1), std::string::npos);
      EXPECT_EQ(writer.Header("Content-Length"), "");
      // The table holds only the first byte of this answer, so the exact comparison below would
      // fail.
      continue;
    }
    EXPECT_EQ(writer.body, c.body) << c.written;
    EXPECT_EQ(writer.Header("Content-Length"), streamed ? std::to_string(c.body.size()) : "")
        << c.written;
  }
}

// Eight clients share one simulator with a latency long enough to catch them all waiting. A
// latency served one request at a time would show both in the counters and in the total time.
TEST(SimulatorTest, ConcurrentRequestsAreCountedAndWaitTheLatencyTogether) {
  Scenario scenario = TestScenario();
  scenario.latency_ms = 400;
  Simulator simulator(std::move(scenario));
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&simulator] {
      RecordingWriter writer;
      simulator.Serve(HttpGet("/v1/vhosts"), writer);
      EXPECT_EQ(writer.status, 200);
    });
  }
  // All of them wait at once, and the counters are read meanwhile.
  RecordingWriter counters;
  // Without this wait the counters could be read before some threads have entered Serve. It has to
  // succeed while the first client is still within its 400 ms.
  Eventually([&] { return simulator.counters().in_flight >= kClients; }, std::chrono::seconds(5));
  simulator.Serve(HttpGet("/_sim/counters"), counters);
  EXPECT_EQ(counters.body, R"({"inFlight":8,"maxInFlight":8,"requests":8})");
  for (std::thread& client : clients) client.join();
  // One after the other, eight requests would take at least 3200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400 * kClients));

  // The simulator's own paths are not counted; a reset gives what was.
  http_server::Request reset = HttpGet("/_sim/counters/reset");
  reset.method = "POST";
  RecordingWriter before;
  simulator.Serve(reset, before);
  // The clients are joined, so nothing is in flight, while the maximum and the total still stand
  // in the answer.
  EXPECT_EQ(before.body, R"({"inFlight":0,"maxInFlight":8,"requests":8})");
  const Counters after = simulator.counters();
  EXPECT_EQ(after.requests + after.in_flight + after.max_in_flight, 0u);
  RecordingWriter wrong;
  simulator.Serve(HttpGet("/_sim/counters/reset"), wrong);
  EXPECT_EQ(wrong.status, 405);
  // The refused GET changed nothing either: it neither reset nor counted itself.
  EXPECT_EQ(simulator.counters().requests, 0u);
}

TEST(SimulatorTest, ServesUnderAnyPrefixAndCountsRequestsByIt) {
  Scenario scenario = TestScenario();
  scenario.any_prefix = true;
  Simulator simulator(std::move(scenario));
  Simulator plain(TestScenario());
  // Sends one GET through Serve and gives status and body, so that the prefix handling is tested
  // on the way real requests take.
  const auto serve = [](Simulator& to, std::string path) {
    RecordingWriter writer;
    to.Serve(HttpGet(std::move(path)), writer);
    return std::make_pair(writer.status, writer.body);
  };
  const auto prefixes = [&] { return serve(simulator, "/_sim/prefixes").second; };
  const std::string vhosts = serve(plain, "/v1/vhosts").second;
  // A prefix is one segment before "/v1/", other than "v1" itself.
  const std::pair<std::string, int> cases[] = {
      {"/e1/v1/vhosts", 200},   {"/e1/v1/vhosts/default/apps", 200},
      {"/v1/vhosts", 200},      {"/v1/v1/vhosts", 404},
      {"/e1/x/v1/vhosts", 404}, {"/e2/v1x/vhosts", 404},
  };
  for (const auto& [path, status] : cases) {
    EXPECT_EQ(serve(simulator, path).first, status) << path;
  }
  // The body under a prefix is the same as without one, compared with a simulator that has the
  // option off.
  EXPECT_EQ(serve(simulator, "/e1/v1/vhosts").second, vhosts);
  serve(simulator, "/_sim/counters");  // the simulator's own: not counted
  // Four of the requests above have no valid prefix, including the three that got 404, and are
  // counted under the empty name. The two e1 rows and the comparison just before give e1 its
  // three.
  EXPECT_EQ(prefixes(), R"({"":4,"e1":3})");
  // Without any_prefix a prefixed path is not the API.
  EXPECT_EQ(serve(plain, "/e1/v1/vhosts").first, 404);

  // A reset starts afresh.
  http_server::Request reset = HttpGet("/_sim/counters/reset");
  reset.method = "POST";
  RecordingWriter ignored;
  simulator.Serve(reset, ignored);
  EXPECT_EQ(prefixes(), "{}");

  // The tally is bounded; the requests of names beyond it are counted together.
  for (std::size_t i = 1; i <= Simulator::kMaxPrefixes + 1; ++i) {
    serve(simulator, "/e" + std::to_string(i) + "/v1/vhosts");
  }
  const std::string tally = prefixes();
  // One name more than the limit was sent, so exactly one request falls to "(others)", which sorts
  // first because '(' comes before the letters. rfind with position 0 only matches at the start,
  // and the message is cut short because the tally holds tens of thousands of names.
  EXPECT_EQ(tally.rfind("{\"(others)\":1,\"e1\":1,", 0), 0u) << tally.substr(0, 200);
  EXPECT_NE(tally.find("\"e65536\":1"), std::string::npos);
  EXPECT_EQ(tally.find("\"e65537\""), std::string::npos);
}

}  // namespace
}  // namespace mirt::mediasim
