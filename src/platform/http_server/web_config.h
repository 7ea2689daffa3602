// The web configuration file of Prometheus exporters (the exporter toolkit's YAML format):
// TLS for the server's endpoint, extra answer headers and basic authentication.
//
//   tls_server_config:
//     cert_file: server.crt          # relative paths start at the file's folder
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12             # TLS12 or TLS13; the default is TLS12
//     max_version: TLS13
//   http_server_config:
//     headers: {X-Frame-Options: deny}
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes only, of cost 4 to kMaxBcryptCost
//
// Every key of that format is either applied or refused by name, so a file is never half
// applied; unknown keys and passwords that are no bcrypt hash are refused as well.
//
// Thread safety: pure functions apart from reading files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/handler.h"
#include "platform/util/result.h"

namespace mirt::http_server {

// The toolkit's client_auth_type values.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// The costliest bcrypt hash a user may have: one verification of cost 14 takes about a
// second of a core, and each further step doubles that.
inline constexpr int kMaxBcryptCost = 14;

struct TlsServerSettings {
  std::string cert_file;  // the certificate chain, PEM
  std::string key_file;   // its private key, PEM
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // the authorities client certificates are verified against
  int min_version = 0;         // an OpenSSL version constant such as TLS1_2_VERSION
  int max_version = 0;         // 0: the highest OpenSSL knows
};

class TlsContexts;

struct WebConfig {
  std::optional<TlsServerSettings> tls;  // none: plain HTTP
  // With `tls`, its contexts as LoadWebConfig loaded them; ParseWebConfig leaves none.
  std::shared_ptr<TlsContexts> tls_contexts;
  std::vector<Header> headers;  // added to every answer
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string, std::less<>> basic_auth_users;
};

// The configuration in `yaml`, checked but without touching any file. Relative paths are
// taken from `folder`. Errors name the keys: "2 error(s) decoding:\n\n* unknown key 'x'...".
util::Result<WebConfig> ParseWebConfig(std::string_view yaml, std::string_view folder);

// The file at `path`, parsed, with its certificate, key and authorities loaded into
// `tls_contexts`, which proves them usable. Errors read "open /etc/x/web.yml: no such file or
// directory", or name the key and the file at fault; they never show a key's or a password's
// content.
util::Result<WebConfig> LoadWebConfig(std::string_view path);

}  // namespace mirt::http_server
