// An answer slower than the HTTP client's time limit, from a real simulator:
// the exchange fails with the time-out, and the late answer never reaches a
// later request on the pool's connections. The exporter's 20 s limit is not
// injectable, so a short one is given here through Options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/http_client/exchange.h"

extern char** environ;

namespace mirt::http_client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// mirt-mediasim on a port of its choosing, stopped with the test.
class MediaSim {
 public:
  explicit MediaSim(std::vector<std::string> args) {
    args.insert(args.begin(), {MEDIASIM_PROGRAM, "--listen", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    char line[256] = {};
    if (fgets(line, sizeof line, output) != nullptr) {
      const std::string text = line;
      if (text.rfind("listening on ", 0) == 0) url_ = "http://" + text.substr(13, text.size() - 14);
    }
    fclose(output);
  }
  ~MediaSim() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  MediaSim(const MediaSim&) = delete;
  MediaSim& operator=(const MediaSim&) = delete;

  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

class Collect : public BodySink {
 public:
  bool Write(std::string_view piece) override {
    body += piece;
    return true;
  }
  std::string body;
};

util::Result<Response> Get(const std::string& url, Collect& sink, Options options = {}) {
  return Exchange({.method = "GET", .url = url}, sink, options);
}

TEST(SlowAnswerTest, TimesOutAndLeavesTheLateAnswerBehind) {
  MediaSim sim({"--vhosts", "1", "--fault", "path=/v1/vhosts,kind=delay,delayMs=1500,count=1"});
  ASSERT_FALSE(sim.url().empty());
  const std::string vhosts = sim.url() + "/v1/vhosts";
  const Options short_limit{.timeout = std::chrono::milliseconds(300)};

  // A kept-alive connection first, so that a reuse would show.
  Collect warm;
  ASSERT_TRUE(Get(sim.url() + "/v1/vhosts/vhost-1/apps", warm, short_limit).ok());

  Collect slow;
  auto late = Get(vhosts, slow, short_limit);
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().text(), StartsWith("Get \"" + vhosts + "\": "));
  EXPECT_THAT(late.error().text(), HasSubstr("timed out"));

  // The next requests get their own answers, not the late one.
  Collect apps;
  ASSERT_TRUE(Get(sim.url() + "/v1/vhosts/vhost-1/apps", apps, short_limit).ok());
  EXPECT_EQ(apps.body, warm.body);
  Collect list;
  ASSERT_TRUE(Get(vhosts, list, short_limit).ok());
  EXPECT_EQ(list.body, R"({"message":"OK","response":["vhost-1"],"statusCode":200})");
}

}  // namespace
}  // namespace mirt::http_client
