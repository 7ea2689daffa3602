// The program itself: it announces its address, serves over loopback, cuts
// connections where a fault says so, and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// The built program with `args`, its standard output read line by line.
class Program {
 public:
  explicit Program(std::vector<std::string> args)
      : process_([&] {
          args.insert(args.begin(), MEDIASIM_PROGRAM);
          return mirt::test_support::Launch{.argv = args, .pipe_stdout = true};
        }()) {
    EXPECT_TRUE(process_.started());
  }

  std::string ReadLine() { return process_.ReadLine(); }
  // The exit status after SIGTERM.
  int Stop() { return process_.Stop(SIGTERM); }
  int Wait() { return process_.Wait(); }

 private:
  mirt::test_support::Process process_;
};

// Sends one raw request and gives everything the server sent until it closed.
std::string Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  close(fd);
  return answer;
}

TEST(MediasimProgramTest, ServesAnnouncesItsPortAndStopsOnSigterm) {
  const std::string request_log = testing::TempDir() + "mediasim_requests.jsonl";
  Program program({"--listen", "127.0.0.1:0", "--any-prefix", "--request-log", request_log,
                   "--scenario", std::string(MEDIASIM_SCENARIOS) + "/test.yaml", "--token",
                   "secret", "--fault", "path=/v1/vhosts/second/apps,kind=drop", "--fault",
                   "path=/v1/vhosts/default/apps,kind=cut"});
  const std::string line = program.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  const std::string ok =
      Exchange(port,
               "GET /v1/vhosts HTTP/1.1\r\nHost: t\r\nauthorization: Basic c2VjcmV0\r\n"
               "Connection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("\r\n\r\n{\"message\":\"OK\",\"response\":[\"default\",\"second\"]"),
            std::string::npos)
      << ok;
  EXPECT_EQ(Exchange(port, "GET /v1/vhosts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 401", 0),
            0u);
  // drop: closed without a byte; cut: the head promises more than arrives.
  EXPECT_EQ(Exchange(port,
                     "GET /v1/vhosts/second/apps HTTP/1.1\r\nHost: t\r\n"
                     "authorization: Basic c2VjcmV0\r\n\r\n"),
            "");
  const std::string cut = Exchange(port,
                                   "GET /v1/vhosts/default/apps HTTP/1.1\r\nHost: t\r\n"
                                   "authorization: Basic c2VjcmV0\r\n\r\n");
  const std::size_t body = cut.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << cut;
  EXPECT_NE(cut.find("Content-Length: 60\r\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.size() - body - 4, 30u);
  // The counters: seen over HTTP, neither counted nor logged themselves.
  const std::string counters =
      Exchange(port, "GET /_sim/counters HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(counters.find("\r\n\r\n{\"inFlight\":0,\"maxInFlight\":1,\"requests\":4}"),
            std::string::npos)
      << counters;
  // Under a prefix: the same API, counted by its prefix.
  EXPECT_EQ(Exchange(port,
                     "GET /u1/v1/vhosts HTTP/1.1\r\nHost: t\r\nauthorization: Basic c2VjcmV0\r\n"
                     "Connection: close\r\n\r\n")
                .rfind("HTTP/1.1 200 OK\r\n", 0),
            0u);
  const std::string prefixes =
      Exchange(port, "GET /_sim/prefixes HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(prefixes.find("\r\n\r\n{\"\":4,\"u1\":1}"), std::string::npos) << prefixes;

  const int status = program.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Every request is logged, the dropped one too, in arrival order.
  std::ifstream log(request_log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);  // the prefixed one last
  EXPECT_EQ(lines[0], R"({"method":"GET","target":"/v1/vhosts","headers":[["Host","t"],)"
                      R"(["authorization","Basic c2VjcmV0"],["Connection","close"]]})");
  EXPECT_NE(lines[2].find(R"("target":"/v1/vhosts/second/apps")"), std::string::npos) << lines[2];
}

TEST(MediasimProgramTest, RefusesBadOptions) {
  for (const char* bad : {"--nope", "--vhosts=x", "--fault=kind=melt", "--latency-ms=-1"}) {
    Program program({bad});
    const int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << bad;
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
  }
}

}  // namespace
