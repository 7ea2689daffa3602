// libcurl: the exchanges the plain transport cannot carry (TLS, proxies).
#include <curl/curl.h>
#include <curl/header.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client/transport.h"

namespace mirt::http_client::internal {

// A cache of connections, DNS answers and TLS sessions.
// Thread-safe: libcurl takes one of `locks` per kind of data it shares.
struct CurlShare {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

// libcurl asks for shared and exclusive access alike; one mutex per kind of
// data keeps a DNS lookup from waiting for the connection cache.
void Lock(CURL*, curl_lock_data data, curl_lock_access, void* shared) {
  static_cast<CurlShare*>(shared)->locks[data].lock();
}
void Unlock(CURL*, curl_lock_data data, void* shared) {
  static_cast<CurlShare*>(shared)->locks[data].unlock();
}

}  // namespace

CurlShare* NewCurlShare() {
  // Once, before anything else of libcurl's: it is not thread-safe.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
  auto* s = new CurlShare;
  s->share = curl_share_init();
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, &Lock);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, &Unlock);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return s;
}

// No easy handle holds the share by then (CurlExchange lets go of a pool's share after
// each exchange), so cleaning it up closes its connections.
void DeleteCurlShare(CurlShare* share) {
  if (share == nullptr) return;
  curl_share_cleanup(share->share);
  delete share;
}

// The process-wide share is made on first use and never freed: its connections live
// until the process ends.
CurlShare& PoolAccess::Curl(ConnectionPool* pool) {
  if (pool == nullptr) {
    static CurlShare* const process = NewCurlShare();
    return *process;
  }
  std::call_once(pool->curl_made_, [pool] { pool->curl_ = NewCurlShare(); });
  return *pool->curl_;
}

namespace {

// ---------------------------------------------------------------------------
// One easy handle per thread, reset before each exchange that is not a plain
// GET following another (see CurlExchange). Behaviour is that of a fresh
// handle per exchange; the cost of creating one (several kilobytes of state,
// buffers) is paid once per thread. The multi handle lets an exchange stop
// without waiting once the sink has what it needs.

struct ThreadHandle {
  ThreadHandle() : easy(curl_easy_init()), multi(curl_multi_init()) {
    // libcurl's default is four per easy handle of the multi handle that
    // returns a connection: beyond four exchanges at once, every returned
    // connection would close the oldest one.
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kPooledConnections));
    }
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
  bool plain = false;               // the options in place are those of a plain GET
  const TlsOptions* tls = nullptr;  // the TLS options in place
  CURLSH* share = nullptr;          // the share in place
};

ThreadHandle& Handle() {
  thread_local ThreadHandle handle;
  return handle;
}

struct Transfer {
  BodySink* sink;
  CURL* easy;
  bool started = false;  // the first piece of the body has come
  bool stopped = false;  // the sink wants no more, or the body is a redirect's
  std::size_t drained = 0;
};

// The Location of the answer if it is a redirect to follow. libcurl follows none itself, so
// that Exchange can check each hop before anything is sent to it.
std::optional<std::string> RedirectLocation(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (!FollowedStatus(status)) return std::nullopt;
  curl_header* location = nullptr;
  if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string(location->value);
}

size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->started) {
    transfer->started = true;
    // A redirect's body is nobody's: dropped like the rest of a body the sink has done with.
    if (RedirectLocation(transfer->easy)) transfer->stopped = true;
  }
  if (transfer->stopped) {
    transfer->drained += size;
    return transfer->drained > kDrainLimit ? CURL_WRITEFUNC_ERROR : size;
  }
  if (!transfer->sink->Write(std::string_view(data, size))) transfer->stopped = true;
  return size;
}

void SetMethodAndBody(ThreadHandle& handle, const Request& request) {
  CURL* easy = handle.easy;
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

// libcurl checks the address's host itself; for another name, OpenSSL checks it instead
// while verifying the chain.
CURLcode CheckServerName(CURL*, void* ssl_ctx, void* tls) {
  const std::string& name = static_cast<const TlsOptions*>(tls)->server_name;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1
             ? CURLE_OK
             : CURLE_SSL_CONNECT_ERROR;
}

void SetTls(CURL* easy, const TlsOptions& tls) {
  if (!tls.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.cert_file.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, tls.cert_file.c_str());
  if (!tls.key_file.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, tls.key_file.c_str());
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!tls.server_name.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CheckServerName);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &tls);
  }
}

// Puts the options of `request` on the thread's handle. A plain GET after a plain GET finds
// every option that does not depend on the request already in place: only those that do are
// set again. Any other exchange, before or after, starts from a reset handle.
void Configure(ThreadHandle& handle, const Request& request, std::chrono::milliseconds timeout,
               const TlsOptions* tls, CURLSH* share, Transfer& transfer) {
  CURL* easy = handle.easy;
  handle.error[0] = '\0';
  handle.url.assign(request.url);
  const ProxyEnvironment& proxies = Proxies();
  const bool https = request.url.size() > 5 && (request.url[4] == 's' || request.url[4] == 'S');
  const bool plain = request.method == "GET" && !request.body;
  if (tls != nullptr && tls->IsDefault()) tls = nullptr;
  if (!plain || !handle.plain || tls != handle.tls) {
    curl_easy_reset(easy);
    handle.share = nullptr;  // set again below, with the options that go with it
    // Sent as given: a name like ".." is a name, not a step up.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Exchange follows redirects, after checking where they go.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    // Time-outs must not use signals: exchanges run on many threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    SetMethodAndBody(handle, request);
    if (tls != nullptr) SetTls(easy, *tls);
    handle.plain = plain;
    handle.tls = tls;
  }
  if (share != handle.share) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    handle.share = share;
  }
  curl_easy_setopt(easy, CURLOPT_URL, handle.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.Headers(request.headers));
  curl_easy_setopt(easy, CURLOPT_PROXY, https ? proxies.https.c_str() : proxies.http.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

// How a transfer on the multi handle ended.
struct Outcome {
  CURLMcode multi_code = CURLM_OK;
  bool finished = false;
  CURLcode code = CURLE_OK;
};

// Runs the configured transfer until it ends or the sink is done.
Outcome Perform(ThreadHandle& handle, const Transfer& transfer) {
  Outcome outcome;
  outcome.multi_code = curl_multi_add_handle(handle.multi, handle.easy);
  int running = 1;
  while (outcome.multi_code == CURLM_OK) {
    outcome.multi_code = curl_multi_perform(handle.multi, &running);
    // Once the sink is done, only what has already arrived is drained.
    if (outcome.multi_code != CURLM_OK || running == 0 || transfer.stopped) break;
    outcome.multi_code = curl_multi_poll(handle.multi, nullptr, 0, 1000, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(handle.multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle.easy) {
      outcome.finished = true;
      outcome.code = message->data.result;
    }
  }
  return outcome;
}

}  // namespace

util::Result<HopAnswer> CurlExchange(const Request& request, BodySink& sink,
                                     std::chrono::milliseconds timeout, const TlsOptions* tls,
                                     ConnectionPool* pool) {
  CURLSH* share = PoolAccess::Curl(pool).share;
  ThreadHandle& handle = Handle();
  CURL* easy = handle.easy;
  if (easy == nullptr || handle.multi == nullptr) return util::Error("cannot create a transfer");
  Transfer transfer{&sink, easy};
  Configure(handle, request, timeout, tls, share, transfer);
  const Outcome outcome = Perform(handle, transfer);

  HopAnswer response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &response.new_connections);
  // A redirect's head is all it takes, however its body ends.
  response.location = RedirectLocation(easy);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(handle.multi, easy);
  // Leave no pointers to this call's data behind in the cached handle, nor to a pool's
  // share, which may go before the thread does: a share cannot be cleaned up while a
  // handle holds it.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  if (pool != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    handle.share = nullptr;
  }

  if (transfer.stopped || response.location) return response;
  if (outcome.multi_code != CURLM_OK) return util::Error(curl_multi_strerror(outcome.multi_code));
  if (!outcome.finished) return util::Error("transfer did not finish");
  if (outcome.code != CURLE_OK) {
    return util::Error(handle.error[0] != '\0' ? handle.error : curl_easy_strerror(outcome.code));
  }
  return response;
}

}  // namespace mirt::http_client::internal
