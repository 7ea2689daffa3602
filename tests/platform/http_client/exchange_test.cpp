#include "platform/http_client/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/collecting_sink.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace mirt::http_client {
namespace {

using test_support::CollectingSink;
using test_support::Eventually;
using test_support::HttpReply;
using test_support::LoopbackServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

LoopbackServer::Handler Answer(std::string bytes) {
  return [bytes](const RecordedRequest&) { return Reply{bytes}; };
}

// Every behaviour holds for both transports: the own one that plain
// addresses take, and libcurl, which https and proxied addresses take.
class ExchangeTest : public ::testing::TestWithParam<Transport> {
 protected:
  Options Opts(Options options = {}) const {
    options.transport = GetParam();
    return options;
  }
  util::Result<Response> Get(const std::string& url, BodySink& sink, Options options = {}) {
    return Exchange({.method = "GET", .url = url}, sink, Opts(options));
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, ExchangeTest,
                         ::testing::Values(Transport::kChosen, Transport::kLibcurl),
                         [](const auto& info) {
                           return info.param == Transport::kChosen ? "Own" : "Libcurl";
                         });

TEST_P(ExchangeTest, GetSendsOnlyItsOwnHeadersAndTheCallers) {
  LoopbackServer server(Answer(HttpReply(200, "{\"a\":1}")));
  const std::string_view headers[] = {"authorization: Basic dG9rZW4="};
  CollectingSink sink;
  auto response = Exchange(
      {.method = "GET", .url = server.Url() + "/v1//a%20b", .headers = headers}, sink, Opts());
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(sink.body, "{\"a\":1}");
  const RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1//a%20b");
  EXPECT_THAT(request.HeaderNames(),
              UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding", "authorization"));
  EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.Header("User-Agent"), "mirt-exporter/0.1");
  EXPECT_EQ(request.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(request.Header("authorization"), "Basic dG9rZW4=");
}

TEST_P(ExchangeTest, PostSendsTheBodyWithLengthOnly) {
  LoopbackServer server(Answer(HttpReply(200, "")));
  // Large enough that libcurl would otherwise ask "Expect: 100-continue".
  const std::string big(1100 * 1024, 'x');
  for (const std::string& body : {std::string("{\"id\":\"p\"}"), std::string(), big}) {
    CollectingSink sink;
    auto response =
        Exchange({.method = "POST", .url = server.Url() + "/p", .body = body}, sink, Opts());
    ASSERT_TRUE(response.ok()) << response.error().text();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_THAT(request.HeaderNames(),
                UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding", "Content-Length"));
  }
  EXPECT_EQ(requests[0].body, "{\"id\":\"p\"}");
  EXPECT_EQ(requests[1].Header("Content-Length"), "0");
  EXPECT_EQ(requests[2].body, big);
}

TEST_P(ExchangeTest, EachExchangeSendsOnlyWhatItsRequestSays) {
  // One thread's exchanges in turn: nothing of one request goes along with the next.
  LoopbackServer server(Answer(HttpReply(200, "{}")));
  const std::string_view headers[] = {"authorization: Basic dG9rZW4="};
  const std::string url = server.Url();
  const std::string urls[] = {url + "/a", url + "/b", url + "/c", url + "/d",
                              url + "/e", url + "/f", url + "/g", url + "/h"};
  const Request requests[] = {
      {.method = "GET", .url = urls[0], .headers = headers},
      {.method = "GET", .url = urls[1]},
      {.method = "PUT", .url = urls[2], .body = "put"},
      {.method = "GET", .url = urls[3]},
      {.method = "POST", .url = urls[4], .body = "post"},
      {.method = "GET", .url = urls[5]},
      {.method = "HEAD", .url = urls[6]},
      {.method = "GET", .url = urls[7]},
  };

  for (const Request& request : requests) {
    CollectingSink sink;
    auto response = Exchange(request, sink, Opts());
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(sink.body, request.method == "HEAD" ? "" : "{}") << request.url;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(requests));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, requests[i].method) << i;
    EXPECT_EQ(seen[i].target, requests[i].url.substr(url.size())) << i;
    EXPECT_EQ(seen[i].body, requests[i].body.value_or("")) << i;
    EXPECT_EQ(seen[i].Header("authorization"), i == 0 ? "Basic dG9rZW4=" : "") << i;
    EXPECT_EQ(seen[i].Header("User-Agent"), "mirt-exporter/0.1") << i;
    EXPECT_EQ(seen[i].Header("Accept-Encoding"), "gzip") << i;
  }
}

TEST_P(ExchangeTest, ReusesTheConnectionOfThePreviousExchange) {
  LoopbackServer server(Answer(HttpReply(200, "{}\n")));
  for (int i = 0; i < 3; ++i) {
    // Stopping right after the value must not cost the connection: the
    // trailing newline has already arrived and is drained.
    CollectingSink sink(2);
    auto response = Get(server.Url() + "/x", sink);
    ASSERT_TRUE(response.ok()) << response.error().text();
    if (i > 0) {
      EXPECT_EQ(response->new_connections, 0);
    }
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_P(ExchangeTest, KeepsAChunkedConnectionWhenTheSinkStopsEarly) {
  // The final chunk has arrived with the rest: it is read, and the connection stays.
  LoopbackServer server(Answer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{}\n\r\n4\r\n    \r\n0\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    CollectingSink sink(2);
    auto response = Get(server.Url() + "/x", sink);
    ASSERT_TRUE(response.ok()) << response.error().text();
  }
  EXPECT_EQ(server.connections(), 1);
}

// Bytes that arrive on a kept connection after its answer belong to no
// request: the connection is dropped, never read as the next answer.
TEST_P(ExchangeTest, NeverReadsUnaskedBytesAsTheNextAnswer) {
  // libcurl 7.88 reuses such a connection; it carries https and proxies only.
  if (GetParam() == Transport::kLibcurl) GTEST_SKIP() << "libcurl's own connection cache";
  const std::string late_answer = HttpReply(200, "{\"stale\":true}");
  const std::string timeout_close =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name;
    std::string later;
    bool close;
  };
  const Case cases[] = {
      {"a late answer", late_answer, false},
      {"408 on the idle connection, then the close", timeout_close, true},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const RecordedRequest& request) {
      Reply reply{HttpReply(200, request.target)};
      if (request.connection == 1) {
        reply.later = c.later;
        reply.close = c.close;
      }
      return reply;
    });
    for (const char* path : {"/first", "/second", "/third"}) {
      CollectingSink sink;
      auto response = Get(server.Url() + path, sink);
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().text();
      EXPECT_EQ(sink.body, path) << c.name;
      // Let the unasked bytes arrive while the connection is idle.
      if (std::string_view(path) == "/first") {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    }
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

TEST_P(ExchangeTest, KeepsAtMostTheAskedNumberOfIdleConnections) {
  // Eight requests held until all have arrived make eight connections at once.
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  LoopbackServer server([&](const RecordedRequest&) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_in.notify_all();
    all_in.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kThreads; });
    return Reply{HttpReply(200, "{}")};
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      CollectingSink sink;
      if (!Get(server.Url() + "/x", sink, {.max_idle_connections = 3}).ok()) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.connections(), kThreads);
  if (GetParam() == Transport::kLibcurl) return;  // libcurl keeps its own cache
  Eventually([&] { return server.open_connections() <= 3; }, std::chrono::seconds(2));
  EXPECT_EQ(server.open_connections(), 3);
}

TEST_P(ExchangeTest, APoolOfItsOwnKeepsItsConnectionsApartAndClosesThemWhenItGoes) {
  LoopbackServer server(Answer(HttpReply(200, "{}")));
  CollectingSink sink;
  ASSERT_TRUE(Get(server.Url() + "/x", sink).ok());
  {
    ConnectionPool pool;
    for (int i = 0; i < 2; ++i) {
      auto response = Get(server.Url() + "/x", sink, {.pool = &pool});
      ASSERT_TRUE(response.ok()) << response.error().text();
      // The first exchange finds none of the process's connections in the pool.
      EXPECT_EQ(response->new_connections, i == 0 ? 1 : 0);
    }
    EXPECT_EQ(server.connections(), 2);
  }
  // The pool's connection is closed, the process's is kept and still carries exchanges.
  Eventually([&] { return server.open_connections() <= 1; }, std::chrono::seconds(2));
  EXPECT_EQ(server.open_connections(), 1);
  auto response = Get(server.Url() + "/x", sink);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->new_connections, 0);
}

TEST_P(ExchangeTest, ConcurrentExchangesShareAPoolOfTheirOwn) {
  LoopbackServer server(Answer(HttpReply(200, "{}")));
  constexpr int kThreads = 4;
  std::atomic<int> failures = 0;
  {
    ConnectionPool pool;  // its libcurl part is made by whichever thread comes first
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          CollectingSink sink;
          if (!Get(server.Url() + "/x", sink, {.max_idle_connections = kThreads, .pool = &pool})
                   .ok()) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(server.connections(), kThreads);
  Eventually([&] { return server.open_connections() == 0; }, std::chrono::seconds(2));
  EXPECT_EQ(server.open_connections(), 0);
}

TEST_P(ExchangeTest, ManyThreadsShareThePool) {
  LoopbackServer server(
      [](const RecordedRequest& request) { return Reply{HttpReply(200, request.target)}; });
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        CollectingSink sink;
        // As many kept as are in use at once: with fewer, how many get closed and opened
        // again depends on how the threads happen to interleave.
        auto response = Get(server.Url() + path, sink, {.max_idle_connections = 4});
        if (!response.ok() || sink.body != path) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requests().size(), 100u);
  // Connections are kept and handed on, never one per request.
  EXPECT_LE(server.connections(), 8);
}

// Scrapes run walks at once, each on its own thread: every thread keeps a
// connection of the pool instead of opening one per request.
TEST_P(ExchangeTest, ConcurrentThreadsKeepTheirConnections) {
  LoopbackServer server([](const RecordedRequest&) { return Reply{HttpReply(200, "{}")}; });
  constexpr int kThreads = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        CollectingSink sink;
        // As many kept as are in use at once, as a parallel walk asks.
        if (!Get(server.Url() + "/x", sink, {.max_idle_connections = kThreads}).ok()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(server.connections(), 2 * kThreads);
}

TEST_P(ExchangeTest, FollowsRedirectsWithTheMethodRules) {
  struct Case {
    int status;
    std::string method_after;
    bool body_after;
  };
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  for (const Case& c : cases) {
    LoopbackServer server([&](const RecordedRequest& request) {
      if (request.target == "/from") {
        return Reply{HttpReply(c.status, "moved", "Location: /to\r\n")};
      }
      return Reply{HttpReply(200, "arrived")};
    });
    CollectingSink sink;
    auto response =
        Exchange({.method = "POST", .url = server.Url() + "/from", .body = "data"}, sink, Opts());
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(sink.body, "arrived") << c.status;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method_after) << c.status;
    EXPECT_EQ(requests[1].body, c.body_after ? "data" : "") << c.status;
    EXPECT_EQ(requests[1].Header("Content-Length").empty(), !c.body_after) << c.status;
  }
}

TEST_P(ExchangeTest, AuthorizationStaysWithItsHost) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.target == "/same") return Reply{HttpReply(302, "", "Location: /end\r\n")};
    if (request.target == "/other") {
      // Same port, another host name.
      const std::string port = request.Header("Host").substr(request.Header("Host").find(':'));
      return Reply{HttpReply(302, "", "Location: http://localhost" + port + "/end\r\n")};
    }
    return Reply{HttpReply(200, "")};
  });
  const std::string_view headers[] = {"authorization: Basic c2VjcmV0"};
  for (const char* path : {"/same", "/other"}) {
    CollectingSink sink;
    auto response =
        Exchange({.method = "GET", .url = server.Url() + path, .headers = headers}, sink, Opts());
    ASSERT_TRUE(response.ok()) << response.error().text();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].Header("authorization"), "Basic c2VjcmV0");
  EXPECT_THAT(requests[3].Header("Host"), StartsWith("localhost:"));
  EXPECT_EQ(requests[3].Header("authorization"), "");
}

TEST_P(ExchangeTest, GivesUpAfterTenRedirects) {
  LoopbackServer server(Answer(HttpReply(302, "", "Location: /again\r\n")));
  CollectingSink sink;
  auto response = Get(server.Url() + "/again", sink);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().text(), HasSubstr("Maximum (10) redirects followed"));
  EXPECT_EQ(server.requests().size(), 11u);
}

// The rule admits one server's addresses only. Whichever transport would carry a hop, one
// outside the rule fails the exchange before anything reaches its server.
TEST_P(ExchangeTest, SendsNoHopOutsideTheCallersRule) {
  LoopbackServer outside(Answer(HttpReply(200, "{\"outside\":1}")));
  const std::string elsewhere = outside.Url() + "/v1/vhosts";
  const std::string elsewhere_tls = "https://127.0.0.1:" + std::to_string(outside.port()) + "/";
  LoopbackServer inside([&](const RecordedRequest& request) {
    if (request.target == "/away")
      return Reply{HttpReply(302, "", "Location: " + elsewhere + "\r\n")};
    if (request.target == "/tls")
      return Reply{HttpReply(307, "", "Location: " + elsewhere_tls + "\r\n")};
    if (request.target == "/here") return Reply{HttpReply(301, "", "Location: /there\r\n")};
    return Reply{HttpReply(200, request.target)};
  });
  const std::string admitted = inside.Url() + "/";
  const HopRule rule{.admits = [&](std::string_view url) { return url.starts_with(admitted); },
                     .name = "the fleet"};
  struct Case {
    std::string url;
    std::string error;  // empty: the exchange succeeds
  };
  const Case cases[] = {
      {inside.Url() + "/here", ""},
      {inside.Url() + "/away", "redirect to a URL outside the fleet"},
      {inside.Url() + "/tls", "redirect to a URL outside the fleet"},
      {elsewhere, "URL outside the fleet"},
  };
  for (const Case& c : cases) {
    CollectingSink sink;
    auto response = Get(c.url, sink, {.hops = &rule});
    if (c.error.empty()) {
      ASSERT_TRUE(response.ok()) << c.url << ": " << response.error().text();
      EXPECT_EQ(sink.body, "/there");
    } else {
      ASSERT_FALSE(response.ok()) << c.url;
      EXPECT_EQ(response.error().text(), "Get \"" + c.url + "\": " + c.error);
      EXPECT_EQ(sink.body, "") << c.url;
    }
  }
  EXPECT_EQ(outside.connections(), 0);
  EXPECT_EQ(inside.requests().size(), 4u);
}

TEST_P(ExchangeTest, ARedirectNotToBeFollowedFailsTheExchange) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.target == "/from") return Reply{HttpReply(302, "moved", "Location: /to\r\n")};
    return Reply{HttpReply(200, "arrived")};
  });
  CollectingSink sink;
  auto response = Get(server.Url() + "/from", sink, {.follow_redirects = false});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text(), "Get \"" + server.Url() + "/from\": redirect (302) to \"" +
                                         server.Url() + "/to\" not followed");
  EXPECT_EQ(sink.body, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Answers that never let a read wait: the exchange still ends, at the head limit or at its
// deadline, instead of reading for as long as the server sends.
TEST_P(ExchangeTest, EndsAnswersThatNeverStop) {
  // Takes every piece, slowly enough that the server's bytes are always waiting to be read.
  class Slow : public BodySink {
   public:
    bool Write(std::string_view) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    }
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string cause;
  };
  const Case cases[] = {
      {"interim heads without end",
       {.bytes = "HTTP/1.1 100 Continue\r\n\r\n",
        .endless = true,
        .filler = "HTTP/1.1 100 Continue\r\n\r\n"},
       "Too large response headers"},
      {"a body without end",
       {.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", .endless = true},
       "Operation timed out"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const RecordedRequest&) { return c.reply; });
    Slow sink;
    auto response =
        Get(server.Url() + "/v1/vhosts", sink, {.timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_THAT(response.error().text(), HasSubstr(c.cause)) << c.name;
  }
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_P(ExchangeTest, DecompressesGzipAnswers) {
  LoopbackServer server(
      Answer(HttpReply(200, Gzip("{\"message\":\"packed\"}"), "Content-Encoding: gzip\r\n")));
  CollectingSink sink;
  auto response = Get(server.Url() + "/z", sink);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(sink.body, "{\"message\":\"packed\"}");
}

TEST_P(ExchangeTest, ReadsEveryFramingOfAnAnswer) {
  struct Case {
    std::string name;
    std::string reply;  // sent twice, on one connection when `kept`
    long status;
    std::string body;
    bool kept;
  };
  const std::string pad(40000, 'p');
  const Case cases[] = {
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\n{\"a\"\r\n3;x=1\r\n:1}\r\n0\r\nTrailer: t\r\n\r\n",
       200, "{\"a\":1}", true},
      {"gzip in chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
           [] {
             const std::string packed = Gzip("{\"b\":2}");
             char size[16];
             std::snprintf(size, sizeof size, "%zx", packed.size());
             return std::string(size) + "\r\n" + packed + "\r\n0\r\n\r\n";
           }(),
       200, "{\"b\":2}", true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + HttpReply(201, "{}"), 201, "{}",
       true},
      {"head longer than a read", HttpReply(200, "{}", "X-Pad: " + pad + "\r\n"), 200, "{}", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"HTTP/1.0 ended by the close", "HTTP/1.0 200 OK\r\n\r\n{\"c\":3}", 200, "{\"c\":3}", false},
      {"close announced", HttpReply(200, "{}", "Connection: close\r\n"), 200, "{}", false},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const RecordedRequest&) { return Reply{c.reply, !c.kept}; });
    for (int i = 0; i < 2; ++i) {
      CollectingSink sink;
      auto response = Get(server.Url() + "/f", sink);
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().text();
      EXPECT_EQ(response->status, c.status) << c.name;
      EXPECT_EQ(sink.body, c.body) << c.name;
    }
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2) << c.name;
  }
}

TEST_P(ExchangeTest, SendsAGetAgainWhenAKeptConnectionWasClosed) {
  // Each answer looks kept-alive, but the server hangs up after it.
  LoopbackServer server([](const RecordedRequest&) { return Reply{HttpReply(200, "{}"), true}; });
  for (const char* path : {"/a", "/b", "/c"}) {
    CollectingSink sink;
    auto response = Get(server.Url() + path, sink);
    ASSERT_TRUE(response.ok()) << path << ": " << response.error().text();
    EXPECT_EQ(sink.body, "{}");
  }
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.requests()) targets.push_back(request.target);
  EXPECT_THAT(targets, ::testing::ElementsAre("/a", "/b", "/c"));
  EXPECT_EQ(server.connections(), 3);
}

TEST_P(ExchangeTest, StopsReadingAnEndlessBody) {
  LoopbackServer server([](const RecordedRequest&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", .endless = true};
  });
  CollectingSink sink(1);
  // Draining an endless body would run into this limit and fail.
  auto response = Get(server.Url() + "/endless", sink, {.timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_LT(sink.body.size(), 64u * 1024);
}

TEST_P(ExchangeTest, ReportsTransportFailures) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.target == "/hang") return Reply{.hang = true};
    // Promises 100 bytes, sends 9, hangs up.
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":\"b\"",
                 .close = true};
  });
  int closed_port;
  {
    LoopbackServer gone(Answer(""));
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {server.Url() + "/hang", "timed out"},
      {server.Url() + "/cut", "transfer closed with 92 bytes remaining"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1/vhosts", "Couldn't connect"},
  };
  for (const Case& c : cases) {
    CollectingSink sink;
    auto response = Get(c.url, sink, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_THAT(response.error().text(), StartsWith("Get \"" + c.url + "\": "));
    EXPECT_THAT(response.error().text(), HasSubstr(c.cause));
  }
}

// The own transport's framing is Beast's parser: strict heads and chunks,
// bounded heads and drains.
TEST(PlainTransportTest, RefusesMalformedAnswersAtOnce) {
  struct Case {
    std::string name;
    std::string reply;
    std::string cause;
  };
  const Case cases[] = {
      {"status of seven digits", "HTTP/1.1 2000000 bogus\r\nContent-Length: 0\r\n\r\n",
       "Weird server reply (bad status): HTTP/1.1 2000000 bogus"},
      {"no status line", "{\"a\":1}\r\n\r\n", "Weird server reply"},
      {"chunk size 1x", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1x\r\na\r\n0\r\n\r\n",
       "Malformed encoding found in chunked-encoding"},
      {"chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\na\r\n",
       "Malformed encoding found in chunked-encoding"},
      {"head ended by bare LFs", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}",
       "Weird server reply (bad reason): HTTP/1.1 200 OK"},
      {"bare LF before the end", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\n{}",
       "Weird server reply"},
      {"bare LF, no end yet", "HTTP/1.1 200 OK\r\nContent-Length: 2\n", "Weird server reply"},
      {"header line without a colon", "HTTP/1.1 200 OK\r\nBogus\r\nContent-Length: 2\r\n\r\n{}",
       "Weird server reply (bad field"},
      {"Transfer-Encoding and Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       "Weird server reply: conflicting framing"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "Weird server reply: conflicting framing"},
      {"head over 64 KiB", HttpReply(200, "{}", "X-Pad: " + std::string(70 * 1024, 'p') + "\r\n"),
       "Too large response headers"},
  };
  for (const Case& c : cases) {
    // Each answer would keep the connection open: nothing may wait for more.
    LoopbackServer server(Answer(c.reply));
    for (int i = 0; i < 2; ++i) {
      CollectingSink sink;
      auto response = Exchange({.method = "GET", .url = server.Url() + "/v1/vhosts"}, sink,
                               {.timeout = std::chrono::seconds(10)});
      ASSERT_FALSE(response.ok()) << c.name;
      EXPECT_THAT(response.error().text(),
                  StartsWith("Get \"" + server.Url() + "/v1/vhosts\": " + c.cause))
          << c.name;
    }
    EXPECT_EQ(server.connections(), 2) << c.name;  // a failed answer's connection goes
  }
}

TEST(PlainTransportTest, DrainsARedirectBodyOnlyAsFarAsItHasArrived) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.target == "/from") {
      return Reply{.bytes =
                       "HTTP/1.1 302 Found\r\nLocation: /to\r\n"
                       "Content-Length: 100000000000\r\n\r\n",
                   .endless = true};
    }
    return Reply{HttpReply(200, "{\"arrived\":1}")};
  });
  CollectingSink sink;
  auto response = Exchange({.method = "GET", .url = server.Url() + "/from"}, sink,
                           {.timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(sink.body, "{\"arrived\":1}");
  EXPECT_EQ(server.connections(), 2);
}

// The pool's own reaper closes a connection once it has been idle for the pool's idle time,
// with no exchange coming to find it expired.
TEST(ConnectionPoolTest, ClosesIdleConnectionsWhenTheirTimeEnds) {
  LoopbackServer server(Answer(HttpReply(200, "{}")));
  ConnectionPool pool(std::chrono::milliseconds(100));
  ConnectionPool lasting;
  for (ConnectionPool* used : {&pool, &lasting}) {
    CollectingSink sink;
    auto response = Exchange({.url = server.Url() + "/x"}, sink, {.pool = used});
    ASSERT_TRUE(response.ok()) << response.error().text();
  }
  Eventually([&] { return server.open_connections() <= 1; }, std::chrono::seconds(5));
  EXPECT_EQ(server.open_connections(), 1);  // the lasting pool's
  CollectingSink sink;
  auto response = Exchange({.url = server.Url() + "/x"}, sink, {.pool = &pool});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->new_connections, 1);
}

TEST_P(ExchangeTest, RejectsBadAddressesBeforeSending) {
  LoopbackServer server(Answer(HttpReply(200, "")));
  const std::string base = server.Url();
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {base + "/a\nb", "invalid control character in URL"},
      {base + "/a%zzb", "invalid URL escape \"%zz\""},
      {base + "/a%4", "invalid URL escape \"%4\""},
      {"ftp://127.0.0.1/", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:1/v1", "unsupported protocol scheme \"\""},
      {"http:///v1", "no Host in request URL"},
  };
  for (const Case& c : cases) {
    CollectingSink sink;
    auto response = Exchange({.method = "POST", .url = c.url, .body = "x"}, sink, Opts());
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_EQ(response.error().text(), "Post \"" + c.url + "\": " + c.error);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_P(ExchangeTest, MasksPasswordsInErrors) {
  CollectingSink sink;
  auto response = Get("http://admin:s3cret@127.0.0.1:1/v1/vhosts", sink);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().text(),
              StartsWith("Get \"http://admin:xxxxx@127.0.0.1:1/v1/vhosts\": "));
  EXPECT_THAT(response.error().text(), ::testing::Not(HasSubstr("s3cret")));

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://u:p@h/x", "http://u:xxxxx@h/x"},
      {"https://u:p:q@h:1?a@b", "https://u:xxxxx@h:1?a@b"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/p:q@r", "http://h/p:q@r"},
      {"http://u:@h", "http://u:xxxxx@h"},
      // Passwords with unescaped "/", "#" or "?" make the address malformed,
      // and the error shows it: the password is masked all the same.
      {"http://u:pa/ss@h:1/v1", "http://u:xxxxx@h:1/v1"},
      {"http://u:pa#ss@h", "http://u:xxxxx@h"},
      {"http://u:a?b/c@d@h/x", "http://u:xxxxx@h/x"},
      {"http:/u:p/q@h", "http:/u:xxxxx@h"},
      {"u:p/q@h", "u:xxxxx@h"},
      // A port followed by a path with "@" is a valid address, left as it is.
      {"http://h:8080/api@v1", "http://h:8080/api@v1"},
      {"http://h/a@b", "http://h/a@b"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactUrl(url), want) << url;
}

}  // namespace
}  // namespace mirt::http_client
