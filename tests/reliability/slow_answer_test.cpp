// An answer slower than the HTTP client's time limit, from a real simulator:
// the exchange fails with the time-out, and the late answer never reaches a
// later request on the pool's connections. The exporter's 20 s limit is not
// injectable, so a short one is given here through Options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http_client/exchange.h"
#include "support/collecting_sink.h"
#include "support/process.h"

namespace mirt::http_client {
namespace {

using test_support::CollectingSink;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// mirt-mediasim on a port of its choosing, stopped with the test.
class MediaSim {
 public:
  explicit MediaSim(std::vector<std::string> args)
      : program_([&] {
          args.insert(args.begin(), {MEDIASIM_PROGRAM, "--listen", "127.0.0.1:0"});
          return test_support::Launch{.argv = args, .pipe_stdout = true};
        }()) {
    const std::string line = program_.ReadLine();
    if (line.rfind("listening on ", 0) == 0) url_ = "http://" + line.substr(13, line.size() - 14);
  }
  ~MediaSim() { program_.Stop(SIGTERM); }

  const std::string& url() const { return url_; }

 private:
  test_support::Process program_;
  std::string url_;
};

util::Result<Response> Get(const std::string& url, CollectingSink& sink, Options options = {}) {
  return Exchange({.method = "GET", .url = url}, sink, options);
}

TEST(SlowAnswerTest, TimesOutAndLeavesTheLateAnswerBehind) {
  MediaSim sim({"--vhosts", "1", "--fault", "path=/v1/vhosts,kind=delay,delayMs=1500,count=1"});
  ASSERT_FALSE(sim.url().empty());
  const std::string vhosts = sim.url() + "/v1/vhosts";
  // Only the slow answer meets the short limit: the others have time to spare even under the
  // sanitizers on a loaded machine.
  const Options short_limit{.timeout = std::chrono::milliseconds(300)};
  const Options ample{.timeout = std::chrono::seconds(20)};

  // A kept-alive connection first, so that a reuse would show.
  CollectingSink warm;
  ASSERT_TRUE(Get(sim.url() + "/v1/vhosts/vhost-1/apps", warm, ample).ok());

  CollectingSink slow;
  auto late = Get(vhosts, slow, short_limit);
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().text(), StartsWith("Get \"" + vhosts + "\": "));
  EXPECT_THAT(late.error().text(), HasSubstr("timed out"));

  // The next requests get their own answers, not the late one.
  CollectingSink apps;
  ASSERT_TRUE(Get(sim.url() + "/v1/vhosts/vhost-1/apps", apps, ample).ok());
  EXPECT_EQ(apps.body, warm.body);
  CollectingSink list;
  ASSERT_TRUE(Get(vhosts, list, ample).ok());
  EXPECT_EQ(list.body, R"({"message":"OK","response":["vhost-1"],"statusCode":200})");
}

}  // namespace
}  // namespace mirt::http_client
