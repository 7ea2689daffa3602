/*
 * Turns the YAML of a web configuration into a WebConfig in two stages. The text is first decoded
 * by record tables into plain blocks that hold the values as written, then the Check functions
 * test those blocks and build the settings the server uses. Problems from both stages gather in
 * one list, so a file with several mistakes reports them together; only text that does not parse
 * as YAML ends the work at once. Parsing opens none of the certificate files: LoadWebConfig does
 * that afterwards by making the TLS contexts, so unusable files fail the load and not the first
 * connection.
 */
#include "platform/http_server/web_config.h"

#include <openssl/ssl.h>

#include <array>
#include <string>
#include <utility>

#include "platform/config/decode.h"
#include "platform/config/file_source.h"
#include "platform/config/yaml_parser.h"
#include "platform/http_server/tls.h"
#include "platform/util/ascii.h"
#include "platform/util/clean_path.h"

namespace mirt::http_server {

namespace {

using config::decode_internal::Failed;
using config::decode_internal::Problems;

// The file's blocks as written, before they are checked as a whole.
struct TlsBlock {
  // Kept as text, with empty standing for a key left out; CheckTls gives the names their meaning,
  // since some keys are valid only together with others.
  std::string cert_file, key_file, client_auth_type, client_ca_file, min_version, max_version;
  bool prefer_server_cipher_suites = true;  // has no effect, as in the toolkit's Go
};
struct HttpServerBlock {
  // Kept as a raw block because the keys are header names chosen by the user, so no record can
  // list them; CheckHeaders goes through them.
  config::Block headers;
  // Decoded like any other key, so that false is accepted; ParseWebConfig refuses true.
  bool http2 = false;
};
struct FileBlock {
  // Without a value there is no TLS section and the server speaks plain HTTP. A section that is
  // there but names no files is an error in CheckTls, not a fall back to plain HTTP.
  std::optional<TlsBlock> tls;
  HttpServerBlock http;
  // User names mapped to bcrypt hashes, left raw for CheckUsers.
  config::Block users;
};

// A key of the format that this server does not implement: refused by name.
template <typename R>
config::Field<R> Refused(std::string key, std::string why) {
  // The handler ignores the value and records only the reason and the path, so a private key
  // written inline under "key" is not repeated in the error. It holds its own copy of the reason,
  // because the records are static and outlive the call that builds them.
  return config::Field<R>(
      std::move(key), [why](const config::Value&, R&, const std::string& path, Problems& problems) {
        Failed(util::Error(why), path, problems);
      });
}

// Binds each key to its member of TlsBlock. Built on the first call and kept for the life of the
// process, so the reference stays valid. Unknown keys are refused, which turns a misspelt option
// into an error and not a setting silently ignored.
const config::Record<TlsBlock>& TlsRecord() {
  static const config::Record<TlsBlock> record{
      {
          config::StrictText("cert_file", &TlsBlock::cert_file),
          config::StrictText("key_file", &TlsBlock::key_file),
          config::StrictText("client_auth_type", &TlsBlock::client_auth_type),
          config::StrictText("client_ca_file", &TlsBlock::client_ca_file),
          config::StrictText("min_version", &TlsBlock::min_version),
          config::StrictText("max_version", &TlsBlock::max_version),
          {"prefer_server_cipher_suites", &TlsBlock::prefer_server_cipher_suites},
          Refused<TlsBlock>("cipher_suites",
                            "not supported: OpenSSL's default cipher suites are used"),
          Refused<TlsBlock>("curve_preferences",
                            "not supported: OpenSSL's default curves are used"),
          Refused<TlsBlock>("client_allowed_sans", "not supported"),
          Refused<TlsBlock>("cert", "not supported: give the certificate by cert_file"),
          Refused<TlsBlock>("key", "not supported: give the key by key_file"),
          Refused<TlsBlock>("client_ca", "not supported: give the authorities by client_ca_file"),
      },
      config::UnknownKeys::kRefuse};
  return record;
}

const config::Record<HttpServerBlock>& HttpServerRecord() {
  static const config::Record<HttpServerBlock> record{{
                                                          {"headers", &HttpServerBlock::headers},
                                                          {"http2", &HttpServerBlock::http2},
                                                      },
                                                      config::UnknownKeys::kRefuse};
  return record;
}

// The top level of the file; it nests the two records above, so their problems carry a path such
// as "tls_server_config.min_version".
const config::Record<FileBlock>& FileRecord() {
  static const config::Record<FileBlock> record{
      {
          {"tls_server_config", &FileBlock::tls, TlsRecord()},
          {"http_server_config", &FileBlock::http, HttpServerRecord()},
          {"basic_auth_users", &FileBlock::users},
          Refused<FileBlock>("rate_limit", "not supported"),
      },
      config::UnknownKeys::kRefuse};
  return record;
}

// Relative names are taken from the configuration's folder, not from the working directory:
// "server.crt" with folder "/etc/x" gives "/etc/x/server.crt". An empty path must stay empty,
// since CheckTls reads that as a missing key; joined to the folder it would pass as a file name.
// An absolute path, or an empty folder, leaves the name as written.
std::string InFolder(const std::string& path, std::string_view folder) {
  if (path.empty() || path.front() == '/' || folder.empty()) return path;
  return util::CleanPath(std::string(folder) + "/" + path);
}

// Gives OpenSSL's number for a version name. 0 means unset, and is also returned after a failure,
// so the result counts only if `problems` stays empty.
int VersionOf(const std::string& name, const std::string& path, Problems& problems) {
  static constexpr std::array<std::pair<std::string_view, int>, 2> kVersions{{
      {"TLS12", TLS1_2_VERSION},
      {"TLS13", TLS1_3_VERSION},
  }};
  if (name.empty()) return 0;
  for (const auto& [known, version] : kVersions) {
    if (name == known) return version;
  }
  // OpenSSL 3 negotiates neither at its default security level, so a file asking for them
  // would be accepted and never served as written.
  if (name == "TLS10" || name == "TLS11") {
    Failed(util::Error(name + " is not supported: OpenSSL 3 refuses TLS 1.0 and 1.1 at its default "
                              "security level; use TLS12 or TLS13"),
           path, problems);
    return 0;
  }
  Failed(util::Error("unknown TLS version " + name + ", expected TLS12 or TLS13"), path, problems);
  return 0;
}

// Builds the settings even when something is wrong and goes on checking, so that one run shows the
// other problems too. The caller must drop the result once `problems` holds an entry.
std::optional<TlsServerSettings> CheckTls(const TlsBlock& block, std::string_view folder,
                                          Problems& problems) {
  static constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kPolicies{{
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  }};
  TlsServerSettings tls;
  tls.cert_file = InFolder(block.cert_file, folder);
  tls.key_file = InFolder(block.key_file, folder);
  tls.client_ca_file = InFolder(block.client_ca_file, folder);
  if (tls.cert_file.empty())
    Failed(util::Error("missing cert_file"), "tls_server_config", problems);
  if (tls.key_file.empty()) Failed(util::Error("missing key_file"), "tls_server_config", problems);
  // Left out, the type keeps the default of TlsServerSettings. The names are compared exactly,
  // including case.
  if (!block.client_auth_type.empty()) {
    bool known = false;
    for (const auto& [name, policy] : kPolicies) {
      if (block.client_auth_type == name) {
        tls.client_auth = policy;
        known = true;
      }
    }
    if (!known) {
      Failed(util::Error("unknown client_auth_type " + block.client_auth_type +
                         ", expected NoClientCert, RequestClientCert, RequireAnyClientCert, "
                         "VerifyClientCertIfGiven or RequireAndVerifyClientCert"),
             "tls_server_config.client_auth_type", problems);
    }
  }
  // These two policies check a client's certificate against authorities, so they need a file to
  // take them from; the other three do not verify against it.
  const bool verifies = tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && tls.client_ca_file.empty()) {
    Failed(util::Error(block.client_auth_type + " needs client_ca_file"),
           "tls_server_config.client_auth_type", problems);
  }
  // Authorities given while no certificate is asked for would have no effect, and the user might
  // believe that clients are being checked; hence an error.
  if (!tls.client_ca_file.empty() && tls.client_auth == ClientAuth::kNoClientCert) {
    Failed(util::Error("client_ca_file is set but client_auth_type asks for no client "
                       "certificate"),
           "tls_server_config.client_ca_file", problems);
  }
  tls.min_version = VersionOf(block.min_version, "tls_server_config.min_version", problems);
  tls.max_version = VersionOf(block.max_version, "tls_server_config.max_version", problems);
  // An unset minimum counts as TLS 1.2 here, while tls.min_version itself stays 0. OpenSSL's
  // version numbers grow with the version, so they compare directly: TLS13 as minimum with TLS12
  // as maximum fails, TLS12 alone as maximum passes.
  const int effective_min = tls.min_version == 0 ? TLS1_2_VERSION : tls.min_version;
  if (tls.max_version != 0 && tls.max_version < effective_min) {
    Failed(util::Error("max_version is below min_version (TLS12 unless set)"),
           "tls_server_config.max_version", problems);
  }
  return tls;
}

// A header name is a token of RFC 9110.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Returns the headers that pass, in the order of the block. Each entry gets at most one problem,
// from the first test it fails, and is then left out.
std::vector<Header> CheckHeaders(const config::Block& headers, Problems& problems) {
  // Those the server or the authentication sets itself.
  static constexpr std::array<std::string_view, 8> kReserved{
      "Authorization",     "WWW-Authenticate", "Content-Length", "Content-Encoding",
      "Transfer-Encoding", "Content-Type",     "Connection",     "Date"};
  std::vector<Header> out;
  for (const auto& [name, value] : headers) {
    const std::string path = "http_server_config.headers." + name;
    const std::string* text = value.GetIf<std::string>();
    bool reserved = false;
    // Header names are case-insensitive, so "content-type" is caught as well as "Content-Type".
    for (const std::string_view r : kReserved)
      reserved = reserved || util::EqualsIgnoringAsciiCase(name, r);
    if (!IsToken(name)) {
      Failed(util::Error("not a valid header name"), path, problems);
    } else if (reserved) {
      Failed(util::Error("this header is set by the server itself"), path, problems);
    } else if (text == nullptr) {
      // A number or a boolean in YAML is not turned into text; it has to be quoted.
      Failed(util::Error("the value must be text"), path, problems);
    } else if (text->find_first_of("\r\n") != std::string::npos) {
      // A line break in the value would end the header early and let the rest be read as further
      // headers or as the body.
      Failed(util::Error("the value must be one line"), path, problems);
    } else {
      out.push_back({name, *text});
    }
  }
  return out;
}

// "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$", then salt and hash in 53 characters of
// bcrypt's alphabet.
bool IsBcryptHash(std::string_view hash) {
  // The length is tested first, which makes the fixed indexes below valid. 60 is 7 for a prefix
  // such as "$2b$10$" plus 53 for salt and hash.
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  // Lets through 00 to 39; the range test on the number then drops the rest, so "32" passes here
  // and fails there.
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (const char c : hash.substr(7)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The problems never show a value: a mistaken entry may hold a password in plain text.
std::map<std::string, std::string, std::less<>> CheckUsers(const config::Block& users,
                                                           Problems& problems) {
  std::map<std::string, std::string, std::less<>> out;
  // The hash is tested for its form before its cost is read, and only entries that pass every test
  // are kept.
  for (const auto& [name, value] : users) {
    const std::string path = "basic_auth_users." + name;
    const std::string* hash = value.GetIf<std::string>();
    // Basic authentication sends "name:password" and the name ends at the first colon, so a name
    // with a colon could never match.
    if (name.empty() || name.find(':') != std::string::npos) {
      Failed(util::Error("a user name must be non-empty and hold no ':'"), path, problems);
    } else if (hash == nullptr || !IsBcryptHash(*hash)) {
      Failed(util::Error("not a bcrypt hash ($2a$, $2b$ or $2y$); passwords in plain text are "
                         "refused"),
             path, problems);
    } else if (const int cost = std::stoi(hash->substr(4, 2)); cost > kMaxBcryptCost) {
      // std::stoi cannot throw in the condition above, as IsBcryptHash has already shown both
      // characters to be digits. The limit exists because each step of the cost doubles the work
      // of checking a password: cost 14 takes 16 times as long as cost 10.
      Failed(util::Error("bcrypt cost " + std::to_string(cost) + " is above " +
                         std::to_string(kMaxBcryptCost) +
                         ", the most this server verifies: hash the password again with a "
                         "lower cost"),
             path, problems);
    } else {
      out.emplace(name, *hash);
    }
  }
  return out;
}

}  // namespace

// Relative file names in the text are resolved against `folder`. The result has its TLS settings
// filled in but no contexts; those come from LoadWebConfig.
util::Result<WebConfig> ParseWebConfig(std::string_view yaml, std::string_view folder) {
  util::Result<config::Block> tree = config::ParseYaml(yaml);
  if (!tree) return tree.error();
  FileBlock file;
  Problems problems;
  // Returns nothing to test: failures land in `problems`, and the checks below still run on
  // whatever was decoded.
  config::decode_internal::DecodeRecord(*tree, FileRecord(), file, "", problems);
  WebConfig web;
  if (file.tls) web.tls = CheckTls(*file.tls, folder, problems);
  if (file.http.http2) {
    Failed(util::Error("HTTP/2 is not supported; leave it out or set false"),
           "http_server_config.http2", problems);
  }
  web.headers = CheckHeaders(file.http.headers, problems);
  web.basic_auth_users = CheckUsers(file.users, problems);
  // The one place where the gathered problems become an error; it must come after the last check,
  // or later problems would be lost.
  if (util::Status status = config::decode_internal::Gathered(problems); !status) {
    return status.error();
  }
  return web;
}

util::Result<WebConfig> LoadWebConfig(std::string_view path) {
  const std::string clean = util::CleanPath(path);
  util::Result<std::string> content = config::ReadFile(clean);
  if (!content) return content.error();
  const std::size_t slash = clean.rfind('/');
  // The slash is kept so that a file in the root folder gives "/" and not an empty string, which
  // the next line would turn into the working directory. "/etc/x/web.yml" gives "/etc/x/", and a
  // bare "web.yml" gives ".".
  const std::string folder = slash == std::string::npos ? "" : clean.substr(0, slash + 1);
  util::Result<WebConfig> web = ParseWebConfig(*content, folder.empty() ? "." : folder);
  if (!web) return util::Error(clean + ": " + web.error().text());
  if (web->tls) {
    util::Result<std::shared_ptr<TlsContexts>> contexts = TlsContexts::Load(*web->tls);
    // Errors from Load start with the key and the file, so the prefix completes the path:
    // "tls_server_config.key_file /etc/x/server.key: ...".
    if (!contexts) return util::Error(clean + ": tls_server_config." + contexts.error().text());
    web->tls_contexts = std::move(contexts).value();
  }
  return web;
}

}  // namespace mirt::http_server
