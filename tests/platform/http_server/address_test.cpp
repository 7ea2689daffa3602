/*
 * Feeds listen addresses in Go's notation to ResolveListenAddress and compares either the host and
 * port it yields or the exact error text, then checks that Server::Listen passes the same errors
 * on. The server tests bind real loopback sockets, using port 0 so that the kernel picks a free
 * one.
 */
#include "platform/http_server/address.h"

#include <gtest/gtest.h>

#include "platform/http_server/server.h"

namespace mirt::http_server {
namespace {

TEST(ResolveListenAddressTest, AcceptsGoNotation) {
  const struct {
    const char* address;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {":8080", "", 8080},
      {"", "", 80},
      {":http", "", 80},
      {"[::1]:81", "::1", 81},
      {"localhost:82", "127.0.0.1", 82},
      {"127.0.0.1:", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    const auto endpoint = ResolveListenAddress(c.address);
    ASSERT_TRUE(endpoint.ok()) << c.address << ": " << endpoint.error().text();
    EXPECT_EQ(endpoint->host, c.host) << c.address;
    EXPECT_EQ(endpoint->port, c.port) << c.address;
  }
}

TEST(ResolveListenAddressTest, ErrorsNameTheAddressAndTheCause) {
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"foo", "listen tcp: address foo: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    const auto endpoint = ResolveListenAddress(c.address);
    ASSERT_FALSE(endpoint.ok()) << c.address;
    EXPECT_EQ(endpoint.error().text(), c.error);
  }
  // The rest of the message comes from the resolver and can differ between systems, so only the
  // prefix is compared.
  const auto unknown = ResolveListenAddress("no-such-host.invalid:80");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u)
      << unknown.error().text();
}

TEST(ServerListenTest, ReportsTheBoundAddressAndABusyPort) {
  Server first;
  const auto bound = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.error().text();
  ASSERT_NE(first.port(), 0);
  EXPECT_EQ(*bound, "127.0.0.1:" + std::to_string(first.port()));

  Server second;
  // first must still be alive here, since its open socket is what makes the port busy.
  const auto busy = second.Listen(*bound);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "listen tcp " + *bound + ": bind: address already in use");

  Server third;
  const auto malformed = third.Listen("foo");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().text(), "listen tcp: address foo: missing port in address");
}

TEST(ServerListenTest, ServeWithoutListeningFails) {
  Server server;
  // Serve runs on the test's own thread, so it has to return an error at once; blocking would hang
  // the test.
  const auto status = server.Serve([](const Request&, ResponseWriter&) {});
  EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace mirt::http_server
