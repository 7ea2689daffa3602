/*
 * Encodes the credential once, before any request sends it.
 */
#include "api/client.h"

#include "platform/util/base64.h"

namespace mirt::api {

// For example, "a:b" is stored as "YTpi".
void SetToken(Client& client, std::string_view token) { client.Token = util::Base64Encode(token); }

}  // namespace mirt::api
