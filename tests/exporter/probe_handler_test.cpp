#include "exporter/probe_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/recording_sink.h"
#include "support/recording_writer.h"
#include "support/wait.h"

namespace mirt::exporter {
namespace {

using test_support::Eventually;
using test_support::HttpReply;
using test_support::LoopbackServer;
using test_support::OpenDescriptors;
using test_support::RecordedRequest;
using test_support::RecordingWriter;
using test_support::Reply;
using ::testing::HasSubstr;

// What a probe answered.
struct Answer {
  int status = 0;
  std::string body;
};

// A media server with no virtual hosts behind every path prefix ("/t1", "/t2", ...), so that
// each prefix is a target of its own; a target under "/held" answers only once released.
class ProbeHandlerTest : public ::testing::Test {
 protected:
  ProbeHandlerTest()
      : server_([this](const RecordedRequest& request) {
          if (request.target.starts_with("/held")) {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
          }
          return Reply{HttpReply(200, R"({"statusCode":200,"message":"ok","response":[]})")};
        }) {
    config_.Probe.emplace();
    config_.Probe->Targets = *util::Pattern::Compile(
        "http://(prober:s3cret@)?127\\.0\\.0\\.1:" + std::to_string(server_.port()) + "/[a-z0-9]+");
    log::Options options = log::StartupOptions();
    options.outputs.clear();
    options.outputs.push_back(test_support::RecordTo(log_));
    logger_ = log::Logger(std::move(options));
  }

  ~ProbeHandlerTest() override { Release(); }

  static Answer Probe(const http_server::Handler& handler, const std::string& target) {
    http_server::Request request;
    request.method = "GET";
    request.target = "/probe?target=" + target;
    request.path = "/probe";
    RecordingWriter writer;
    handler(request, writer);
    return {writer.status, writer.body};
  }

  std::string Target(const std::string& path) const { return server_.Url() + path; }

  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  LoopbackServer server_;
  configData config_;
  log::Logger logger_;
  test_support::SinkRecord log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

TEST_F(ProbeHandlerTest, ConcurrentSweepClosesTheConnectionsOfForgottenTargets) {
  const std::size_t before = OpenDescriptors();
  {
    const http_server::Handler handler =
        NewProbeHandler(config_, logger_, {.idle = std::chrono::milliseconds(200)});
    constexpr int kTargets = 30;
    for (int i = 0; i < kTargets; ++i) {
      const Answer writer = Probe(handler, Target("/t" + std::to_string(i)));
      ASSERT_EQ(writer.status, 200);
      ASSERT_THAT(writer.body, HasSubstr("mirt_probe_success 1"));
    }
    // Each target keeps a connection of its own, until it has been idle long enough; no
    // probe needs to come for that.
    EXPECT_EQ(server_.connections(), kTargets);
    EXPECT_TRUE(Eventually([&] { return server_.open_connections() == 0; }))
        << server_.open_connections() << " connections still open";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() << " descriptors open, " << before << " before";
  }
}

TEST_F(ProbeHandlerTest, ConcurrentProbesOfAFullTableForgetTheLeastRecentOrAreRefused) {
  config_.Probe->MaxTargets = 2;
  const http_server::Handler handler = NewProbeHandler(config_, logger_);
  // A new target takes the place of the one probed least recently: /t3 that of /t2, since
  // /t1 was probed again after it, and /t2, back as a new entry, that of /t1.
  for (const char* path : {"/t1", "/t2", "/t1", "/t3", "/t2"}) {
    EXPECT_EQ(Probe(handler, Target(path)).status, 200) << path;
  }
  // Four walks' connections, of which only those of /t2 and /t3 remain.
  EXPECT_EQ(server_.connections(), 4);
  EXPECT_TRUE(Eventually([&] { return server_.open_connections() == 2; }))
      << server_.open_connections();

  // Two probes under way fill the table; a third target is refused, never forgetting them.
  std::vector<std::thread> probes;
  std::vector<Answer> held(2);
  for (int i = 0; i < 2; ++i) {
    probes.emplace_back([&, i] { held[i] = Probe(handler, Target("/held" + std::to_string(i))); });
  }
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_ == 2; }));
  }
  const Answer refused =
      Probe(handler, "http://prober:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/t4");
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, HasSubstr("all 2 entries of the probe table are in use"));
  EXPECT_THAT(log_.text, HasSubstr("probe refused: every entry of the probe table is in use"));
  EXPECT_THAT(log_.text, HasSubstr("\"target\":\"http://prober:xxxxx@127.0.0.1:"));
  EXPECT_THAT(log_.text, ::testing::Not(HasSubstr("s3cret")));
  Release();
  for (std::thread& probe : probes) probe.join();
  for (const Answer& writer : held) EXPECT_EQ(writer.status, 200);
  EXPECT_EQ(Probe(handler, Target("/t4")).status, 200);
}

// An entry in use is passed over however long ago its probe began, and once that probe ends
// it counts as the one probed last.
TEST_F(ProbeHandlerTest, ConcurrentProbeInUseIsNotReplacedAndCountsAsRecentOnceItEnds) {
  config_.Probe->MaxTargets = 2;
  const http_server::Handler handler = NewProbeHandler(config_, logger_);
  Answer held;
  std::thread probe([&] { held = Probe(handler, Target("/held")); });
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_ == 1; }));
  }
  EXPECT_EQ(Probe(handler, Target("/t1")).status, 200);
  EXPECT_EQ(Probe(handler, Target("/t2")).status, 200);  // in the place of /t1
  Release();
  probe.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(Probe(handler, Target("/t3")).status, 200);  // in the place of /t2
  EXPECT_EQ(Probe(handler, Target("/held")).status, 200);
  EXPECT_EQ(Probe(handler, Target("/t3")).status, 200);
  // One walk's connection each: /held and /t3 were kept throughout.
  EXPECT_EQ(server_.connections(), 4);
}

TEST(TargetsAdmitTest, AUrlLiesUnderAnAdmittedTargetOrNot) {
  const util::Pattern targets =
      *util::Pattern::Compile("http://edge-[0-9]+:8081|http://origin:8081/api");
  const std::pair<std::string_view, bool> cases[] = {
      {"http://edge-1:8081", true},
      {"http://edge-1:8081/v1/vhosts", true},
      {"http://edge-1:8081?x=1", true},
      {"http://origin:8081/api/v1/vhosts", true},
      // Under no target: another host, a longer port, a user before another host, a path
      // prefix cut inside a segment, the authority alone of a target that has a path.
      {"http://169.254.169.254/v1/vhosts", false},
      {"http://edge-1:80812/v1/vhosts", false},
      {"http://edge-1:8081@outside/v1/vhosts", false},
      {"http://origin:8081/apix/v1", false},
      {"http://origin:8081/v1/vhosts", false},
      {"edge-1:8081/v1/vhosts", false},
  };
  for (const auto& [url, admitted] : cases) EXPECT_EQ(TargetsAdmit(targets, url), admitted) << url;
}

// A long URL, as a redirect's Location may be, costs a few matches of at most its length,
// even where every prefix keeps the expression going to its end: not one per segment. A
// target deeper than the prefixes tried is still found as the whole URL, not under it.
TEST(TargetsAdmitTest, ALongUrlIsMatchedAFewTimesOnly) {
  const util::Pattern targets =
      *util::Pattern::Compile("http://[a-z]+(/[a-z]+)*:8081.*|http://deep(/s){20}");
  std::string segments;
  for (int i = 0; i < 100000; ++i) segments += "/a";
  std::string deep = "http://deep";
  for (int i = 0; i < 20; ++i) deep += "/s";
  const std::pair<std::string, bool> cases[] = {
      {"http://edge" + segments, false},     {"http://edge" + segments + ":8081", true},
      {"http://edge:8081" + segments, true}, {deep, true},
      {deep + "/v1/vhosts", false},
  };
  for (const auto& [url, admitted] : cases) {
    EXPECT_EQ(TargetsAdmit(targets, url), admitted) << url.substr(0, 60);
  }
}

// A media server that redirects outside probe.targets: the probe fails and the outside
// server hears nothing.
TEST_F(ProbeHandlerTest, ARedirectOutsideTheTargetsFailsTheProbe) {
  LoopbackServer outside([](const RecordedRequest&) {
    return Reply{HttpReply(200, R"({"statusCode":200,"message":"ok","response":["outside"]})")};
  });
  LoopbackServer redirecting([&](const RecordedRequest&) {
    return Reply{HttpReply(302, "", "Location: " + outside.Url() + "/v1/vhosts\r\n")};
  });
  config_.Probe->Targets =
      *util::Pattern::Compile("http://127\\.0\\.0\\.1:" + std::to_string(redirecting.port()));
  const http_server::Handler handler = NewProbeHandler(config_, logger_);
  const Answer writer = Probe(handler, redirecting.Url());
  EXPECT_EQ(writer.status, 200);
  EXPECT_THAT(writer.body, HasSubstr("mirt_probe_success 0"));
  EXPECT_THAT(log_.text, HasSubstr("redirect to a URL outside probe.targets"));
  EXPECT_EQ(outside.connections(), 0);
}

// The record holds each token as configured; every module's walk, the default one among
// them, sends it encoded once.
TEST_F(ProbeHandlerTest, EachModuleSendsItsOwnTokenEncodedOnce) {
  std::mutex mutex;
  std::vector<std::string> sent;
  LoopbackServer server([&](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    sent.push_back(request.Header("authorization"));
    return Reply{HttpReply(200, R"({"statusCode":200,"message":"ok","response":[]})")};
  });
  config_.Probe->Targets =
      *util::Pattern::Compile("http://127\\.0\\.0\\.1:" + std::to_string(server.port()));
  config_.API.Token = "user:pw";
  config_.Probe->Modules["other"].API.Token = "bot:key";
  const http_server::Handler handler = NewProbeHandler(config_, logger_);
  ASSERT_EQ(Probe(handler, server.Url()).status, 200);
  ASSERT_EQ(Probe(handler, server.Url() + "&module=other").status, 200);
  std::lock_guard lock(mutex);
  EXPECT_THAT(sent, ::testing::ElementsAre("Basic dXNlcjpwdw==", "Basic Ym90OmtleQ=="));
}

}  // namespace
}  // namespace mirt::exporter
