// Listing the media server's virtual hosts, applications and streams.
//
// Thread safety: the operations only read the Client; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/request.h"
#include "platform/util/result.h"

namespace mirt::api {

// The answer to a list call.
struct ResponseList {
  std::string Message;          // "message"
  std::int64_t StatusCode = 0;  // "statusCode": the server's own status
  // "response": the names in the server's order; absent when the answer has
  // none or null, present and empty for [].
  std::optional<std::vector<std::string>> Data;
};

// GET /v1/vhosts
util::Result<ResponseList> RequestListVHosts(const Client& client, const Limits& limits = {});
// GET /v1/vhosts/{vhost}/apps
util::Result<ResponseList> RequestListApps(const Client& client, std::string_view vhost,
                                           const Limits& limits = {});
// GET /v1/vhosts/{vhost}/apps/{app}/streams
util::Result<ResponseList> RequestListStreams(const Client& client, std::string_view vhost,
                                              std::string_view app, const Limits& limits = {});
// The same with client.DefaultVHost (and client.DefaultApp).
util::Result<ResponseList> RequestDefaultListApps(const Client& client);
util::Result<ResponseList> RequestDefaultListStreams(const Client& client);

}  // namespace mirt::api
