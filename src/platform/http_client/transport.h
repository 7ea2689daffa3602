// The two ways an exchange travels, private to http_client: HTTP/1.1 of our
// own over plain TCP for http:// addresses reached directly, and libcurl for
// TLS, proxies and whatever else plain TCP cannot carry. Exchange
// (exchange.cpp) chooses between them for each hop, follows the redirects of
// both (neither transport follows one itself) and wraps every cause into its
// error text.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http_client/exchange.h"
#include "platform/util/result.h"

namespace mirt::http_client::internal {

using Clock = std::chrono::steady_clock;

// After the sink has asked to stop, at most this much more body is drained
// before the transfer is cut off.
inline constexpr std::size_t kDrainLimit = 64 * 1024;

// Idle connections kept for reuse, across all hosts: a bound above the
// per-host one of Options::max_idle_connections.
inline constexpr std::size_t kPooledConnections = 256;

inline constexpr char kUserAgent[] = "mirt-exporter/0.1";

// The proxy settings of the environment, read once.
struct ProxyEnvironment {
  std::string http;
  std::string https;
  std::string no_proxy;  // always lists the loopback addresses first
};
const ProxyEnvironment& Proxies();

// One request of the plain transport: no redirect is followed here.
struct PlainRequest {
  std::string_view method;
  std::string_view host;       // for the connection: a name or an address, no brackets
  std::string_view port;       // decimal
  std::string_view authority;  // the Host header: host and port as the address wrote them
  std::string_view target;     // path and query as written, never empty
  std::optional<std::string_view> body;
  std::span<const std::string_view> headers;  // the caller's lines, sent as written
  std::string_view authorization;             // "Authorization: ..." from the address, or empty
  bool redirects = true;           // whether a redirect status with Location is handed back
  std::size_t max_idle = 2;        // idle connections to host:port kept after this one
  ConnectionPool* pool = nullptr;  // none: the process-wide pool
};

// The answer of one hop.
struct HopAnswer {
  long status = 0;
  long new_connections = 0;
  // Set for a redirect to follow: the Location as sent; the body was dropped.
  std::optional<std::string> location;
};

// Performs one request over a pooled or new connection. The error is the
// cause alone, without method and address.
// `started` is when the exchange began, for the texts of time-outs.
util::Result<HopAnswer> PlainExchange(const PlainRequest& request, BodySink& sink,
                                      Clock::time_point started, Clock::time_point deadline);

// Performs one request with libcurl, which follows no redirect: a redirect to
// follow comes back with its Location. The error is the cause alone.
util::Result<HopAnswer> CurlExchange(const Request& request, BodySink& sink,
                                     std::chrono::milliseconds timeout, const TlsOptions* tls,
                                     ConnectionPool* pool);

// Whether an answer with `status` and a Location is a redirect to follow.
inline bool FollowedStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The parts of a ConnectionPool, each made and freed by the transport that uses it.
class PlainPool;  // plain_transport.cpp
// Never fails. Its idle connections are closed once unused for `idle_expiry`.
PlainPool* NewPlainPool(std::chrono::milliseconds idle_expiry);
void DeletePlainPool(PlainPool* pool);   // closes its idle connections
struct CurlShare;                        // curl_transport.cpp
CurlShare* NewCurlShare();               // never fails
void DeleteCurlShare(CurlShare* share);  // closes its connections; nullptr: nothing

// A pool's parts; for nullptr, the process-wide ones.
struct PoolAccess {
  static PlainPool& Plain(ConnectionPool* pool);
  static CurlShare& Curl(ConnectionPool* pool);
};

}  // namespace mirt::http_client::internal
