// libcurl, loaded when the first exchange needs it: linking it would load it
// and some thirty libraries it depends on (TLS, name services, compression)
// at start, several megabytes of resident memory that a media server reached
// over plain http never needs.
#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client/transport.h"

namespace mirt::http_client::internal {
namespace {

// The functions of libcurl this transport calls, resolved by name.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;

  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

template <typename F>
bool Resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

// libcurl asks for shared and exclusive access alike; one mutex per kind of
// data keeps a DNS lookup from waiting for the connection cache.
void Lock(CURL*, curl_lock_data data, curl_lock_access, void* curl) {
  static_cast<Curl*>(curl)->locks[data].lock();
}
void Unlock(CURL*, curl_lock_data data, void* curl) {
  static_cast<Curl*>(curl)->locks[data].unlock();
}

// Loads libcurl and makes the process-wide cache of connections, DNS answers
// and TLS sessions. Never unloaded: pooled connections live until the process
// ends. Null with `error` set when the library is missing.
Curl* Load(std::string* error) {
  static std::string failure;
  static Curl* const curl = []() -> Curl* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      failure = std::string("libcurl could not be loaded: ") + dlerror();
      return nullptr;
    }
    auto* c = new Curl;
    const bool all = Resolve(library, "curl_global_init", c->global_init) &&
                     Resolve(library, "curl_easy_init", c->easy_init) &&
                     Resolve(library, "curl_easy_cleanup", c->easy_cleanup) &&
                     Resolve(library, "curl_easy_reset", c->easy_reset) &&
                     Resolve(library, "curl_easy_setopt", c->easy_setopt) &&
                     Resolve(library, "curl_easy_getinfo", c->easy_getinfo) &&
                     Resolve(library, "curl_easy_strerror", c->easy_strerror) &&
                     Resolve(library, "curl_multi_init", c->multi_init) &&
                     Resolve(library, "curl_multi_cleanup", c->multi_cleanup) &&
                     Resolve(library, "curl_multi_setopt", c->multi_setopt) &&
                     Resolve(library, "curl_multi_add_handle", c->multi_add_handle) &&
                     Resolve(library, "curl_multi_remove_handle", c->multi_remove_handle) &&
                     Resolve(library, "curl_multi_perform", c->multi_perform) &&
                     Resolve(library, "curl_multi_poll", c->multi_poll) &&
                     Resolve(library, "curl_multi_info_read", c->multi_info_read) &&
                     Resolve(library, "curl_multi_strerror", c->multi_strerror) &&
                     Resolve(library, "curl_share_init", c->share_init) &&
                     Resolve(library, "curl_share_setopt", c->share_setopt) &&
                     Resolve(library, "curl_slist_append", c->slist_append) &&
                     Resolve(library, "curl_slist_free_all", c->slist_free_all);
    if (!all) {
      failure = "libcurl could not be loaded: a function is missing from libcurl.so.4";
      delete c;
      return nullptr;
    }
    c->global_init(CURL_GLOBAL_DEFAULT);
    c->share = c->share_init();
    c->share_setopt(c->share, CURLSHOPT_LOCKFUNC, &Lock);
    c->share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    c->share_setopt(c->share, CURLSHOPT_USERDATA, c);
    c->share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    c->share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c->share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return c;
  }();
  if (curl == nullptr) *error = failure;
  return curl;
}

// ---------------------------------------------------------------------------
// One easy handle per thread, reset before each exchange that is not a plain
// GET following another (see CurlExchange). Behaviour is that of a fresh
// handle per exchange; the cost of creating one (several kilobytes of state,
// buffers) is paid once per thread. The multi handle lets an exchange stop
// without waiting once the sink has what it needs.

struct ThreadHandle {
  explicit ThreadHandle(Curl& c) : curl(c), easy(c.easy_init()), multi(c.multi_init()) {
    // libcurl's default is four per easy handle of the multi handle that
    // returns a connection: beyond four exchanges at once, every returned
    // connection would close the oldest one.
    if (multi != nullptr) {
      curl.multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kPooledConnections));
    }
  }
  ~ThreadHandle() {
    curl.multi_cleanup(multi);
    curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // The header list is rebuilt only when the caller's lines change: a scrape
  // sends the same credential thousands of times.
  curl_slist* Headers(std::span<const std::string_view> lines) {
    bool same = header_lines.size() == lines.size();
    for (std::size_t i = 0; same && i < lines.size(); ++i) same = header_lines[i] == lines[i];
    if (same && headers != nullptr) return headers;
    curl.slist_free_all(headers);
    headers = nullptr;
    header_lines.assign(lines.begin(), lines.end());
    for (const std::string& line : header_lines) headers = curl.slist_append(headers, line.c_str());
    // libcurl's own defaults, which this client does not send.
    for (const char* removed : {"Accept:", "Content-Type:", "Expect:"}) {
      headers = curl.slist_append(headers, removed);
    }
    return headers;
  }

  Curl& curl;
  CURL* easy;
  CURLM* multi;
  char error[CURL_ERROR_SIZE] = {};
  std::string url;
  std::string method;
  std::vector<std::string> header_lines;
  curl_slist* headers = nullptr;
  bool plain = false;  // the options in place are those of a plain GET
};

ThreadHandle& Handle(Curl& curl) {
  thread_local ThreadHandle handle(curl);
  return handle;
}

struct Transfer {
  BodySink* sink;
  bool stopped = false;
  std::size_t drained = 0;
};

size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stopped) {
    transfer->drained += size;
    return transfer->drained > kDrainLimit ? CURL_WRITEFUNC_ERROR : size;
  }
  if (!transfer->sink->Write(std::string_view(data, size))) transfer->stopped = true;
  return size;
}

void SetMethodAndBody(ThreadHandle& handle, const Request& request) {
  Curl& curl = handle.curl;
  CURL* easy = handle.easy;
  const std::string_view method = request.method;
  if (method == "POST" || request.body) {
    // POSTFIELDS keeps the body in memory, so 307 and 308 can send it again,
    // and a plain POST (no custom method) is what libcurl turns into a GET
    // after 301, 302 and 303.
    const std::string_view body = request.body.value_or(std::string_view());
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }
  if (method == "HEAD") {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    handle.method.assign(method);
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, handle.method.c_str());
  } else if (method == "GET" && request.body) {
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

}  // namespace

util::Result<Response> CurlExchange(const Request& request, BodySink& sink,
                                    std::chrono::milliseconds timeout, long max_redirects) {
  std::string load_error;
  Curl* loaded = Load(&load_error);
  if (loaded == nullptr) return util::Error(load_error);
  Curl& curl = *loaded;
  ThreadHandle& handle = Handle(curl);
  CURL* easy = handle.easy;
  if (easy == nullptr || handle.multi == nullptr) return util::Error("cannot create a transfer");
  handle.error[0] = '\0';
  handle.url.assign(request.url);
  Transfer transfer{&sink};
  const ProxyEnvironment& proxies = Proxies();
  const bool https = request.url.size() > 5 && (request.url[4] == 's' || request.url[4] == 'S');

  // A plain GET after a plain GET finds every option that does not depend on
  // the request already in place: only those that do are set again. Any other
  // exchange, before or after, starts from a reset handle.
  const bool plain = request.method == "GET" && !request.body;
  if (!plain || !handle.plain) {
    curl.easy_reset(easy);
    curl.easy_setopt(easy, CURLOPT_SHARE, curl.share);
    // Sent as given: a name like ".." is a name, not a step up.
    curl.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl.easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl.easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    // Time-outs must not use signals: exchanges run on many threads.
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.error);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    SetMethodAndBody(handle, request);
    handle.plain = plain;
  }
  curl.easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl.easy_setopt(easy, CURLOPT_URL, handle.url.c_str());
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, handle.Headers(request.headers));
  curl.easy_setopt(easy, CURLOPT_PROXY, https ? proxies.https.c_str() : proxies.http.c_str());
  curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  CURLM* multi = handle.multi;
  CURLMcode multi_code = curl.multi_add_handle(multi, easy);
  int running = 1;
  while (multi_code == CURLM_OK) {
    multi_code = curl.multi_perform(multi, &running);
    // Once the sink is done, only what has already arrived is drained.
    if (multi_code != CURLM_OK || running == 0 || transfer.stopped) break;
    multi_code = curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  bool finished = false;
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl.multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      finished = true;
      code = message->data.result;
    }
  }
  Response response;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl.easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &response.new_connections);
  // Removing an unfinished transfer closes its connection.
  curl.multi_remove_handle(multi, easy);
  // Leave no pointers to this call's data behind in the cached handle.
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);

  if (transfer.stopped) return response;
  if (multi_code != CURLM_OK) return util::Error(curl.multi_strerror(multi_code));
  if (!finished) return util::Error("transfer did not finish");
  if (code != CURLE_OK) {
    return util::Error(handle.error[0] != '\0' ? handle.error : curl.easy_strerror(code));
  }
  return response;
}

}  // namespace mirt::http_client::internal
