// Basic authentication against bcrypt hashes (libxcrypt's crypt_r), and the handler that
// puts a web configuration in front of another: its headers on every answer, then 401
// with "WWW-Authenticate: Basic" for any request without a valid user and password.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"
#include "platform/http_server/web_config.h"

namespace mirt::http_server {

// Thread safety: Allows may be called from many threads at once; mu_ guards verified_.
class BasicAuth {
 public:
  explicit BasicAuth(std::map<std::string, std::string, std::less<>> users);

  // Whether the value of an Authorization header names a user and the password of its hash.
  // bcrypt runs once per user and password: a password it has verified is remembered (as a
  // keyed digest, never as itself), so that a scrape costs a digest and not bcrypt's
  // hundredth of a second. Unknown users cost as much as known ones.
  bool Allows(std::string_view authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest DigestOf(std::string_view user, std::string_view password) const;
  bool Verify(const std::string& user, const std::string& password) const;

  const std::map<std::string, std::string, std::less<>> users_;
  std::string unknown_user_hash_;        // checked for names without a hash, for the time it takes
  std::array<unsigned char, 32> key_{};  // of the digests, random per process
  mutable std::mutex mu_;
  mutable std::map<std::string, Digest, std::less<>> verified_;  // by user
};

// `next` behind `web`'s headers and users; `next` itself when the configuration asks for
// neither.
Handler Guarded(const WebConfig& web, Handler next);

}  // namespace mirt::http_server
