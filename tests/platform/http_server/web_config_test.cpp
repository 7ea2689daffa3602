/*
 * Checks how YAML text becomes TLS, header and user settings, and how bcrypt hashes then decide
 * whether an Authorization value is let in. The parser tests look either at the resulting fields
 * or at the words of the error. The authentication tests build BasicAuth straight from a user map,
 * without the parser, and one of them shares a Limiter with it to decide when bcrypt has a free
 * slot.
 */
#include "platform/http_server/web_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_server/basic_auth.h"
#include "platform/util/base64.h"

namespace mirt::http_server {
namespace {

// bcrypt of "s3cret" at cost 4.
constexpr char kHash[] = "$2b$04$8zfxn/kuoEadNP7y2EZ9puuwVPEUvnZYOjSn7oydtS5KNiHh66PNS";

TEST(WebConfigTest, AcceptsTheWholeFormatAndTakesPathsFromTheFolder) {
  // The raw string ends inside an open YAML quote, so kHash can be spliced in and the quote closed
  // after it. The std::string wrapper is needed because + cannot join a literal to a char array.
  auto web = ParseWebConfig(std::string(R"(
tls_server_config:
  cert_file: tls/server.crt
  key_file: /abs/server.key
  client_auth_type: VerifyClientCertIfGiven
  client_ca_file: ca.crt
  min_version: TLS13
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers: {X-Frame-Options: deny}
basic_auth_users:
  dear: $2y$14$cccccccccccccccccccccuwqT3KGgp4o0JScNqbgRqMGJbOYFqtLC
  prometheus: ')") + kHash + "'\n",
                            "/etc/mirt");
  ASSERT_TRUE(web.ok()) << web.error().text();
  ASSERT_TRUE(web->tls);
  EXPECT_EQ(web->tls->cert_file, "/etc/mirt/tls/server.crt");
  EXPECT_EQ(web->tls->key_file, "/abs/server.key");
  EXPECT_EQ(web->tls->client_ca_file, "/etc/mirt/ca.crt");
  EXPECT_EQ(web->tls->client_auth, ClientAuth::kVerifyClientCertIfGiven);
  ASSERT_EQ(web->headers.size(), 1u);
  EXPECT_EQ(web->headers[0].name, "X-Frame-Options");
  EXPECT_EQ(web->basic_auth_users.at("prometheus"), kHash);
  // This hash has cost 14; the next test refuses cost 15, which pins the limit from both sides.
  EXPECT_EQ(web->basic_auth_users.count("dear"), 1u);  // the costliest accepted
  // Empty text is a valid config that leaves TLS unset, not an error.
  auto empty = ParseWebConfig("", ".");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->tls);
}

TEST(WebConfigTest, RefusesWhatItCannotApplyByName) {
  // Each TLS row except the one about the missing cert_file gives both files, so that error cannot
  // hide the one under test. The second string is just a fragment of the expected message.
  const std::pair<const char*, const char*> cases[] = {
      {"tls_server_config: {cert_file: a, key_file: b, certfile: c}",
       "unknown key 'tls_server_config.certfile'"},
      {"tls_server_config: {key_file: b}", "'tls_server_config': missing cert_file"},
      {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: Always}",
       "unknown client_auth_type Always"},
      {"tls_server_config: {cert_file: a, key_file: b, client_ca_file: c}",
       "asks for no client certificate"},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS13, max_version: TLS12}",
       "max_version is below min_version"},
      // OpenSSL 3 negotiates neither at its default security level.
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS10}",
       "'tls_server_config.min_version': TLS10 is not supported"},
      {"tls_server_config: {cert_file: a, key_file: b, max_version: TLS11}",
       "'tls_server_config.max_version': TLS11 is not supported"},
      {"tls_server_config: {cert_file: a, key_file: b, curve_preferences: [X25519]}",
       "'tls_server_config.curve_preferences': not supported"},
      {"http_server_config: {headers: {Content-Type: x}}", "set by the server itself"},
      {"http_server_config: {headers: {'X Bad': x}}", "not a valid header name"},
      {"http_server_config: {http2: true}", "HTTP/2 is not supported"},
      {"basic_auth_users: {alice: hunter2}", "'basic_auth_users.alice': not a bcrypt hash"},
      {"basic_auth_users: {alice: $1$abc$def}", "not a bcrypt hash"},
      // One verification of cost 31 would hold a core for minutes.
      {"basic_auth_users: {alice: $2y$31$cccccccccccccccccccccuwqT3KGgp4o0JScNqbgRqMGJbOYFqtLC}",
       "'basic_auth_users.alice': bcrypt cost 31 is above 14"},
      {"basic_auth_users: {bob: $2b$15$cccccccccccccccccccccuwqT3KGgp4o0JScNqbgRqMGJbOYFqtLC}",
       "'basic_auth_users.bob': bcrypt cost 15 is above 14"},
      {"basic_auth_users: {'a:b': x}", "hold no ':'"},
      {"rate_limit: {interval: 1s}", "'rate_limit': not supported"},
      {"unknown: 1", "unknown key 'unknown'"},
  };
  for (const auto& [yaml, words] : cases) {
    auto web = ParseWebConfig(yaml, ".");
    ASSERT_FALSE(web.ok()) << yaml;
    EXPECT_NE(web.error().text().find(words), std::string::npos) << web.error().text();
    // A password written in plain text is never shown back.
    EXPECT_EQ(web.error().text().find("hunter2"), std::string::npos);
  }
}

// The argument is encoded as it stands, so callers can also pass malformed credentials, such as a
// name without a colon.
std::string Basic(std::string_view user_password) {
  return "Basic " + util::Base64Encode(user_password);
}

TEST(BasicAuthTest, AllowsOnlyTheRightUserAndPassword) {
  const BasicAuth auth(std::map<std::string, std::string, std::less<>>{{"prometheus", kHash}});
  for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
    EXPECT_TRUE(auth.Allows(Basic("prometheus:s3cret")));
    // The scheme name is matched without regard to case.
    EXPECT_TRUE(auth.Allows("basic " + util::Base64Encode("prometheus:s3cret")));
    // The trailing space belongs to the password, so this near miss must fail even once the right
    // password is cached.
    EXPECT_FALSE(auth.Allows(Basic("prometheus:s3cret ")));
    EXPECT_FALSE(auth.Allows(Basic("prometheus:")));
    EXPECT_FALSE(auth.Allows(Basic("other:s3cret")));
    EXPECT_FALSE(auth.Allows(Basic("prometheus")));
    EXPECT_FALSE(auth.Allows("Bearer " + util::Base64Encode("prometheus:s3cret")));
    EXPECT_FALSE(auth.Allows("Basic not-base64"));
    EXPECT_FALSE(auth.Allows(""));
  }
}

// With a cheaper hash, an unknown name would be refused sooner than a wrong password for bob, and
// the timing would tell which names exist.
TEST(BasicAuthTest, UnknownUsersAreCheckedAgainstTheCostliestHash) {
  const std::string cheap = kHash;  // cost 4
  const std::string dear = "$2y$12$cccccccccccccccccccccuwqT3KGgp4o0JScNqbgRqMGJbOYFqtLC";
  const std::string middle = "$2a$10$cccccccccccccccccccccuwqT3KGgp4o0JScNqbgRqMGJbOYFqtLC";
  EXPECT_EQ(HashForUnknownUsers({{"alice", cheap}, {"bob", dear}, {"carol", middle}}), dear);
  // The cost must be compared as a number: by plain text order "$2b$04" would beat "$2a$10".
  EXPECT_EQ(HashForUnknownUsers({{"alice", middle}, {"bob", cheap}}), middle);
}

TEST(LimiterTest, GivesOutItsSlotsAndAWaiterTheOneFreedWhileItWaits) {
  Limiter quick(2, std::chrono::milliseconds(10));
  EXPECT_TRUE(quick.TryAcquire());
  EXPECT_TRUE(quick.TryAcquire());
  // Both slots are taken, so this call gives up after 10 ms.
  EXPECT_FALSE(quick.TryAcquire());
  quick.Release();
  EXPECT_TRUE(quick.TryAcquire());

  Limiter patient(1, std::chrono::seconds(30));
  ASSERT_TRUE(patient.TryAcquire());
  std::promise<bool> got;
  // The thread may call TryAcquire before or after the Release below; it gets the slot either way,
  // well within 30 seconds.
  std::thread waiter([&] { got.set_value(patient.TryAcquire()); });
  patient.Release();
  // An ASSERT here could return before the join, and destroying a joinable std::thread ends the
  // process.
  EXPECT_TRUE(got.get_future().get());
  waiter.join();
}

TEST(BasicAuthTest, AVerifiedPasswordNeverWaitsForBcryptAndTheRestGoWithout) {
  auto limiter = std::make_shared<Limiter>(1, std::chrono::milliseconds(10));
  const BasicAuth auth({{"prometheus", kHash}, {"other", kHash}}, limiter);
  EXPECT_TRUE(auth.Allows(Basic("prometheus:s3cret")));  // verified, from now on cached

  // Succeeds only if the verification above gave its slot back.
  ASSERT_TRUE(limiter->TryAcquire());  // bcrypt busy for as long as the test holds it
  EXPECT_TRUE(auth.Allows(Basic("prometheus:s3cret")));
  EXPECT_FALSE(auth.Allows(Basic("other:s3cret")));  // right, but bcrypt had no room for it
  EXPECT_FALSE(auth.Allows(Basic("prometheus:wrong")));
  limiter->Release();
  // The earlier refusal for want of a slot must not be remembered as a wrong password.
  EXPECT_TRUE(auth.Allows(Basic("other:s3cret")));
}

}  // namespace
}  // namespace mirt::http_server
