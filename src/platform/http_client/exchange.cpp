#include "platform/http_client/exchange.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http_client/transport.h"
#include "platform/util/ascii.h"
#include "platform/util/base64.h"
#include "platform/util/percent.h"

namespace mirt::http_client {
namespace internal {
namespace {

std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

// Read once like the rest of the environment the process starts with.
// libcurl itself ignores upper-case HTTP_PROXY, so the choice is made here.
const ProxyEnvironment& Proxies() {
  static const ProxyEnvironment env = [] {
    ProxyEnvironment e;
    e.http = FirstSet("HTTP_PROXY", "http_proxy");
    e.https = FirstSet("HTTPS_PROXY", "https_proxy");
    // A media server on the same machine is never reached through a proxy.
    e.no_proxy = "localhost,127.0.0.0/8,::1";
    const std::string listed = FirstSet("NO_PROXY", "no_proxy");
    if (!listed.empty()) e.no_proxy += "," + listed;
    return e;
  }();
  return env;
}

}  // namespace internal

namespace {

using internal::Clock;
using util::EqualsIgnoringAsciiCase;

constexpr int kMaxRedirects = 10;

// The offset of the first malformed escape of `url` outside its query, or npos. The query is
// left as it is: its escapes are the server's business.
std::size_t BadEscapeOutsideQuery(std::string_view url) {
  const std::size_t fragment = std::min(url.find('#'), url.size());
  const std::size_t query = std::min(url.find('?'), fragment);
  if (const std::size_t bad = util::FindBadEscape(url.substr(0, query)); bad != url.npos) {
    return bad;
  }
  if (const std::size_t bad = util::FindBadEscape(url.substr(fragment)); bad != url.npos) {
    return fragment + bad;
  }
  return url.npos;
}

// The cause why `url` cannot be sent, or empty. Neither a missing scheme nor
// a bad escape should reach the server.
std::string UrlProblem(std::string_view url, bool* https) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "invalid control character in URL";
    }
  }
  if (const std::size_t bad = BadEscapeOutsideQuery(url); bad != std::string_view::npos) {
    return "invalid URL escape \"" + std::string(url.substr(bad, 3)) + "\"";
  }
  const std::size_t colon = url.find("://");
  const std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
  *https = EqualsIgnoringAsciiCase(scheme, "https");
  if (!*https && !EqualsIgnoringAsciiCase(scheme, "http")) {
    return "unsupported protocol scheme \"" + std::string(scheme) + "\"";
  }
  const std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  authority.remove_prefix(authority.rfind('@') + 1);  // npos + 1 == 0
  if (authority.empty() || authority[0] == ':') return "no Host in request URL";
  return {};
}

std::string Fail(std::string_view method, std::string_view url, std::string_view cause) {
  // `Get "URL": cause`: the method in title case, as errors elsewhere read.
  std::string text;
  text.reserve(method.size() + url.size() + cause.size() + 5);
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    text += i == 0 ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c)
                   : util::AsciiLower(c);
  }
  text += " \"";
  text += RedactUrl(url);
  text += "\": ";
  text += cause;
  return text;
}

// The parts of an address that UrlProblem has accepted.
struct Address {
  bool https = false;
  std::string_view userinfo;   // before the "@", still escaped
  std::string_view authority;  // host and port as written
  std::string_view host;       // without brackets
  std::string_view port;       // empty: the scheme's
  std::string_view target;     // path and query, without the fragment
};

Address Split(std::string_view url) {
  Address a;
  const std::size_t colon = url.find("://");
  a.https = EqualsIgnoringAsciiCase(url.substr(0, colon), "https");
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  a.target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  a.authority = authority;
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    a.host = host.substr(1, close == std::string_view::npos ? host.size() - 1 : close - 1);
    host.remove_prefix(close == std::string_view::npos ? host.size() : close + 1);
    if (!host.empty() && host[0] == ':') a.port = host.substr(1);
  } else {
    const std::size_t port = host.rfind(':');
    a.host = host.substr(0, port);
    if (port != std::string_view::npos) a.port = host.substr(port + 1);
  }
  return a;
}

std::string_view EffectivePort(const Address& a) {
  if (!a.port.empty()) return a.port;
  return a.https ? "443" : "80";
}

bool IsLoopback(std::string_view host) {
  return EqualsIgnoringAsciiCase(host, "localhost") || host == "::1" || host.substr(0, 4) == "127.";
}

// Whether the own transport carries requests to `a`: plain http, not through
// a proxy.
bool Plain(const Address& a, const Options& options) {
  if (a.https || options.transport == Transport::kLibcurl) return false;
  if (a.port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return internal::Proxies().http.empty() || IsLoopback(a.host);
}

// The header line that the user information of an address stands for.
std::string BasicAuthorization(std::string_view userinfo) {
  const std::size_t colon = userinfo.find(':');
  std::string credentials = util::PercentDecodeLenient(userinfo.substr(0, colon)) + ":";
  if (colon != std::string_view::npos) {
    credentials += util::PercentDecodeLenient(userinfo.substr(colon + 1));
  }
  return "Authorization: Basic " + util::Base64Encode(credentials);
}

bool IsAuthorization(std::string_view line) {
  return line.size() >= 14 && EqualsIgnoringAsciiCase(line.substr(0, 14), "authorization:");
}

// The address a Location points to, from the address it was answered for.
std::string Resolve(std::string_view base, std::string_view location) {
  // Bytes a URL cannot hold as they are (blanks, non-ASCII) are escaped.
  const std::string escaped = util::PercentEncoded(location, util::kVisibleAscii);
  auto base_url = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(escaped);
  if (!base_url || !reference) return {};
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_url, *reference, resolved)) return {};
  return std::string(resolved.buffer());
}

// One request of a chain of redirects, as its next hop sends it. `address`
// points into `url`, so a Hop is neither copied nor moved.
struct Hop {
  std::string url;
  Address address;
  std::string method;
  std::optional<std::string_view> body;
  std::vector<std::string_view> headers;
};

// The own transport's request for `hop`. A password in the address becomes
// an Authorization line in `authorization` unless the caller sends one.
internal::PlainRequest PlainHop(const Hop& hop, const Options& options,
                                std::string& authorization) {
  authorization.clear();
  const bool has_authorization =
      std::any_of(hop.headers.begin(), hop.headers.end(), IsAuthorization);
  if (!hop.address.userinfo.empty() && !has_authorization) {
    authorization = BasicAuthorization(hop.address.userinfo);
  }
  return {
      .method = hop.method,
      .host = hop.address.host,
      .port = EffectivePort(hop.address),
      .authority = hop.address.authority,
      .target = hop.address.target.empty() ? std::string_view("/") : hop.address.target,
      .body = hop.body,
      .headers = hop.headers,
      .authorization = authorization,
      .redirects = true,
      .max_idle = options.max_idle_connections,
      .pool = options.pool,
  };
}

// Moves `hop` on to `location`, which an answer with `status` named, by the
// rules libcurl follows; `first` is the chain's first address. Returns why
// it cannot go on, or empty.
std::string Redirect(Hop& hop, std::string_view location, long status, const Address& first) {
  std::string next = Resolve(hop.url, location);
  if (next.empty()) return "invalid redirect location";
  bool next_https = false;
  if (std::string problem = UrlProblem(next, &next_https); !problem.empty()) return problem;
  // After 301, 302 and 303 the request goes on as a GET without body.
  if (status <= 303 && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.reset();
  }
  hop.url = std::move(next);
  hop.address = Split(hop.url);
  // The credential stays with the scheme, host and port it was given for.
  const bool same_origin = hop.address.https == first.https &&
                           EqualsIgnoringAsciiCase(hop.address.host, first.host) &&
                           EffectivePort(hop.address) == EffectivePort(first);
  if (!same_origin) std::erase_if(hop.headers, IsAuthorization);
  return {};
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon != std::string_view::npos) {
    const std::size_t start = colon + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= start) {
      const std::size_t password = url.substr(0, at).find(':', start);
      if (password == std::string_view::npos) return std::string(url);
      std::string out(url.substr(0, password + 1));
      out += "xxxxx";
      out += url.substr(at);
      return out;
    }
  }
  // A password holding an unescaped "/", "?" or "#" ends the authority early,
  // so the address is malformed, and exactly then it is shown in the error.
  // Such an address still reads as "scheme:" and slashes, "user:", the
  // password up to the last "@": that part is masked unless what follows
  // the colon looks like a port ("host:8080/path@x" is a valid address).
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t start = 0;
  if (const std::size_t scheme = url.find(':');
      scheme < at && scheme + 1 < url.size() && url[scheme + 1] == '/') {
    start = url.find_first_not_of('/', scheme + 1);
  }
  const std::size_t password = url.find(':', start);
  if (password >= at) return std::string(url);
  if (url.substr(start, password - start).find_first_of("/?#@") != std::string_view::npos) {
    return std::string(url);
  }
  const std::string_view after = url.substr(password + 1, at - password - 1);
  const std::string_view port = after.substr(0, after.find_first_of("/?#"));
  if (port.size() < after.size() && !port.empty() &&
      port.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, password + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

namespace {

// Sends `hop` by the transport that can carry it, with what is left of the time.
util::Result<internal::HopAnswer> SendHop(const Hop& hop, BodySink& sink, const Options& options,
                                          Clock::time_point started, Clock::time_point deadline,
                                          std::string& authorization) {
  if (Plain(hop.address, options)) {
    return internal::PlainExchange(PlainHop(hop, options, authorization), sink, started, deadline);
  }
  const Request request{
      .method = hop.method, .url = hop.url, .body = hop.body, .headers = hop.headers};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return internal::CurlExchange(request, sink, std::max(left, std::chrono::milliseconds(1)),
                                options.tls, options.pool);
}

}  // namespace

util::Result<Response> Exchange(const Request& request, BodySink& sink, const Options& options) {
  const auto fail = [&request](std::string_view cause) {
    return util::Error(Fail(request.method, request.url, cause));
  };
  bool https = false;
  if (std::string problem = UrlProblem(request.url, &https); !problem.empty()) return fail(problem);
  const HopRule* const rule = options.hops;
  if (rule != nullptr && !rule->admits(request.url)) return fail("URL outside " + rule->name);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + options.timeout;

  // Redirects are followed here, by the rules libcurl follows, whichever
  // transport carries each hop: every hop is checked before it is sent.
  Hop hop;
  hop.url = request.url;
  hop.address = Split(hop.url);
  const Address first = Split(request.url);  // into the caller's address, which stays
  hop.method = request.method;
  hop.body = request.body;
  hop.headers.assign(request.headers.begin(), request.headers.end());
  std::string authorization;
  Response response;
  for (int redirects = 0;; ++redirects) {
    auto answer = SendHop(hop, sink, options, started, deadline, authorization);
    if (!answer.ok()) return fail(answer.error().text());
    response.status = answer->status;
    response.new_connections += answer->new_connections;
    if (!answer->location) return response;
    if (!options.follow_redirects) {
      const std::string next = Resolve(hop.url, *answer->location);
      return fail("redirect (" + std::to_string(answer->status) + ") to \"" +
                  RedactUrl(next.empty() ? *answer->location : next) + "\" not followed");
    }
    if (redirects == kMaxRedirects) {
      return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    if (std::string problem = Redirect(hop, *answer->location, answer->status, first);
        !problem.empty()) {
      return fail(problem);
    }
    if (rule != nullptr && !rule->admits(hop.url)) {
      return fail("redirect to a URL outside " + rule->name);
    }
  }
}

}  // namespace mirt::http_client
