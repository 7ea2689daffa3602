// The operations against a loopback server standing in for the media server.
#include "api/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"
#include "support/loopback_server.h"

namespace mirt::api {
namespace {

using test_support::HttpReply;
using test_support::LoopbackServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

LoopbackServer::Handler Answer(int status, std::string body) {
  return [=](const RecordedRequest&) { return Reply{HttpReply(status, body)}; };
}

Client ClientOf(const LoopbackServer& server, std::string suffix = "") {
  Client client;
  client.URL = server.Url() + suffix;
  SetToken(client, "user:token");
  return client;
}

TEST(OperationsTest, SendMethodPathAndBody) {
  LoopbackServer server(Answer(200, R"({"statusCode":200})"));
  Client client = ClientOf(server);
  client.DefaultVHost = "";
  client.DefaultApp = "app";
  ResponsePushStart start;
  start.ID = "p1";
  struct Case {
    std::function<bool()> call;  // true when the operation succeeded
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {[&] { return RequestListVHosts(client).ok(); }, "GET", "/v1/vhosts", ""},
      {[&] { return RequestListApps(client, "a b").ok(); }, "GET", "/v1/vhosts/a%20b/apps", ""},
      {[&] { return RequestListStreams(client, "a/b", "?").ok(); }, "GET",
       "/v1/vhosts/a%2Fb/apps/%3F/streams", ""},
      {[&] { return RequestPushStatus(client, "v", "%").ok(); }, "GET",
       "/v1/vhosts/v/apps/%25:pushes", ""},
      {[&] { return !StartPush(client, "v", "a", &start).error; }, "POST",
       "/v1/vhosts/v/apps/a:startPush",
       R"({"id":"p1","stream":null,"protocol":"","url":"","streamKey":""})"},
      {[&] { return !StartPush(client, "v", "a", nullptr).error; }, "POST",
       "/v1/vhosts/v/apps/a:startPush", "null"},
      {[&] { return DeletePush(client, "v", "a", "p1").ok(); }, "POST",
       "/v1/vhosts/v/apps/a:stopPush", R"({"id":"p1"})"},
      {[&] { return RequestStatsVHost(client, "é").ok(); }, "GET",
       "/v1/stats/current/vhosts/%C3%A9", ""},
      {[&] { return RequestStatsApp(client, "v", "a").ok(); }, "GET",
       "/v1/stats/current/vhosts/v/apps/a", ""},
      {[&] { return RequestStatsStream(client, "v", "a", "#s").ok(); }, "GET",
       "/v1/stats/current/vhosts/v/apps/a/streams/%23s", ""},
      {[&] { return RequestDefaultListApps(client).ok(); }, "GET", "/v1/vhosts//apps", ""},
      {[&] { return RequestDefaultListStreams(client).ok(); }, "GET",
       "/v1/vhosts//apps/app/streams", ""},
      {[&] { return RequestPushStatusDefault(client).ok(); }, "GET", "/v1/vhosts//apps/app:pushes",
       ""},
      {[&] { return !StartPushDefault(client, nullptr).error; }, "POST",
       "/v1/vhosts//apps/app:startPush", "null"},
      {[&] { return DeletePushDefault(client, "x").ok(); }, "POST", "/v1/vhosts//apps/app:stopPush",
       R"({"id":"x"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(c.call()) << c.target;
    const RecordedRequest request = server.requests().at(i);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body) << c.target;
    EXPECT_EQ(request.Header("authorization"), "Basic dXNlcjp0b2tlbg==");
    if (c.method == "GET") {
      EXPECT_THAT(request.HeaderNames(),
                  UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding", "authorization"));
    } else {
      EXPECT_THAT(request.HeaderNames(),
                  UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding", "authorization",
                                       "Content-Length"));
    }
  }
  // One kept-alive connection served them all.
  EXPECT_EQ(server.connections(), 1);
}

TEST(OperationsTest, AddressIsUrlFollowedByPath) {
  LoopbackServer server(Answer(200, "{}"));
  for (const std::string suffix : {"", "/", "/prefix"}) {
    ASSERT_TRUE(RequestListVHosts(ClientOf(server, suffix)).ok());
  }
  Client no_token = ClientOf(server);
  no_token.Token = "";
  ASSERT_TRUE(RequestListVHosts(no_token).ok());
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/v1/vhosts");
  EXPECT_EQ(requests[1].target, "//v1/vhosts");
  EXPECT_EQ(requests[2].target, "/prefix/v1/vhosts");
  // The scheme word alone, no credentials.
  EXPECT_THAT(requests[3].Header("authorization"), StartsWith("Basic"));
  EXPECT_EQ(requests[3].Header("authorization").find_first_not_of("Basic "), std::string::npos);
}

TEST(OperationsTest, HttpStatusOutside2xxFailsTheCallWhateverTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: a success
  };
  const Case cases[] = {
      {401, R"({"message":"Unauthorized"})", "the media server answered 401 Unauthorized"},
      {403, "{}", "the media server answered 403 Forbidden"},
      {500, R"({"statusCode":null})", "the media server answered 500 Internal Server Error"},
      {502, R"({"statusCode":200,"message":"OK","response":["v"]})",
       "the media server answered 502 Bad Gateway"},
      {404, R"({"statusCode":404,"message":"gone"})", "the media server answered 404 Not Found"},
      {503, "", "the media server answered 503 Service Unavailable"},
      {555, "{}", "the media server answered 555"},
      {201, R"({"statusCode":200,"message":"Created"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server(Answer(c.status, c.body));
    const Client client = ClientOf(server);
    auto list = RequestListVHosts(client);
    const util::Status stop = DeletePush(client, "v", "a", "p");
    const StartPushResult start = StartPush(client, "v", "a", nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(list.ok()) << list.error().text();
      EXPECT_EQ(list->Message, "Created");
      EXPECT_TRUE(stop.ok());
      EXPECT_FALSE(start.error);
      continue;
    }
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().text(), c.error);
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().text(), c.error);
    ASSERT_TRUE(start.error);
    EXPECT_EQ(start.error->text(), c.error);
  }
}

TEST(OperationsTest, FailedStartKeepsTheMessageOfAWholeBody) {
  LoopbackServer server(Answer(409, R"({"statusCode":409,"message":"already pushing"})"));
  const StartPushResult start = StartPush(ClientOf(server), "v", "a", nullptr);
  ASSERT_TRUE(start.error);
  EXPECT_EQ(start.error->text(), "the media server answered 409 Conflict");
  EXPECT_EQ(start.status.StatusCode, 409);
  EXPECT_EQ(start.status.Message, "already pushing");
}

TEST(OperationsTest, TheMediaServersOwnNotFoundIsEmptyWhereTheCallerSaysSo) {
  const Limits gone_is_empty{.not_found_is_empty = true};
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {404, R"({"statusCode":404,"message":"Could not find the application"})", true},
      // A proxy's or gateway's 404, or a body that says otherwise: a failure all the same.
      {404, R"({"message":"Not Found"})", false},
      {404, R"({"statusCode":200,"response":["s"]})", false},
      {404, "<html>404</html>", false},
      {410, R"({"statusCode":410})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackServer server(Answer(c.status, c.body));
    auto streams = RequestListStreams(ClientOf(server), "v", "a", gone_is_empty);
    ASSERT_EQ(streams.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(streams->StatusCode, 404);
      EXPECT_FALSE(streams->Data.has_value());
    } else {
      EXPECT_THAT(streams.error().text(), StartsWith("the media server answered 4"));
    }
  }
}

TEST(OperationsTest, StartPushReadsTheSinglePushItIsAnsweredWith) {
  LoopbackServer server(Answer(200, R"({"statusCode":200,"response":{"id":"p1","vhost":"v"}})"));
  const StartPushResult result = StartPush(ClientOf(server), "v", "a", nullptr);
  ASSERT_FALSE(result.error) << result.error->text();
  ASSERT_EQ(result.status.Data->size(), 1u);
  EXPECT_EQ((*result.status.Data)[0]->ID, "p1");
}

TEST(OperationsTest, BadAnswers) {
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  LoopbackServer server([&](const RecordedRequest& request) {
    if (request.target.find(":stopPush") != std::string::npos) {
      return Reply{
          HttpReply(200, request.body == R"({"id":"empty"})" ? "" : R"({"statusCode":409})")};
    }
    if (request.target.find("cut") != std::string::npos) {
      return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"response\":[\"a\"", true};
    }
    // A proxy's error page behind a status of success.
    return Reply{HttpReply(200, html)};
  });
  const Client client = ClientOf(server);
  auto list = RequestListVHosts(client);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "json: invalid character '<' at offset 0");

  const StartPushResult start = StartPush(client, "v", "a", nullptr);
  ASSERT_TRUE(start.error);
  EXPECT_EQ(start.error->text(), "json: invalid character '<' at offset 0");
  EXPECT_EQ(start.status.StatusCode, 0);
  EXPECT_FALSE(start.status.Data.has_value());

  auto cut = RequestListStreams(client, "cut", "a");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "json: unexpected end of input");

  EXPECT_EQ(DeletePush(client, "v", "a", "empty").error().text(),
            "json: no value before the end of input");
  // A refusal stated in JSON is not the client's error.
  EXPECT_TRUE(DeletePush(client, "v", "a", "refused").ok());
}

TEST(OperationsTest, UnreachableServer) {
  int port;
  {
    LoopbackServer gone(Answer(200, ""));
    port = gone.port();
  }
  Client client;
  client.URL = "http://admin:s3cret@127.0.0.1:" + std::to_string(port);
  const StartPushResult start = StartPush(client, "v", "a", nullptr);
  ASSERT_TRUE(start.error);
  EXPECT_THAT(start.error->text(),
              StartsWith("Post \"http://admin:xxxxx@127.0.0.1:" + std::to_string(port) +
                         "/v1/vhosts/v/apps/a:startPush\": "));
  EXPECT_THAT(start.error->text(), Not(HasSubstr("s3cret")));
  EXPECT_EQ(start.status.Message, "");
  EXPECT_FALSE(start.status.Data.has_value());

  client.URL = "http://127.0.0.1:" + std::to_string(port) + "/a%zz";
  auto list = RequestListVHosts(client);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().text(), HasSubstr("invalid URL escape"));
}

TEST(OperationsTest, EndlessTrailingDataIsNotRead) {
  LoopbackServer server([](const RecordedRequest&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"statusCode\":7}",
                 .endless = true};
  });
  auto list = RequestListVHosts(ClientOf(server));
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->StatusCode, 7);
}

}  // namespace
}  // namespace mirt::api
