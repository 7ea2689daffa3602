// Basic authentication against bcrypt hashes (libxcrypt's crypt_r), and the handler that
// puts a web configuration in front of another: its headers on every answer, then 401
// with "WWW-Authenticate: Basic" for any request without a valid user and password.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"
#include "platform/http_server/web_config.h"

namespace mirt::http_server {

// At most `slots` holders at once; the others wait up to `wait` for a slot, then go without.
// It keeps bcrypt, which costs a core for a hundredth of a second and more per request, from
// becoming a lever on the whole machine for clients sending wrong passwords.
//
// Thread safety: TryAcquire and Release may be called from many threads at once; mu_ guards
// free_.
class Limiter {
 public:
  Limiter(int slots, std::chrono::milliseconds wait) : free_(slots), wait_(wait) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A slot, or false when none came free in time. Each true is followed by one Release.
  bool TryAcquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
  const std::chrono::milliseconds wait_;
};

// The bcrypt verifications that run at once, and how long a request waits for one before it
// is refused.
inline constexpr int kBcryptSlots = 2;
inline constexpr std::chrono::milliseconds kBcryptWait{250};

// The hash that a user name without one is checked against, so that it takes as long as the
// costliest user's check: who exists does not show in the time of the answer.
const std::string& HashForUnknownUsers(
    const std::map<std::string, std::string, std::less<>>& users);

// Thread safety: Allows may be called from many threads at once; mu_ guards verified_.
class BasicAuth {
 public:
  // bcrypt runs under `limiter` (by default one of kBcryptSlots and kBcryptWait of its own).
  explicit BasicAuth(std::map<std::string, std::string, std::less<>> users,
                     std::shared_ptr<Limiter> limiter = nullptr);

  // Whether the value of an Authorization header names a user and the password of its hash.
  // bcrypt runs once per user and password: a password it has verified is remembered (as a
  // keyed digest, never as itself), so that a scrape costs a digest and not bcrypt's
  // hundredth of a second, and never waits for the limiter. Any other check needs a slot of
  // the limiter; without one in time it fails. Unknown users cost as much as the costliest
  // known one.
  bool Allows(std::string_view authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest DigestOf(std::string_view user, std::string_view password) const;
  bool Verify(const std::string& user, const std::string& password) const;
  // bcrypt of `password` against `hash` under the limiter; false without a slot.
  bool LimitedMatch(const std::string& password, const std::string& hash) const;

  const std::map<std::string, std::string, std::less<>> users_;
  std::shared_ptr<Limiter> limiter_;
  std::string unknown_user_hash_;        // checked for names without a hash, for the time it takes
  std::array<unsigned char, 32> key_{};  // of the digests, random per process
  mutable std::mutex mu_;
  mutable std::map<std::string, Digest, std::less<>> verified_;  // by user
};

// `next` behind `web`'s headers and users; `next` itself when the configuration asks for
// neither.
Handler Guarded(const WebConfig& web, Handler next);

}  // namespace mirt::http_server
