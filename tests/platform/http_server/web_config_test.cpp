/*
 * Checks how a YAML web configuration becomes settings or a refusal, and how Basic credentials are
 * checked against bcrypt hashes. The parser tests pass in text and a folder, then read either the
 * parsed fields or the error text. The credential test builds its user table directly, without the
 * parser, and both halves share one hash.
 */
#include "platform/http_server/web_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/http_server/basic_auth.h"
#include "platform/util/base64.h"

namespace mirt::http_server {
namespace {

// bcrypt of "s3cret" at cost 4.
constexpr char kHash[] = "$2b$04$8zfxn/kuoEadNP7y2EZ9puuwVPEUvnZYOjSn7oydtS5KNiHh66PNS";

TEST(WebConfigTest, AcceptsTheWholeFormatAndTakesPathsFromTheFolder) {
  // The relative tls/server.crt is joined to the folder /etc/mirt, while /abs/server.key is
  // already absolute and stays as written.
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
  prometheus: ')") + kHash + "'\n",
                            "/etc/mirt");
  ASSERT_TRUE(web.ok()) << web.error().text();
  ASSERT_TRUE(web->tls);
  EXPECT_EQ(web->tls->cert_file, "/etc/mirt/tls/server.crt");
  EXPECT_EQ(web->tls->key_file, "/abs/server.key");
  EXPECT_EQ(web->tls->client_ca_file, "/etc/mirt/ca.crt");
  EXPECT_EQ(web->tls->client_auth, ClientAuth::kVerifyClientCertIfGiven);
  // Stops the test here if the count is wrong, because the next line indexes the first header.
  ASSERT_EQ(web->headers.size(), 1u);
  EXPECT_EQ(web->headers[0].name, "X-Frame-Options");
  EXPECT_EQ(web->basic_auth_users.at("prometheus"), kHash);
  // An empty document is valid and leaves TLS unset, so it must not be treated as a missing
  // configuration.
  auto empty = ParseWebConfig("", ".");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->tls);
}

TEST(WebConfigTest, RefusesWhatItCannotApplyByName) {
  // Each pair holds a document and a fragment its error must contain. Some cases are well-formed
  // values that contradict each other, such as a client CA without a client_auth_type, or a
  // minimum of TLS13 above a maximum of TLS12.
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
      {"tls_server_config: {cert_file: a, key_file: b, curve_preferences: [X25519]}",
       "'tls_server_config.curve_preferences': not supported"},
      {"http_server_config: {headers: {Content-Type: x}}", "set by the server itself"},
      {"http_server_config: {headers: {'X Bad': x}}", "not a valid header name"},
      {"http_server_config: {http2: true}", "HTTP/2 is not supported"},
      {"basic_auth_users: {alice: hunter2}", "'basic_auth_users.alice': not a bcrypt hash"},
      {"basic_auth_users: {alice: $1$abc$def}", "not a bcrypt hash"},
      {"basic_auth_users: {'a:b': x}", "hold no ':'"},
      {"rate_limit: {interval: 1s}", "'rate_limit': not supported"},
      {"unknown: 1", "unknown key 'unknown'"},
  };
  for (const auto& [yaml, words] : cases) {
    auto web = ParseWebConfig(yaml, ".");
    ASSERT_FALSE(web.ok()) << yaml;
    // Only a fragment is searched for, so the rest of the message may change without breaking the
    // test.
    EXPECT_NE(web.error().text().find(words), std::string::npos) << web.error().text();
    // A password written in plain text is never shown back.
    EXPECT_EQ(web.error().text().find("hunter2"), std::string::npos);
  }
}

std::string Basic(std::string_view user_password) {
  return "Basic " + util::Base64Encode(user_password);
}

TEST(BasicAuthTest, AllowsOnlyTheRightUserAndPassword) {
  const BasicAuth auth(std::map<std::string, std::string, std::less<>>{{"prometheus", kHash}});
  for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
    EXPECT_TRUE(auth.Allows(Basic("prometheus:s3cret")));
    // The scheme name matches in lower case too, whereas the password must match exactly: one
    // trailing space is enough for a refusal.
    EXPECT_TRUE(auth.Allows("basic " + util::Base64Encode("prometheus:s3cret")));
    EXPECT_FALSE(auth.Allows(Basic("prometheus:s3cret ")));
    EXPECT_FALSE(auth.Allows(Basic("prometheus:")));
    EXPECT_FALSE(auth.Allows(Basic("other:s3cret")));
    // The decoded text has no colon, so it cannot be split into user and password and must be
    // refused.
    EXPECT_FALSE(auth.Allows(Basic("prometheus")));
    EXPECT_FALSE(auth.Allows("Bearer " + util::Base64Encode("prometheus:s3cret")));
    EXPECT_FALSE(auth.Allows("Basic not-base64"));
    EXPECT_FALSE(auth.Allows(""));
  }
}

}  // namespace
}  // namespace mirt::http_server
