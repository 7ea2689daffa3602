#include "platform/http_client/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace mirt::http_client {
namespace {

constexpr char kUserAgent[] = "mirt-exporter/0.1";

// After the sink has asked to stop, at most this much more body is drained
// before the transfer is cut off.
constexpr curl_off_t kDrainLimit = 64 * 1024;

// Connections the shared cache holds, in use and idle. libcurl's default is
// four per easy handle of the multi handle that returns a connection, and
// each thread has a multi handle with one: beyond four exchanges at once,
// every returned connection closed the oldest one, so concurrent scrapes
// opened a new connection for almost every request.
constexpr long kPooledConnections = 256;

// ---------------------------------------------------------------------------
// The process-wide cache of connections, DNS answers and TLS sessions. Created
// on first use and never destroyed: pooled connections live until the process
// ends, and no exchange can outlive it.

class Share {
 public:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

 private:
  // libcurl asks for shared and exclusive access alike; one mutex per kind of
  // data keeps a DNS lookup from waiting for the connection cache.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

CURLSH* TheShare() {
  static Share* const share = new Share;
  return share->get();
}

// ---------------------------------------------------------------------------
// Proxy settings, read once like the rest of the environment the process
// starts with. libcurl itself ignores upper-case HTTP_PROXY, so the choice is
// made here and handed over explicitly.

struct ProxyEnvironment {
  std::string http;
  std::string https;
  std::string no_proxy;
};

std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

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

// ---------------------------------------------------------------------------
// One easy handle per thread, reset before each exchange that is not a plain
// GET following another (see Exchange). Behaviour is that of a fresh handle
// per exchange; the cost of creating one (several kilobytes of
// state, buffers) is paid once per thread. The multi handle lets an exchange
// stop without waiting once the sink has what it needs.

struct ThreadHandle {
  ThreadHandle() : easy(curl_easy_init()), multi(curl_multi_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnections);
  }
  ~ThreadHandle() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // The header list is rebuilt only when the caller's lines change: a scrape
  // sends the same credential thousands of times.
  curl_slist* Headers(std::span<const std::string_view> lines) {
    bool same = header_lines.size() == lines.size();
    for (std::size_t i = 0; same && i < lines.size(); ++i) same = header_lines[i] == lines[i];
    if (same && headers != nullptr) return headers;
    curl_slist_free_all(headers);
    headers = nullptr;
    header_lines.assign(lines.begin(), lines.end());
    for (const std::string& line : header_lines) headers = curl_slist_append(headers, line.c_str());
    // libcurl's own defaults, which this client does not send.
    for (const char* removed : {"Accept:", "Content-Type:", "Expect:"}) {
      headers = curl_slist_append(headers, removed);
    }
    return headers;
  }

  CURL* easy;
  CURLM* multi;
  char error[CURL_ERROR_SIZE] = {};
  std::string url;
  std::string method;
  std::vector<std::string> header_lines;
  curl_slist* headers = nullptr;
  bool plain = false;  // the options in place are those of a plain GET
};

ThreadHandle& Handle() {
  thread_local ThreadHandle handle;
  return handle;
}

struct Transfer {
  BodySink* sink;
  bool stopped = false;
  curl_off_t drained = 0;
};

size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stopped) {
    transfer->drained += static_cast<curl_off_t>(size);
    return transfer->drained > kDrainLimit ? CURL_WRITEFUNC_ERROR : size;
  }
  if (!transfer->sink->Write(std::string_view(data, size))) transfer->stopped = true;
  return size;
}

// ---------------------------------------------------------------------------
// Checks made before anything is sent.

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The cause why `url` cannot be sent, or empty. libcurl would quietly guess a
// missing scheme and pass bad escapes on; neither should reach the server.
std::string UrlProblem(std::string_view url, bool* https) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "invalid control character in URL";
    }
  }
  const std::size_t query = url.find('?');
  const std::size_t fragment = url.find('#');
  for (std::size_t i = 0; i < url.size(); ++i) {
    // The query is left as it is: its escapes are the server's business.
    if (i >= query && i < fragment) continue;
    if (url[i] == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return "invalid URL escape \"" + std::string(url.substr(i, 3)) + "\"";
    }
  }
  const std::size_t colon = url.find("://");
  const std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
  *https = EqualsFolded(scheme, "https");
  if (!*https && !EqualsFolded(scheme, "http")) {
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
    text += i == 0 ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) : Lower(c);
  }
  text += " \"";
  text += RedactUrl(url);
  text += "\": ";
  text += cause;
  return text;
}

void SetMethodAndBody(CURL* easy, ThreadHandle& handle, const Request& request) {
  const std::string_view method = request.method;
  if (method == "POST" || request.body) {
    // POSTFIELDS keeps the body in memory, so 307 and 308 can send it again,
    // and a plain POST (no custom method) is what libcurl turns into a GET
    // after 301, 302 and 303.
    const std::string_view body = request.body.value_or(std::string_view());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    handle.method.assign(method);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, handle.method.c_str());
  } else if (method == "GET" && request.body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }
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

util::Result<Response> Exchange(const Request& request, BodySink& sink, const Options& options) {
  bool https = false;
  if (std::string problem = UrlProblem(request.url, &https); !problem.empty()) {
    return util::Error(Fail(request.method, request.url, problem));
  }
  CURLSH* share = TheShare();
  ThreadHandle& handle = Handle();
  CURL* easy = handle.easy;
  if (easy == nullptr || handle.multi == nullptr) {
    return util::Error(Fail(request.method, request.url, "cannot create a transfer"));
  }
  handle.error[0] = '\0';
  handle.url.assign(request.url);
  Transfer transfer{&sink};
  const ProxyEnvironment& proxies = Proxies();

  // A plain GET after a plain GET finds every option that does not depend on
  // the request already in place: only those that do are set again. Any other
  // exchange, before or after, starts from a reset handle.
  const bool plain = request.method == "GET" && !request.body;
  if (!plain || !handle.plain) {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    // Sent as given: a name like ".." is a name, not a step up.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    // Time-outs must not use signals: exchanges run on many threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    SetMethodAndBody(easy, handle, request);
    handle.plain = plain;
  }
  curl_easy_setopt(easy, CURLOPT_URL, handle.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.Headers(request.headers));
  curl_easy_setopt(easy, CURLOPT_PROXY, https ? proxies.https.c_str() : proxies.http.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  CURLM* multi = handle.multi;
  CURLMcode multi_code = curl_multi_add_handle(multi, easy);
  int running = 1;
  while (multi_code == CURLM_OK) {
    multi_code = curl_multi_perform(multi, &running);
    // Once the sink is done, only what has already arrived is drained.
    if (multi_code != CURLM_OK || running == 0 || transfer.stopped) break;
    multi_code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  bool finished = false;
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      finished = true;
      code = message->data.result;
    }
  }
  Response response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &response.new_connections);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, easy);
  // Leave no pointers to this call's data behind in the cached handle.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);

  if (transfer.stopped) return response;
  if (multi_code != CURLM_OK) {
    return util::Error(Fail(request.method, request.url, curl_multi_strerror(multi_code)));
  }
  if (!finished) return util::Error(Fail(request.method, request.url, "transfer did not finish"));
  if (code != CURLE_OK) {
    const char* cause = handle.error[0] != '\0' ? handle.error : curl_easy_strerror(code);
    return util::Error(Fail(request.method, request.url, cause));
  }
  return response;
}

}  // namespace mirt::http_client
