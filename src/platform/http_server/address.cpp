/*
 * Turns a listen address such as "localhost:8080" into a numeric host and a port, and joins such a
 * pair back into text. ResolveListenAddress splits the text first, then parses the port, and looks
 * the host up last, so a malformed address or port fails before any name resolution. The first
 * failure ends the work and comes back as a util::Error prefixed with "listen tcp: ". No state is
 * kept between calls, but a host lookup can block on the system resolver.
 */
#include "platform/http_server/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace mirt::http_server {

namespace {

util::Error AddressError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += why;
  return util::Error(std::move(text));
}

util::Error ListenError(const util::Error& cause) {
  return util::Error("listen tcp: " + cause.text());
}

// A port is either all digits or a service name from the services database.
util::Result<std::uint16_t> ParsePort(std::string_view port) {
  // "host:" is accepted and gives port 0, which on bind lets the kernel pick a free port.
  if (port.empty()) return std::uint16_t{0};
  bool digits = true;
  // The cast matters because isdigit is undefined for negative char values. A sign is no digit, so
  // "-1" goes to the service lookup.
  for (const char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    unsigned long value = 0;
    for (const char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checking after each digit keeps value at or below 655359, so a digit string of any length
      // cannot overflow.
      if (value > 65535) return AddressError(port, "invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // A name without an entry can return 0 and leave found null, hence both tests.
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    // Machines without a services database still know the web's two ports.
    if (name == "http") return std::uint16_t{80};
    if (name == "https") return std::uint16_t{443};
    return util::Error("lookup tcp/" + name + ": unknown port");
  }
  // s_port is in network byte order: on a little-endian machine port 80 reads as 0x5000 until
  // ntohs swaps it.
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// Go listens on the first IPv4 address of a name when there is one.
util::Result<std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, each address would be listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? std::string("no such host")
                                                                   : std::string(gai_strerror(rc));
    return util::Error("lookup " + host + ": " + why);
  }
  // chosen points into this list, so the list must outlive the getnameinfo call; the owner frees
  // it on each return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  const addrinfo* chosen = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  char text[NI_MAXHOST];
  // NI_NUMERICHOST yields the address in digits, with no reverse lookup.
  if (getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return util::Error("lookup " + host + ": no such host");
  }
  return std::string(text);
}

}  // namespace

// Returns the host without brackets and the port unchecked, possibly empty. For "[::1]:80", end is
// 4 and colon is 5, giving "::1" and "80".
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // The same checks, in the same order, as Go's net.SplitHostPort.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
  std::string_view host;
  std::size_t no_open_before = 0;
  std::size_t no_close_before = 0;
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddressError(address, "missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while in
    // "[::1]80" the last colon lies inside the brackets, so the port is missing. The size check
    // above keeps address[end + 1] in range.
    if (end + 1 != colon) {
      return AddressError(address, address[end + 1] == ':' ? "too many colons in address"
                                                           : "missing port in address");
    }
    host = address.substr(1, end - 1);
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return AddressError(address, "too many colons in address");
    }
  }
  // Both searches skip just the accepted pair of brackets and also cover the port; without such a
  // pair they start at 0.
  if (address.find('[', no_open_before) != std::string_view::npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', no_close_before) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

util::Result<ListenEndpoint> ResolveListenAddress(std::string_view address) {
  if (address.empty()) address = ":http";
  auto parts = SplitHostPort(address);
  if (!parts) return ListenError(parts.error());
  auto port = ParsePort(parts->second);
  if (!port) return ListenError(port.error());
  ListenEndpoint endpoint;
  endpoint.port = *port;
  // An empty host, as in ":80", skips the lookup and leaves endpoint.host at its default.
  if (!parts->first.empty()) {
    auto host = ResolveHost(parts->first);
    if (!host) return ListenError(host.error());
    endpoint.host = std::move(*host);
  }
  return endpoint;
}

// The host must come without brackets, since a colon alone triggers them: "::1" and 8080 give
// "[::1]:8080".
std::string FormatHostPort(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace mirt::http_server
