// The media server API client record: where the REST API (version 1) is, the
// credential, and the virtual host and application that the "Default"
// operations use. It holds no connection and no cache (Connections only points
// to a pool that its owner keeps); the operations are
// free functions (response_lists.h, response_push.h, response_stats.h).
//
// Thread safety: operations only read a Client and may run on many threads at
// once; SetToken writes it and must not run while requests are under way.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_client/exchange.h"

namespace mirt::api {

struct Client {
  // Sent with every request as "authorization: Basic <Token>", unchanged.
  std::string Token;
  // Base address: scheme, host, port and any path prefix. Request paths are
  // appended to it as they are.
  std::string URL;
  std::string DefaultVHost;
  std::string DefaultApp;
  // How an https:// media server is verified and which certificate this side shows.
  http_client::TlsOptions TLS;
  // Where the connections to the media server are kept; none: the process-wide pool.
  // Must outlive every request made with the record.
  http_client::ConnectionPool* Connections = nullptr;
  // False: a redirect answer fails the request instead of being followed.
  bool FollowRedirects = true;
  // Where requests may go, redirects included; none: anywhere. Must outlive every request
  // made with the record.
  const http_client::HopRule* Hops = nullptr;
};

// Stores the base64 form (RFC 4648, standard alphabet, padded) of `token` in
// client.Token. No validation; a second call encodes the encoded text again.
void SetToken(Client& client, std::string_view token);

}  // namespace mirt::api
