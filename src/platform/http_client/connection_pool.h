// A set of kept-alive connections of its own, for exchanges whose connections must go
// when their user goes: the idle connections of the own HTTP/1.1 transport and a libcurl
// share (connection cache, DNS answers, TLS sessions) for the rest. Exchanges without a
// pool (Options::pool == nullptr) use the process-wide one, which is never closed.
//
// An idle connection of the own transport is closed once it has been unused for the pool's
// idle time, whether another exchange comes or not: one thread of the process, made when
// the first connection is kept, closes them on time for every pool.
//
// Thread safety: any number of exchanges may use one pool at once. It must outlive them
// all: destroy it only when no exchange is under way with it.
#pragma once

#include <chrono>
#include <mutex>

namespace mirt::http_client {

namespace internal {
class PlainPool;
struct CurlShare;
struct PoolAccess;
}  // namespace internal

// The idle time of the process-wide pool, and of a pool made without one.
inline constexpr std::chrono::milliseconds kIdleExpiry{30000};

class ConnectionPool {
 public:
  explicit ConnectionPool(std::chrono::milliseconds idle_expiry = kIdleExpiry);
  // Closes every idle connection of the pool, of both transports.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  friend struct internal::PoolAccess;

  internal::PlainPool* plain_;
  // Made by the first exchange that goes through libcurl: most pools never need it.
  std::once_flag curl_made_;
  internal::CurlShare* curl_ = nullptr;
};

}  // namespace mirt::http_client
