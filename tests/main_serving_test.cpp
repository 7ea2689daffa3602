// The program serving: a running exporter scraped over loopback, walking a media server that
// the test itself plays.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/gzip.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using mirt::test_support::Gunzip;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Status 0 doubles as the failure mark, since a default Answer is what a broken exchange returns.
// Headers stay a list in arrival order, so a repeated name is kept and Header() finds the first
// one.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case, as HTTP requires. A missing header and an empty one
  // both give "", which is how the tests check that no Content-Encoding or Location was sent.
  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return "";
  }
};

// One client connection to 127.0.0.1:port; answers are read by Content-Length or chunks.
class Connection {
 public:
  // A refused connection does not throw or fail the test here. It is recorded in connected_, and
  // an Exchange() on it ends with status 0.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // Sends `method target` with `headers` (each line ending in "\r\n") and reads the answer;
  // status 0 when the connection failed.
  Answer Exchange(const std::string& method, const std::string& target,
                  const std::string& headers = "") {
    // The caller's headers are followed directly by Content-Length, so a header line without its
    // closing "\r\n" would merge with it. The zero length tells the server that a POST has no body
    // to wait for.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: exporter\r\n" +
                                headers + "Content-Length: 0\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // kill the whole test program. A partial send counts as a failure too.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return {};
    }
    Answer answer;
    std::size_t head_end;
    // The head may arrive in several pieces, so this reads on until the blank line is there.
    // Whatever came after it stays in buffer_ for the body.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return {};
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9
    // give 200.
    answer.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
    // Here `at` is the line break before the header being read. After the last header `next` is
    // npos, so the length passed to substr is huge and is cut at the end of the head, and then the
    // loop stops.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next - at - 2);
      const std::size_t colon = line.find(':');
      // A header with an empty value, such as "X:", makes the search return npos. Capping it at
      // the line's size yields an empty value, where substr(npos) would throw.
      const std::size_t value = std::min(line.find_first_not_of(' ', colon + 1), line.size());
      answer.headers.emplace_back(line.substr(0, colon), line.substr(value));
      at = next;
    }
    if (answer.Header("Transfer-Encoding") == "chunked") {
      while (true) {
        std::size_t line_end;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return {};
        }
        // The size is hexadecimal and strtoul stops at the first other character, so a line "1a"
        // followed by the line break gives 26.
        const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        // Waits for the size line, its line break, the data and the break after the data. For
        // "5\r\nhello\r\n" line_end is 1 and the sum is 1 + 2 + 5 + 2 = 10 bytes.
        while (buffer_.size() < line_end + 2 + size + 2) {
          if (!Fill()) return {};
        }
        answer.body += buffer_.substr(line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        // The zero-sized chunk ends the body. The test comes after the erase so that its bytes are
        // gone too and the next Exchange() starts at a status line.
        if (size == 0) break;
      }
    } else {
      // Without a Content-Length header the text is empty, strtoul gives 0 and the body is taken
      // as empty.
      const std::size_t size = std::strtoul(answer.Header("Content-Length").c_str(), nullptr, 10);
      while (buffer_.size() < size) {
        if (!Fill()) return {};
      }
      answer.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    }
    return answer;
  }

 private:
  // Blocks until some bytes arrive. An orderly close (0) and an error (negative) both return
  // false, which makes Exchange() give up with status 0.
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;  // bytes read ahead
};

// The last test searches the log for the part after the colon, so a change here needs the same
// change there.
constexpr char kToken[] = "scraper:s3cret";

// A media server with one of everything, so that every family of the exporter has a series;
// while `down` is set it closes each connection without an answer.
class MediaServer {
 public:
  // The handler captures `this`, so the object must stay where it was built. It looks up the full
  // request target; a request outside kAnswers gets a 404, which an unexpected call by the
  // exporter would run into.
  MediaServer()
      : server_([this](const mirt::test_support::RecordedRequest& request) {
          if (down.load()) return mirt::test_support::Reply{"", true};
          const auto found = kAnswers.find(request.target);
          return mirt::test_support::Reply{mirt::test_support::HttpReply(
              found == kAnswers.end() ? 404 : 200,
              found == kAnswers.end() ? R"({"statusCode":404})" : found->second)};
        }) {}

  std::string Url() const { return server_.Url(); }
  // Atomic, because a test flips it while the handler may be reading it on another thread.
  std::atomic<bool> down{false};

 private:
  // Shared by the vhost, the app and the stream. The four numbers differ from each other, so a
  // mix-up between fields shows in the scraped values.
  static constexpr char kStats[] =
      R"({"response":{"totalConnections":2,"maxTotalConnections":3,"totalBytesIn":4,)"
      R"("totalBytesOut":5}})";
  // The answers form a tree: the vhost list names "v", its app list names "a", and that app's
  // stream list names "s". Renaming one means changing the targets below it as well.
  inline static const std::map<std::string, std::string> kAnswers = {
      {"/v1/vhosts", R"({"response":["v"]})"},
      {"/v1/stats/current/vhosts/v", kStats},
      {"/v1/vhosts/v/apps", R"({"response":["a"]})"},
      {"/v1/stats/current/vhosts/v/apps/a", kStats},
      {"/v1/vhosts/v/apps/a:pushes",
       R"({"response":[{"id":"p","stream":{"name":"s"},"state":"Pushing","sequence":1,)"
       R"("sentBytes":6,"totalsentBytes":7}]})"},
      {"/v1/vhosts/v/apps/a/streams", R"({"response":["s"]})"},
      {"/v1/stats/current/vhosts/v/apps/a/streams/s", kStats},
  };
  // Declared after `down`, so the flag exists before the handler can run and outlives the server
  // on destruction.
  mirt::test_support::LoopbackServer server_;
};

// The exporter as a process of its own, configured through the environment alone, listening
// on a free loopback port, its log in a file. Killed when the test ends.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MIRT_BUILD_DIR must be set in the test's environment, as a std::string cannot be built from
    // a null pointer.
    const std::string binary = std::string(std::getenv("MIRT_BUILD_DIR")) + "/mirt-exporter";
    // The launch is described by a function of the port, because the listen address in the
    // environment has to carry the port that the helper settles on. The tests then connect to
    // port_.
    exporter_ = mirt::test_support::StartListening(
        [&](int port) {
          // No proxy variables and nothing else from the test's environment.
          return mirt::test_support::Launch{
              .argv = {binary, "-c", ""},
              .environment =
                  std::vector<std::string>{
                      "MIRT_E_LISTEN=127.0.0.1:" + std::to_string(port),
                      "MIRT_E_API__URL=" + media_.Url(),
                      std::string("MIRT_E_API__TOKEN=") + kToken,
                  },
              .stderr_path = dir_ + "/stderr.log"};
        },
        port_);
    ASSERT_NE(exporter_, nullptr) << "the exporter does not listen: " << Log();
  }

  // Lets go of the process while the media server and the temporary directory still exist.
  void TearDown() override { exporter_.reset(); }

  // Reads the file afresh on each call, so it shows what has been written up to that moment. A
  // file that cannot be opened reads as "".
  std::string Log() const {
    std::ifstream file(dir_ + "/stderr.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // The order of these members matters: SetUp() needs the media server's URL, dir_ is copied from
  // temp_, and destruction runs in reverse, so the process goes before the things it uses.
  MediaServer media_;
  mirt::test_support::TempDir temp_{"exporter_serving"};
  const std::string dir_ = temp_.path();
  int port_ = 0;
  std::unique_ptr<mirt::test_support::Process> exporter_;
};

TEST_F(ServingTest, ScrapesShowEveryFamilyAndCountThemselvesOnOneConnection) {
  Connection connection(port_);
  const Answer first = connection.Exchange("GET", "/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.Header("Content-Encoding"), "");
  const char* const families[][2] = {
      {"mirt_vhost_client_total", "gauge"},
      {"mirt_vhost_client_max", "counter"},
      {"mirt_vhost_bytes_in_total", "counter"},
      {"mirt_vhost_bytes_out_total", "counter"},
      {"mirt_app_client_total", "gauge"},
      {"mirt_app_client_max", "counter"},
      {"mirt_app_bytes_in_total", "counter"},
      {"mirt_app_bytes_out_total", "counter"},
      {"mirt_stream_client_total", "gauge"},
      {"mirt_stream_client_max", "counter"},
      {"mirt_stream_bytes_in_total", "counter"},
      {"mirt_stream_bytes_out_total", "counter"},
      {"mirt_push_up", "gauge"},
      {"mirt_push_sequence", "counter"},
      {"mirt_push_send_byte", "gauge"},
      {"mirt_push_total_send_bytes", "counter"},
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"mirt_exporter_build_info", "gauge"},
      {"mirt_exporter_config_last_reload_successful", "gauge"},
      {"mirt_exporter_config_last_reload_success_timestamp_seconds", "gauge"},
  };
  for (const auto& [name, type] : families) {
    EXPECT_THAT(first.body, HasSubstr("\n# TYPE " + std::string(name) + " " + type + "\n"));
  }
  EXPECT_THAT(first.body, HasSubstr("\nmirt_push_up{app=\"a\",id=\"p\",state=\"Pushing\","
                                    "stream=\"s\",vhost=\"v\"} 1\n"));
  for (const char* code : {"200", "500", "503"}) {
    EXPECT_THAT(first.body, HasSubstr("\npromhttp_metric_handler_requests_total{code=\"" +
                                      std::string(code) + "\"} 0\n"));
  }
  EXPECT_THAT(first.body, HasSubstr("\npromhttp_metric_handler_requests_in_flight 1\n"));

  // The same connection stays open for the next request.
  const Answer second = connection.Exchange("GET", "/metrics");
  EXPECT_EQ(second.status, 200);
  EXPECT_THAT(second.body, HasSubstr("\npromhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  // Start-up's entry is the only one: scrapes that succeed write nothing.
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr(R"("msg":"starting mirt-exporter")"));
}

TEST_F(ServingTest, PathsMethodsAndCompression) {
  struct Case {
    std::string method;
    std::string target;
    std::string headers;
    int status;
    std::string body_start;  // of the body, after decompressing
    std::string location;
    std::string encoding;
  };
  const Case cases[] = {
      {"GET", "/", "", 404, "404 page not found", "", ""},
      {"GET", "/-/healthy", "", 200, "mirt-exporter is Healthy.\n", "", ""},
      {"GET", "/-/ready", "", 200, "mirt-exporter is Ready.\n", "", ""},
      {"GET", "/probe?target=x", "", 404, "404 page not found", "", ""},  // no probe block
      {"GET", "/metrics/", "", 404, "404 page not found", "", ""},
      {"GET", "//metrics", "", 301, "", "/metrics", ""},
      {"GET", "/metrics?format=json&x", "", 200, "# HELP mirt_app_bytes_in_total", "", ""},
      {"POST", "/metrics", "", 200, "# HELP mirt_app_bytes_in_total", "", ""},
      {"GET", "/metrics", "Accept-Encoding: deflate, gzip;q=0.5\r\n", 200,
       "# HELP mirt_app_bytes_in_total", "", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    Connection connection(port_);
    const Answer answer = connection.Exchange(c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Location"), c.location);
    EXPECT_EQ(answer.Header("Content-Encoding"), c.encoding);
    const std::string body = c.encoding.empty() ? answer.body : Gunzip(answer.body);
    EXPECT_THAT(body, StartsWith(c.body_start));
  }
}

TEST_F(ServingTest, AMediaServerThatIsDownFailsScrapesUntilItIsBack) {
  media_.down = true;
  // Scraping twice shows that the process survives a failed scrape, and it accounts for the 2 in
  // the count of code 500 checked below.
  for (int scrape = 0; scrape < 2; ++scrape) {
    Connection connection(port_);
    // Gzip is offered, yet the error must come back uncompressed.
    const Answer answer = connection.Exchange("GET", "/metrics", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("Content-Encoding"), "");
    EXPECT_THAT(answer.body, StartsWith("An error has occurred while serving metrics:\n\n"));
    EXPECT_THAT(answer.body, HasSubstr("/v1/vhosts"));
  }
  // Despite its level, this entry does not end the process: the same exporter answers the scrapes
  // that follow.
  EXPECT_THAT(Log(), HasSubstr(R"("level":"panic")"));
  EXPECT_THAT(Log(), HasSubstr(R"("msg":"unable to fetch vhosts")"));

  // The exporter is not restarted, so it must recover by itself on the next scrape.
  media_.down = false;
  Connection connection(port_);
  const Answer answer = connection.Exchange("GET", "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr("\nmirt_vhost_client_total{vhost=\"v\"} 2\n"));
  EXPECT_THAT(answer.body, HasSubstr("\npromhttp_metric_handler_requests_total{code=\"500\"} 2\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("s3cret")));
}

}  // namespace
