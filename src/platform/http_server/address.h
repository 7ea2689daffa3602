// Listen addresses in the notation of Go's net package ("host:port", ":port",
// "[v6]:port", service names for ports), turned into a numeric endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/util/result.h"

namespace mirt::http_server {

struct ListenEndpoint {
  std::string host;  // a numeric address; empty means every interface
  std::uint16_t port = 0;
};

// Splits "host:port" or "[host]:port". Errors read "address A: why".
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Resolves an address to listen on; the empty address means ":http". Host
// names and service names are looked up. Errors read like "listen tcp:
// address foo: missing port in address".
util::Result<ListenEndpoint> ResolveListenAddress(std::string_view address);

// "host:port", "[v6]:port", or ":port" for every interface.
std::string FormatHostPort(std::string_view host, std::uint16_t port);

}  // namespace mirt::http_server
