// Its own executable: the proxy variables are read once per process, at the
// first exchange, so no other exchange may run before this test sets them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http_client/exchange.h"
#include "support/collecting_sink.h"
#include "support/loopback_server.h"

namespace mirt::http_client {
namespace {

using test_support::CollectingSink;
using test_support::HttpReply;
using test_support::LoopbackServer;
using test_support::RecordedRequest;
using test_support::Reply;

TEST(ProxyTest, UpperCaseHttpProxyIsUsedButNotForLoopback) {
  // The proxy is a loopback server too; the proxied host is never resolved.
  LoopbackServer proxy([](const RecordedRequest&) { return Reply{HttpReply(200, "{}")}; });
  LoopbackServer direct([](const RecordedRequest&) { return Reply{HttpReply(200, "{}")}; });
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  unsetenv("http_proxy");
  CollectingSink sink;
  for (const std::string& url :
       {std::string("http://media.invalid/v1/vhosts"), direct.Url() + "/v1/vhosts"}) {
    auto response = Exchange({.url = url}, sink);
    ASSERT_TRUE(response.ok()) << response.error().text();
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://media.invalid/v1/vhosts");
  EXPECT_EQ(direct.requests().size(), 1u);
}

}  // namespace
}  // namespace mirt::http_client
