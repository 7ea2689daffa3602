// One HTTP exchange: send a request, stream the answer's body into a consumer,
// return the status or an error value. Exchanges share one pool of
// connections, the process's or one of their own (connection_pool.h), so
// kept-alive connections are reused across calls and threads. Plain http:// addresses reached
// directly travel over HTTP/1.1 of this library's own; https://, proxied addresses and redirects to
// them go through libcurl (HTTP/2 when the server offers it, certificates verified against the
// system's roots), which is loaded only when first needed.
//
// Thread safety: Exchange may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http_client/connection_pool.h"
#include "platform/util/result.h"

namespace mirt::http_client {

// Receives an answer's body, decompressed, piece by piece while it is read.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece. Returning false means "I need no more": the rest of
  // the body is dropped unread and the exchange still succeeds. Only bytes that
  // have already arrived are drained, so that the connection can be kept; a
  // body that goes on is cut off, which closes its connection.
  virtual bool Write(std::string_view piece) = 0;
};

struct Request {
  std::string_view method = "GET";            // "GET", "POST", ...
  std::string_view url = {};                  // absolute http:// or https:// address
  std::optional<std::string_view> body = {};  // sent byte for byte; none: no body
  // Extra header lines "name: value", sent as written. The client adds only
  // Host, User-Agent, Accept-Encoding: gzip and, for a body, Content-Length.
  std::span<const std::string_view> headers = {};
};

enum class Transport {
  kChosen,   // the own HTTP/1.1 where it can go, libcurl elsewhere
  kLibcurl,  // libcurl for everything, as for https (tests compare the two)
};

// How https:// servers are verified and what this side shows them. The defaults verify
// against the system's roots and show no certificate. Files are PEM, read by libcurl for
// each new connection.
struct TlsOptions {
  std::string ca_file;    // the authorities to verify against, in place of the system's
  std::string cert_file;  // a client certificate ...
  std::string key_file;   // ... and its private key
  // The name the server's certificate must carry, checked in place of the address's host
  // (which is still the name sent for the server to choose its certificate).
  std::string server_name;
  bool insecure_skip_verify = false;  // no verification at all

  bool IsDefault() const {
    return ca_file.empty() && cert_file.empty() && key_file.empty() && server_name.empty() &&
           !insecure_skip_verify;
  }
};

// Which addresses an exchange may reach. Each hop, the first address and every redirect's, is
// checked before any name lookup or connection for it, whichever transport carries it.
struct HopRule {
  // Whether the absolute address `url`, as it would be requested, may be reached. Called from
  // the exchange's thread, so from many threads at once.
  std::function<bool(std::string_view url)> admits;
  // What `admits` stands for, for the error of a hop it refuses: a redirect fails with
  // "redirect to a URL outside NAME", the first address with "URL outside NAME".
  std::string name;
};

struct Options {
  // Limit for the whole exchange: name lookup, connecting, redirects, sending,
  // reading.
  std::chrono::milliseconds timeout{20000};
  Transport transport = Transport::kChosen;
  // False: an answer that would be followed as a redirect fails the exchange instead.
  bool follow_redirects = true;
  // Where the exchange may go; none: anywhere. Must outlive the exchange.
  const HopRule* hops = nullptr;
  // Idle kept-alive connections kept for this exchange's host and port after
  // it (plain transport); more are closed, the least recently used first.
  // Idle connections are closed after 30 s in any case.
  std::size_t max_idle_connections = 2;
  // For https:// addresses; none: the defaults. Must outlive the exchange.
  const TlsOptions* tls = nullptr;
  // Where connections are kept between exchanges; none: the process-wide pool.
  ConnectionPool* pool = nullptr;
};

struct Response {
  long status = 0;           // HTTP status of the last answer
  long new_connections = 0;  // connections opened for this exchange; 0: a pooled one was reused
};

// Performs one exchange. Redirects (301, 302, 303, 307 and 308 with a
// Location) are followed by this function for both transports, at most 10:
// after 301, 302 and 303 a POST becomes a GET without body, after 307 and 308
// method and body stay; a header named "authorization" goes along only while
// scheme, host and port stay the same. A redirect's own body is dropped. The proxy comes from
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower case); loopback addresses are
// never proxied.
//
// Errors read `Get "URL": cause` with any password in URL masked. An address
// that cannot be parsed fails before anything is sent. An error while the body
// is read (time limit, lost connection) is returned even though `sink` has
// seen part of the body.
util::Result<Response> Exchange(const Request& request, BodySink& sink,
                                const Options& options = {});

// The address with the password of its user information, if any, replaced
// by "xxxxx": "http://user:xxxxx@host/".
std::string RedactUrl(std::string_view url);

}  // namespace mirt::http_client
