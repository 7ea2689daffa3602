/*
 * Checks user names and passwords against bcrypt hashes and wraps a handler so that requests
 * failing the check get 401. A request goes from Guarded's lambda to Allows, which decodes the
 * header, then to Verify, which first looks for a remembered digest and runs bcrypt only when none
 * matches. bcrypt runs through LimitedMatch, holding a slot of the limiter but not mu_, so a slow
 * check does not delay requests whose password is already remembered.
 */
#include "platform/http_server/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <utility>

#include "platform/util/ascii.h"
#include "platform/util/base64.h"

namespace mirt::http_server {

namespace {

// bcrypt of `password` with the salt and cost of `hash`, compared with `hash` in constant
// time.
bool BcryptMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();  // 32 KiB: not for the stack
  const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A null result is a mismatch. The sizes are compared first because CRYPTO_memcmp reads
  // hash.size() bytes from both sides.
  const bool match = computed != nullptr && std::string_view(computed).size() == hash.size() &&
                     CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

}  // namespace

bool Limiter::TryAcquire() {
  std::unique_lock lock(mu_);
  // The predicate is tested under mu_ before and after each wait, so a free slot is taken at once
  // and a spurious wake-up takes nothing.
  if (!freed_.wait_for(lock, wait_, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Limiter::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notifies after mu_ is let go, so the woken thread need not wait for it; one slot came free, so
  // one waiter is enough.
  freed_.notify_one();
}

const std::string& HashForUnknownUsers(
    const std::map<std::string, std::string, std::less<>>& users) {
  // The users' hashes are checked bcrypt hashes: "$2b$" and the cost in two digits.
  static const std::string kNoUsers = "$2b$10$" + std::string(53, 'O');
  const std::string* costliest = &kNoUsers;
  for (const auto& [name, hash] : users) {
    // Characters 4 and 5 are the cost, zero-padded, so text order is numeric order: "12" beats
    // "10". The first user replaces kNoUsers even with a lower cost, so a single user at "08"
    // yields "08", not "10".
    if (costliest == &kNoUsers || hash.compare(4, 2, *costliest, 4, 2) > 0) costliest = &hash;
  }
  return *costliest;
}

BasicAuth::BasicAuth(std::map<std::string, std::string, std::less<>> users,
                     std::shared_ptr<Limiter> limiter)
    : users_(std::move(users)),
      limiter_(limiter ? std::move(limiter) : std::make_shared<Limiter>(kBcryptSlots, kBcryptWait)),
      unknown_user_hash_(HashForUnknownUsers(users_)) {
  // The constructor throws rather than go on with the all-zero key that key_ starts with.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("http: no random bytes for the password cache");
  }
}

bool BasicAuth::LimitedMatch(const std::string& password, const std::string& hash) const {
  // False here means no slot in time, which callers cannot tell from a wrong password.
  if (!limiter_->TryAcquire()) return false;
  const bool match = BcryptMatches(password, hash);
  limiter_->Release();
  return match;
}

BasicAuth::Digest BasicAuth::DigestOf(std::string_view user, std::string_view password) const {
  std::string message;
  message.reserve(user.size() + 1 + password.size());
  // The zero byte keeps the pairs apart: "ab" with "c" and "a" with "bc" would otherwise give the
  // same message.
  message.append(user).append(1, '\0').append(password);
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &length);
  OPENSSL_cleanse(message.data(), message.size());
  return digest;
}

bool BasicAuth::Allows(std::string_view authorization) const {
  if (!util::EqualsIgnoringAsciiCase(authorization.substr(0, 6), "basic ")) return false;
  std::string_view encoded = authorization.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  std::optional<std::string> decoded = util::Base64Decode(encoded);
  if (!decoded) return false;
  // Splits at the first colon, so "ann:a:b" is user "ann" with password "a:b".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string user = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  const bool allowed = Verify(user, password);
  OPENSSL_cleanse(password.data(), password.size());
  return allowed;
}

bool BasicAuth::Verify(const std::string& user, const std::string& password) const {
  const auto found = users_.find(user);
  if (found == users_.end()) {
    // The result is dropped on purpose: this call only spends the time a known user's check would
    // take.
    LimitedMatch(password, unknown_user_hash_);
    return false;
  }
  const Digest digest = DigestOf(user, password);
  {
    std::lock_guard lock(mu_);
    const auto known = verified_.find(user);
    if (known != verified_.end() &&
        CRYPTO_memcmp(known->second.data(), digest.data(), digest.size()) == 0) {
      return true;
    }
  }
  if (!LimitedMatch(password, found->second)) return false;
  std::lock_guard lock(mu_);
  // Reached only after bcrypt has agreed, so wrong passwords leave no entry and the map holds at
  // most one digest per configured user.
  verified_.insert_or_assign(found->first, digest);
  return true;
}

Handler Guarded(const WebConfig& web, Handler next) {
  if (web.headers.empty() && web.basic_auth_users.empty()) return next;
  std::shared_ptr<const BasicAuth> auth;
  // Shared because a std::function must be copyable and BasicAuth holds a mutex; copies of the
  // handler thus use the same remembered digests and limiter.
  if (!web.basic_auth_users.empty()) auth = std::make_shared<BasicAuth>(web.basic_auth_users);
  return [headers = web.headers, auth, next = std::move(next)](const Request& request,
                                                               ResponseWriter& writer) {
    // Set before the check, so that the 401 carries them too.
    for (const Header& header : headers) writer.SetHeader(header.name, header.value);
    if (auth && !auth->Allows(request.FindHeader("Authorization"))) {
      writer.SetHeader("WWW-Authenticate", "Basic");
      AnswerPlainText(writer, 401, "Unauthorized\n");
      return;
    }
    next(request, writer);
  };
}

}  // namespace mirt::http_server
