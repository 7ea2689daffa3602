#include "platform/http_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_server/router.h"
#include "platform/util/worker_pool.h"
#include "support/wait.h"

namespace mirt::http_server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// IMF-fixdate of one of the last few seconds, as strftime writes it in the C locale.
bool IsRecentHttpDate(const std::string& date) {
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 2; t <= now; ++t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    if (date == text) return true;
  }
  return false;
}

// One client connection that sends raw bytes and reads answers with Beast's
// parser, so malformed framing on our side shows up as a read error.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(io_) {
    socket_.open(tcp::v4());
    Connect();
  }
  // A socket that is open but not yet connected.
  Client(std::uint16_t port, bool) : port_(port), socket_(io_) { socket_.open(tcp::v4()); }

  void Connect() { socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_)); }

  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }

  // buffer_ outlives the call because one read may take in the start of the next answer; the next
  // Read begins with those bytes. Pass head_request for an answer to HEAD, whose Content-Length
  // announces a body that never comes; without skip the parser would wait for it.
  Response Read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head_request);
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  Response Get(std::string_view target) {
    Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return Read();
  }

  // True once the server has closed its side and nothing is left unread.
  bool ClosedByServer() {
    if (buffer_.size() != 0) return false;
    char byte;
    boost::system::error_code ec;
    // Blocks until a byte or the close arrives; a byte makes the result false. A reset counts as
    // closed, since TCP sends one when a socket is closed with input still unread.
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  std::uint16_t port_;
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Letters repeat every 26 bytes, so Pattern(28) ends in "zab". A piece out of place shows in a
// comparison unless it moved by a multiple of 26 bytes.
std::string Pattern(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/metrics", [](const Request& request, ResponseWriter& writer) {
      writer.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      writer.Write("method=" + request.method + " path=" + request.path +
                   " body=" + std::to_string(request.body.size()));
    });
    server_.set_error_log([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
      log_changed_.notify_all();
    });
  }

  // Listen finishes before the thread starts, so port() is valid and clients can connect as soon
  // as Start returns, even if Serve has not yet accepted. The thread gets its own copy of handler,
  // as the parameter is gone once Start returns.
  void Start(Handler handler = {}) {
    if (!handler) handler = router_.AsHandler();
    const auto bound = server_.Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    serving_ = std::thread([this, handler] {
      const auto status = server_.Serve(handler);
      served_ = status.ok() ? "ok" : status.error().text();
    });
  }

  // Close makes Serve return its closed error, which lets the join end. served_ stays empty when a
  // test was skipped before Start.
  void TearDown() override {
    server_.Close();
    if (serving_.joinable()) serving_.join();
    if (!served_.empty()) {
      EXPECT_EQ(served_, "http: Server closed");
    }
  }

  // Returns a copy of the whole log, which may hold more than count lines. There is no timeout, so
  // a line that never comes hangs the test.
  std::vector<std::string> WaitForLogLines(std::size_t count) {
    std::unique_lock lock(log_mu_);
    log_changed_.wait(lock, [&] { return log_.size() >= count; });
    return log_;
  }

  std::uint16_t port() const { return server_.port(); }

  // Routes /slow to a handler that, once started, is busy with its answer, writing nothing,
  // until ReleaseSlow; then it answers "slow done".
  void RouteSlow() {
    router_.Handle("/slow", [this](const Request&, ResponseWriter& writer) {
      slow_started_.set_value();
      slow_released_.wait();
      writer.Write("slow done");
    });
  }
  void WaitForSlow() { slow_started_.get_future().wait(); }
  void ReleaseSlow() { release_slow_.set_value(); }

  Router router_;
  Server server_;
  std::thread serving_;
  std::string served_;
  std::mutex log_mu_;
  std::condition_variable log_changed_;
  std::vector<std::string> log_;
  std::promise<void> slow_started_;
  std::promise<void> release_slow_;
  std::shared_future<void> slow_released_ = release_slow_.get_future().share();
};

TEST_F(ServerTest, RoutesExactPathsAndRedirectsUncleanOnes) {
  Start();
  const struct {
    const char* request_line;
    int status;
    const char* location;  // for 301
  } cases[] = {
      {"GET /metrics HTTP/1.1", 200, nullptr},
      {"POST /metrics?x=1 HTTP/1.1", 200, nullptr},
      {"DELETE /metrics HTTP/1.1", 200, nullptr},
      {"GET /metric%73 HTTP/1.1", 200, nullptr},
      {"GET http://test/metrics?x HTTP/1.1", 200, nullptr},
      {"GET / HTTP/1.1", 404, nullptr},
      {"GET /metrics/ HTTP/1.1", 404, nullptr},
      {"GET /nothing HTTP/1.1", 404, nullptr},
      {"GET //metrics HTTP/1.1", 301, "/metrics"},
      {"GET /./metrics HTTP/1.1", 301, "/metrics"},
      {"GET /a/../metrics HTTP/1.1", 301, "/metrics"},
      {"POST /a/../metrics?b=1&c=%20 HTTP/1.1", 301, "/metrics?b=1&c=%20"},
      {"GET /metrics/./ HTTP/1.1", 301, "/metrics/"},
      {"GET /a%20b//c HTTP/1.1", 301, "/a%20b/c"},
  };
  // All on one connection: every answer must leave it usable.
  Client client(port());
  for (const auto& c : cases) {
    client.Send(std::string(c.request_line) + "\r\nHost: test\r\nContent-Length: 2\r\n\r\nhi");
    const Response response = client.Read();
    ASSERT_EQ(response.result_int(), c.status) << c.request_line;
    if (c.status == 200) {
      EXPECT_EQ(response.body().rfind("method=", 0), 0u);
      EXPECT_NE(response.body().find("body=2"), std::string::npos) << c.request_line;
    }
    if (c.status == 404) {
      EXPECT_EQ(response.body(), "404 page not found\n");
      EXPECT_EQ(response["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(response["Content-Length"], "19");
    }
    if (c.status == 301) {
      EXPECT_EQ(response["Location"], c.location) << c.request_line;
    }
    EXPECT_TRUE(IsRecentHttpDate(std::string(response["Date"]))) << response["Date"];
  }
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Start();
  Client client(port());
  // All three requests go out together, before any answer is read. The chunks of 3 and 2 bytes
  // reach the handler as one body of 5.
  client.Send(
      "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "method=GET path=/metrics body=0");
  EXPECT_EQ(client.Read().body(), "method=POST path=/metrics body=5");
  EXPECT_EQ(client.Read().result_int(), 404);
  EXPECT_EQ(client.Get("/metrics").result_int(), 200);

  // HTTP/1.0 asks for keep-alive explicitly and is told it is granted.
  Client old(port());
  old.Send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(old.Read()["Connection"], "keep-alive");
  old.Send("GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().result_int(), 200);
  EXPECT_TRUE(old.ClosedByServer());

  Client closing(port());
  closing.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closing.Read()["Connection"], "close");
  EXPECT_TRUE(closing.ClosedByServer());
}

TEST_F(ServerTest, FramesSmallAnswersWithLengthAndStreamsLargeOnes) {
  const std::string large = Pattern(1 << 20);
  router_.Handle("/small", [](const Request&, ResponseWriter& writer) { writer.Write("hello"); });
  router_.Handle("/binary", [](const Request&, ResponseWriter& writer) {
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    writer.Write(std::string("\x00\x01\x02", 3));
  });
  router_.Handle("/empty", [](const Request&, ResponseWriter& writer) { writer.WriteHeader(503); });
  // Captured by reference: large must last until the handler is done with it, which holds because
  // the clients read each answer to its end.
  router_.Handle("/large", [&large](const Request&, ResponseWriter& writer) {
    // Small pieces first, then one large piece: both paths of the buffer.
    for (std::size_t i = 0; i < 1000; ++i) writer.Write(std::string_view(large).substr(i * 7, 7));
    writer.Write(std::string_view(large).substr(7000));
  });
  Start();

  Client client(port());
  Response small = client.Get("/small");
  EXPECT_EQ(small.body(), "hello");
  EXPECT_EQ(small["Content-Length"], "5");
  EXPECT_EQ(small["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(client.Get("/binary")["Content-Type"], "application/octet-stream");
  Response empty = client.Get("/empty");
  EXPECT_EQ(empty.result_int(), 503);
  EXPECT_EQ(empty["Content-Length"], "0");
  EXPECT_EQ(empty.count("Content-Type"), 0u);

  Response streamed = client.Get("/large");
  EXPECT_EQ(streamed["Transfer-Encoding"], "chunked");
  EXPECT_EQ(streamed.count("Content-Length"), 0u);
  EXPECT_EQ(streamed.body(), large);

  client.Send("HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n");
  Response head = client.Read(/*head_request=*/true);
  EXPECT_EQ(head["Content-Length"], "5");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(client.Get("/small").body(), "hello");  // no stray body bytes before it

  // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
  Client old(port());
  old.Send("GET /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response whole = old.Read();
  EXPECT_EQ(whole.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(whole.body(), large);
  EXPECT_TRUE(old.ClosedByServer());
}

// The chunk size 2001 is hex for 8193, one byte over the limit of 8192. The case with
// Content-Length 8193 sends no body at all, so the server has to refuse on the declared length
// alone. Each case opens its own connection because each refusal closes it.
TEST_F(ServerTest, RefusesBadRequestsAndKeepsServing) {
  Start();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET metrics HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nX: " + std::string((1 << 20) + 10, 'x') + "\r\n\r\n",
       431},
      // One field longer than Beast's fields can hold.
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 8193\r\n\r\n", 413},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2001\r\n" +
           std::string(8193, 'b') + "\r\n0\r\n\r\n",
       413},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.Send(c.request);
    const Response response = client.Read();
    EXPECT_EQ(response.result_int(), c.status) << c.request.substr(0, 60);
    EXPECT_EQ(response["Connection"], "close");
    EXPECT_TRUE(client.ClosedByServer()) << c.request.substr(0, 60);
  }
  Client after(port());
  EXPECT_EQ(after.Get("/metrics").result_int(), 200);
}

// 8 << 10 is 8192, the largest body accepted; 8193 is refused in the test above. The body is held
// back until the 100 arrives, so a server that waited for it first would hang here.
TEST_F(ServerTest, AcceptsBodiesUpToTheLimitAndContinuesOnRequest) {
  Start();
  Client client(port());
  const std::string body = Pattern(8 << 10);
  client.Send("POST /metrics HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(client.Read().result_int(), 100);
  client.Send(body);
  EXPECT_EQ(client.Read().body(), "method=POST path=/metrics body=8192");
}

TEST_F(ServerTest, ClientVanishingMidAnswerEndsOnlyThatConnection) {
  std::promise<bool> write_failed;
  router_.Handle("/endless", [&write_failed](const Request&, ResponseWriter& writer) {
    const std::string piece = Pattern(64 << 10);
    bool ok = true;
    // Stops at the first failed Write. The bound of 16384 pieces of 64 KiB, 1 GiB in all, keeps
    // the loop finite if no write ever fails.
    for (int i = 0; i < 1 << 14 && ok; ++i) ok = writer.Write(piece);
    write_failed.set_value(!ok);
  });
  Start();
  {
    Client client(port());
    client.Send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");
    char some[1024];
    asio::read(client.socket(), asio::buffer(some));
  }  // closed with the answer still arriving
  EXPECT_TRUE(write_failed.get_future().get());
  Client after(port());
  EXPECT_EQ(after.Get("/metrics").result_int(), 200);
}

TEST_F(ServerTest, HandlerFailureClosesItsConnectionAndIsReported) {
  router_.Handle("/throws", [](const Request&, ResponseWriter& writer) {
    // These seven bytes are still in the server's buffer when the exception comes, so nothing is
    // on the wire and the client sees a close with no answer.
    writer.Write("partial");
    throw std::runtime_error("boom");
  });
  router_.Handle("/aborts", [](const Request&, ResponseWriter& writer) {
    writer.Write("partial");
    throw AbortConnection{};
  });
  Start();
  Client client(port());
  client.Send("GET /throws HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(client.ClosedByServer());  // nothing was sent, not even the buffered part

  const std::vector<std::string> lines = WaitForLogLines(1);
  const std::string prefix = "http: panic serving 127.0.0.1:";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(": boom\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("RunConnection"), std::string::npos) << lines[0];  // a stack trace

  // A deliberate cut is silent.
  Client aborted(port());
  aborted.Send("GET /aborts HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(aborted.ClosedByServer());

  Client after(port());
  EXPECT_EQ(after.Get("/metrics").result_int(), 200);
  // Asks for one line but gets the whole log: a size of 1 shows that the abort added none.
  EXPECT_EQ(WaitForLogLines(1).size(), 1u);
}

TEST_F(ServerTest, RetriesPassingAcceptFailuresWithGrowingDelay) {
#ifdef MIRT_SANITIZED
  // With no descriptor left, the sanitizers' own checks fail (UBSan probes memory through a
  // pipe) and report errors that are not there.
  GTEST_SKIP() << "needs all file descriptors, which the sanitizer runtime uses too";
#endif
  Start();
  // Its descriptor is taken now; it connects once none is left, so the
  // server's accept can only fail.
  Client waiting(port(), /*connect_now=*/false);

  // Leave the process no free descriptor, so accept fails with EMFILE.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Only the soft limit is lowered; raising it again up to the hard limit needs no privilege. A
  // limit of 256 also keeps the filling loop short.
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  const int spare = open("/dev/null", O_RDONLY);
  ASSERT_GE(spare, 0);
  // dup takes the lowest free descriptor each time until none is left. errno must be read before
  // another call can change it.
  for (int fd; (fd = dup(spare)) >= 0;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // Connecting an open socket needs no new descriptor, and the kernel completes the handshake
  // without accept. The connection then waits in the listen queue.
  waiting.Connect();
  // The descriptors stay taken until three failures are logged; freeing them earlier would let
  // accept succeed.
  const std::vector<std::string> lines = WaitForLogLines(3);
  for (const int fd : hogs) close(fd);
  close(spare);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

  const std::string error = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port()) +
                            ": accept4: too many open files; retrying in ";
  EXPECT_EQ(lines[0], error + "5ms");
  EXPECT_EQ(lines[1], error + "10ms");
  EXPECT_EQ(lines[2], error + "20ms");
  EXPECT_EQ(waiting.Get("/metrics").result_int(), 200);
}

// A client that reads no more than `seconds` before giving up, so that a
// server that fails to close shows as a failure instead of a hang.
void GiveUpAfter(Client& client, int seconds) {
  timeval wait{};
  wait.tv_sec = seconds;
  setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// Sockets open in this process, clients' and server's alike.
int Sockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Server threads may close a descriptor between the listing and this read; such an entry is
    // skipped instead of throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A bare connection: one descriptor, no event loop of its own.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Linux reports the count on a line made of "Threads:", a tab and the number; substr(8) drops the
// label and stoi skips the tab. Gives -1 if the line is missing.
int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ServerTest, ClosesSlowRequestsAndIdleConnections) {
  server_.set_limits(
      {.read_request = std::chrono::milliseconds(300), .idle = std::chrono::milliseconds(300)});
  Start();
  // One byte of the head every 50 ms: the whole head never comes in time.
  Client slow(port());
  GiveUpAfter(slow, 10);
  int sent = 0;
  bool closed = false;
  // The 39 bytes of header and 200 of padding would take about 12 seconds at this pace, and no
  // blank line ever ends the head. Gaps of 50 ms stay well under 300, so a timer restarted by each
  // byte would never fire; the limit has to cover the whole head.
  for (const char c :
       std::string("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Pad: ") + std::string(200, 'p')) {
    boost::system::error_code ec;
    asio::write(slow.socket(), asio::buffer(&c, 1), ec);
    char byte;
    // Looks for a close without waiting or consuming: 0 means the server has closed, EAGAIN that
    // it is still open with nothing sent.
    const ssize_t n = ::recv(slow.socket().native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (ec || n == 0 || (n < 0 && errno != EAGAIN)) {
      closed = true;
      break;
    }
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";

  // A kept-alive connection is served, then closed once it has been idle too long.
  Client idle(port());
  GiveUpAfter(idle, 10);
  EXPECT_EQ(idle.Get("/metrics").result_int(), 200);
  EXPECT_TRUE(idle.ClosedByServer());
  // A new connection that sends nothing is closed too.
  Client silent(port());
  GiveUpAfter(silent, 10);
  EXPECT_TRUE(silent.ClosedByServer());
}

TEST_F(ServerTest, IdleConnectionsCannotLockScrapersOut) {
  constexpr int kIdle = 2000;
  constexpr int kCap = 512;  // the default
  rlimit files{};
  // Both ends live in this process: 2000 idle client sockets and up to 512 server ones already
  // come to 2512, so the test asks for 3000. The soft limit can be raised only if the hard limit
  // allows it.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3000 && files.rlim_max >= 3000) {
    files.rlim_cur = 3000;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 3000) GTEST_SKIP() << "needs 3000 descriptors";
  Start();
  const int sockets_before = Sockets();
  const int threads_before = Threads();
  std::vector<int> idle;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < kIdle; ++i) {
    const int fd = Connect(port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    // Every fourth one has been served once and is kept alive; the others sent nothing.
    if (i % 4 == 0) {
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      std::string answer;
      char buffer[1024];
      // body=0 ends the answer, so once it is seen nothing is left to read and the connection is
      // idle.
      while (answer.find("body=0") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << i;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  Client slow(port());
  slow.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Slow: ");

  Client scraper(port());
  GiveUpAfter(scraper, 10);
  EXPECT_EQ(scraper.Get("/metrics").result_int(), 200);

  // Connections made to give way end their threads and close their descriptors.
  int threads = 0;
  int server_sockets = 0;
  // Threads may end a little after their connection is dropped, so the counts are polled, for
  // about 5 seconds at most.
  for (int i = 0; i < 500; ++i) {
    threads = Threads() - threads_before;
    // Takes away the client ends, the 2000 plain sockets plus slow and scraper, leaving the
    // server's. The listening socket was already open in the baseline.
    server_sockets = Sockets() - sockets_before - (kIdle + 2);
    if (threads <= kCap && server_sockets <= kCap) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(threads, kCap);
  EXPECT_LE(server_sockets, kCap);
  for (const int fd : idle) ::close(fd);
}

// A bare connection that takes at most a few KiB at a time, sends `request` and reads
// nothing: what the server writes beyond that stays queued on the server's side.
int SendAndNeverRead(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server reset `fd` (waiting up to `wait_ms` for it), as it does when it cuts
// an answer short. Nothing is read: a reset shows beside unread bytes.
bool ResetByServer(int fd, int wait_ms) {
  pollfd watched{.fd = fd, .events = 0, .revents = 0};
  return ::poll(&watched, 1, wait_ms) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// An answer far larger than any socket buffer, whose handler says whether all of it went.
void HandleLarge(Router& router, std::promise<bool>& sent_all) {
  router.Handle("/large", [&sent_all](const Request&, ResponseWriter& writer) {
    const std::string piece = Pattern(64 << 10);
    bool ok = true;
    for (int i = 0; i < 256 && ok; ++i) ok = writer.Write(piece);  // 16 MiB
    sent_all.set_value(ok);
  });
}

TEST_F(ServerTest, AnswersGetTheirWriteTimeFromTheFirstByte) {
  std::promise<bool> sent_all;
  HandleLarge(router_, sent_all);
  router_.Handle("/late", [](const Request&, ResponseWriter& writer) {
    // The handler's own time before its first byte is not the answer's.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    writer.Write(Pattern(1 << 20));
  });
  server_.set_limits({.write = std::chrono::milliseconds(300)});
  Start();

  Client late(port());
  EXPECT_EQ(late.Get("/late").body(), Pattern(1 << 20));

  // A client that takes nothing is reset once the time is up, and its handler learns that
  // the rest did not go.
  const int never = SendAndNeverRead(port(), "GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_GE(never, 0);
  std::future<bool> sent = sent_all.get_future();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(ResetByServer(never, 10000));
  ::close(never);

  // Nor can a client that takes a little now and then hold its answer longer.
  Client trickle(port());
  trickle.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  GiveUpAfter(trickle, 10);
  std::size_t received = 0;
  boost::system::error_code ec;
  for (int i = 0; i < 200 && !ec; ++i) {
    char some[4096];
    received += trickle.socket().read_some(asio::buffer(some), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::eof) << ec.message();
  EXPECT_LT(received, std::size_t{16} << 20);

  Client after(port());
  EXPECT_EQ(after.Get("/metrics").result_int(), 200);
}

TEST_F(ServerTest, AtTheCapAStalledAnswerGivesWayFirst) {
  std::promise<bool> sent_all;
  HandleLarge(router_, sent_all);
  RouteSlow();
  server_.set_limits({.write = std::chrono::milliseconds(60000),
                      .max_connections = 3,
                      .stalled_answer = std::chrono::milliseconds(200)});
  Start();

  Client idle(port());
  EXPECT_EQ(idle.Get("/metrics").result_int(), 200);
  Client slow(port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  WaitForSlow();
  const int stalled = SendAndNeverRead(port(), "GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_GE(stalled, 0);
  // Well past the grace: its first write waited at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  // The newcomer takes the stalled answer's place, not the idle connection's nor that of
  // the answer still being made.
  {
    Client newcomer(port());
    GiveUpAfter(newcomer, 10);
    EXPECT_EQ(newcomer.Get("/metrics").result_int(), 200);
  }
  EXPECT_TRUE(ResetByServer(stalled, 10000));
  ::close(stalled);
  EXPECT_EQ(idle.Get("/metrics").result_int(), 200);
  ReleaseSlow();
  EXPECT_EQ(slow.Read().body(), "slow done");
}

// Large heads count against one budget from when they are read until their answer is done,
// so that many connections cannot make the server hold a large head each.
TEST_F(ServerTest, LargeRequestsShareABudgetUntilTheirAnswersAreDone) {
  RouteSlow();
  server_.set_limits({.max_large_request_bytes = 100 * 1024});
  Start();
  const auto large = [](std::string_view path) {
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: t\r\nX: " + std::string(60 * 1024, 'x') + "\r\n\r\n";
  };
  Client held(port());
  GiveUpAfter(held, 10);
  held.Send(large("/slow"));
  WaitForSlow();

  Client refused(port());
  GiveUpAfter(refused, 10);
  refused.Send(large("/metrics"));
  const Response answer = refused.Read();
  EXPECT_EQ(answer.result_int(), 503);
  EXPECT_EQ(answer.body(), "503 Service Unavailable: too many large requests");
  EXPECT_TRUE(refused.ClosedByServer());
  // Small requests never count.
  Client small(port());
  EXPECT_EQ(small.Get("/metrics").result_int(), 200);

  ReleaseSlow();
  EXPECT_EQ(held.Read().body(), "slow done");
  // Its answer done, the first request's bytes are given back (once its worker is done with
  // it, a moment after the answer's last byte), and a large head may come again.
  EXPECT_TRUE(test_support::Eventually([&] {
    Client again(port());
    GiveUpAfter(again, 10);
    again.Send(large("/metrics"));
    return again.Read().result_int() == 200;
  }));
}

TEST_F(ServerTest, AtTheCapANewConnectionWaitsAMomentForRoomThenGets503) {
  RouteSlow();
  server_.set_limits({.max_connections = 1, .wait_for_room = std::chrono::milliseconds(1000)});
  Start();
  Client slow(port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  WaitForSlow();

  {
    Client refused(port());
    GiveUpAfter(refused, 10);
    const Response answer = refused.Get("/metrics");
    EXPECT_EQ(answer.result_int(), 503);
    EXPECT_EQ(answer.body(), "503 Service Unavailable: too many connections");
  }
  // Room that comes while it waits is its: the slow answer ends and its connection, idle
  // then, gives way.
  Client waiting(port());
  GiveUpAfter(waiting, 10);
  waiting.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ReleaseSlow();
  EXPECT_EQ(slow.Read().body(), "slow done");
  EXPECT_EQ(waiting.Read().result_int(), 200);
}

TEST_F(ServerTest, IdleConnectionsHoldNoThreadAndStayUsable) {
  constexpr int kConnections = 300;
  const int threads_before = Threads();
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
  Start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_EQ(idle.back()->Get("/metrics").result_int(), 200) << i;
  }
  // The serving thread and a few workers of the pool, whatever the number of connections.
  EXPECT_LT(Threads() - threads_before, 20);
  for (const int i : {0, kConnections / 2, kConnections - 1}) {
    EXPECT_EQ(idle[i]->Get("/metrics").body(), "method=GET path=/metrics body=0") << i;
  }
}

// Every worker of the pool busy with tasks of others until released.
class BusyPool {
 public:
  BusyPool() {
    for (;;) {
      util::WorkerPool::Task task = [this] {
        std::unique_lock lock(mu_);
        ++running_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --running_;
        changed_.notify_all();
      };
      std::lock_guard lock(mu_);
      if (!util::WorkerPool::Shared().TrySubmit(task)) break;
      ++given_;
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return running_ == given_; });
  }
  // Once every task has let go of it.
  ~BusyPool() {
    std::unique_lock lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return running_ == 0; });
  }
  bool released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int given_ = 0;
  int running_ = 0;
  bool released_ = false;
};

TEST_F(ServerTest, WhenNoWorkerIsFreeRequestsWaitAndStalledAnswersGiveWay) {
  std::promise<bool> sent_all;
  HandleLarge(router_, sent_all);
  std::thread::id serving_thread;
  std::atomic<std::thread::id> answering_thread;
  router_.Handle("/where", [&answering_thread](const Request&, ResponseWriter& writer) {
    answering_thread = std::this_thread::get_id();
    writer.Write("here");
  });
  server_.set_limits({.stalled_answer = std::chrono::milliseconds(200)});
  Start();
  serving_thread = serving_.get_id();
  // An answer whose client takes nothing holds its worker; the pool's other workers are busy.
  const int stalled = SendAndNeverRead(port(), "GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_GE(stalled, 0);
  auto pool = std::make_unique<BusyPool>();

  // The request waits in the server, not lost nor answered on the serving thread, until the
  // stalled answer, past its grace, gives its worker way.
  Client waiting(port());
  GiveUpAfter(waiting, 10);
  EXPECT_EQ(waiting.Get("/where").body(), "here");
  EXPECT_FALSE(pool->released());
  EXPECT_NE(answering_thread, serving_thread);
  EXPECT_TRUE(ResetByServer(stalled, 10000));
  ::close(stalled);
  EXPECT_FALSE(sent_all.get_future().get());
  pool.reset();
  EXPECT_EQ(waiting.Get("/where").body(), "here");
}

TEST_F(ServerTest, CloseEndsServingWhileAnAnswerIsUnderWay) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  router_.Handle("/slow", [&](const Request&, ResponseWriter& writer) {
    started.set_value();
    released.wait();
    writer.Write("too late");
    done.set_value();
  });
  Start();
  Client slow(port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  Client idle(port());
  EXPECT_EQ(idle.Get("/metrics").result_int(), 200);
  started.get_future().wait();

  server_.Close();
  serving_.join();  // the loop ends without waiting for the handler
  EXPECT_EQ(served_, "http: Server closed");
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(slow.ClosedByServer());
  release.set_value();
  done.get_future().wait();
}

TEST(DefaultRouterTest, ServesTheVariablesPage) {
  Server server;
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&server] { (void)server.Serve(DefaultRouter().AsHandler()); });
  {
    Client client(server.port());
    const Response vars = client.Get("/debug/vars");
    // EXPECT and not ASSERT inside this block: leaving the test early would destroy a std::thread
    // not yet joined, which ends the process.
    EXPECT_EQ(vars.result_int(), 200);
    EXPECT_EQ(vars["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(vars.body().rfind("{\n\"cmdline\": [", 0), 0u) << vars.body();
    EXPECT_NE(vars.body().find("],\n\"memstats\": {"), std::string::npos) << vars.body();
    EXPECT_EQ(client.Get("/").result_int(), 404);
    EXPECT_EQ(client.Get("/debug/vars/").result_int(), 404);
  }
  // Must come before the join, which would otherwise wait for a Serve that is still running.
  server.Close();
  serving.join();
}

TEST(RouterTest, RefusesDuplicateAndUncleanRoutes) {
  Router router;
  router.Handle("/metrics", [](const Request&, ResponseWriter&) {});
  EXPECT_THROW(router.Handle("/metrics", [](const Request&, ResponseWriter&) {}),
               std::invalid_argument);
  // A request for //x is redirected to /x, so a route under the unclean path could not be reached.
  EXPECT_THROW(router.Handle("//x", [](const Request&, ResponseWriter&) {}), std::invalid_argument);
}

}  // namespace
}  // namespace mirt::http_server
