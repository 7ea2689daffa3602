// The floor of a scrape: the requests of one walk of the media server, in the
// walk's order, over one kept-alive connection, every body read and nothing
// decoded. Names are taken from the list answers with a plain scan for quoted
// texts. A scrape of the exporter can be no faster than this.
//
//   floor walk URL N          N walks one after another; prints per walk
//                             "walk SECONDS" and at the end "cpu SECONDS
//                             requests R bytes B hwm KIB" for the N walks
//                             together (hwm: the process's peak VmHWM)
//   floor parallel URL T SEC  T threads, each with its own connection, walk
//                             for SEC seconds; prints "walks W seconds S"
//   floor get URL N [gzip]    N GETs of URL on one connection, each body read
//                             whole (not inflated); prints "get SECONDS" each
//                             and "cpu SECONDS bytes B"
//   floor hold URL 1          one walk, then "ready", then waits for the end of
//                             standard input: a libcurl user beside the
//                             exporter, as other programs of a host are
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's peak resident memory in KiB, from /proc/self/status.
long PeakKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Append(char* data, size_t, size_t size, void* user) {
  static_cast<std::string*>(user)->append(data, size);
  return size;
}

// One connection, one easy handle, reused for every request.
class Connection {
 public:
  Connection(std::string base, bool gzip) : base_(std::move(base)), easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "authorization: Basic ");
    if (gzip) headers_ = curl_slist_append(headers_, "Accept-Encoding: gzip");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // No proxy: libcurl then skips reading the proxy variables on every request.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  }
  ~Connection() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The body of GET base + path, valid until the next call.
  const std::string& Get(std::string_view path) {
    url_.assign(base_).append(path);
    body_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    const CURLcode code = curl_easy_perform(easy_);
    if (code != CURLE_OK) {
      std::fprintf(stderr, "floor: GET %s: %s\n", url_.c_str(), curl_easy_strerror(code));
      std::exit(1);
    }
    ++requests_;
    bytes_ += body_.size();
    return body_;
  }

  long requests() const { return requests_; }
  long bytes() const { return bytes_; }

 private:
  std::string base_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
  long requests_ = 0;
  long bytes_ = 0;
};

// The quoted texts inside the "response" array of a list answer. The
// simulator's names need no escapes, so none are resolved.
std::vector<std::string> Names(const std::string& body) {
  std::vector<std::string> names;
  std::size_t at = body.find("\"response\":[");
  if (at == std::string::npos) return names;
  at += 12;
  while (at < body.size() && body[at] != ']') {
    if (body[at] == '"') {
      const std::size_t end = body.find('"', at + 1);
      if (end == std::string::npos) break;
      names.emplace_back(body, at + 1, end - at - 1);
      at = end + 1;
    } else {
      ++at;
    }
  }
  return names;
}

void Walk(Connection& c) {
  for (const std::string& v : Names(c.Get("/v1/vhosts"))) {
    c.Get("/v1/stats/current/vhosts/" + v);
    for (const std::string& a : Names(c.Get("/v1/vhosts/" + v + "/apps"))) {
      c.Get("/v1/stats/current/vhosts/" + v + "/apps/" + a);
      c.Get("/v1/vhosts/" + v + "/apps/" + a + ":pushes");
      for (const std::string& s : Names(c.Get("/v1/vhosts/" + v + "/apps/" + a + "/streams"))) {
        c.Get("/v1/stats/current/vhosts/" + v + "/apps/" + a + "/streams/" + s);
      }
    }
  }
}

int Usage() {
  std::fputs(
      "usage: floor walk URL N | floor parallel URL THREADS SECONDS | floor get URL N [gzip]"
      " | floor hold URL 1\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string_view mode = argv[1];
  const std::string url = argv[2];
  if (mode == "walk") {
    const int n = std::atoi(argv[3]);
    Connection c(url, false);
    Walk(c);  // opens the connection, as the exporter's pool is warm after its first scrape
    const long requests = c.requests();
    const long bytes = c.bytes();
    const double cpu = CpuSeconds();
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      Walk(c);
      std::printf("walk %.9f\n", Since(start));
    }
    std::printf("cpu %.6f requests %ld bytes %ld hwm %ld\n", CpuSeconds() - cpu,
                (c.requests() - requests) / (n > 0 ? n : 1), (c.bytes() - bytes) / (n > 0 ? n : 1),
                PeakKib());
  } else if (mode == "parallel" && argc >= 5) {
    const int threads = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    std::atomic<long> walks{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        Connection c(url, false);
        while (!go.load()) std::this_thread::yield();
        const auto start = Clock::now();
        while (Since(start) < seconds) {
          Walk(c);
          walks.fetch_add(1);
        }
      });
    }
    const auto start = Clock::now();
    go.store(true);
    for (std::thread& w : workers) w.join();
    std::printf("walks %ld seconds %.6f\n", walks.load(), Since(start));
  } else if (mode == "hold") {
    Connection c(url, false);
    Walk(c);
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
  } else if (mode == "get") {
    const int n = std::atoi(argv[3]);
    Connection c("", argc >= 5 && std::string_view(argv[4]) == "gzip");
    c.Get(url);
    const long bytes = c.bytes();
    const double cpu = CpuSeconds();
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      c.Get(url);
      std::printf("get %.9f\n", Since(start));
    }
    std::printf("cpu %.6f bytes %ld\n", CpuSeconds() - cpu, (c.bytes() - bytes) / (n > 0 ? n : 1));
  } else {
    return Usage();
  }
  std::fflush(stdout);
  return 0;
}
