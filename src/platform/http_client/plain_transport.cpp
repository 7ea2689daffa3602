// HTTP/1.1 over plain TCP: what a scrape needs from the media server, over
// connections kept in a pool, the process-wide one or the exchange's own. A
// request is one write; the answer is read as it arrives into a buffer of the
// thread's and framed by Beast's HTTP/1.1 parser (strict status line and head,
// chunks, lengths; basic_parser itself, since of the header fields only two
// are kept), whose body pieces go to the sink as they are parsed, inflated
// when they are gzip-compressed.
//
// Cause texts follow libcurl's, which carries the exchanges this transport
// does not, so that an operator reads the same words either way.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/http_client/transport.h"
#include "platform/util/ascii.h"
#include "platform/util/percent.h"
#include "platform/util/wait_fd.h"

namespace mirt::http_client::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Larger heads are refused; the media server's are a few hundred bytes.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// Each address of a name gets at least this share of the time left, unless
// less is left.
constexpr std::chrono::seconds kMinConnectShare{2};

// Whether the comma-separated list `value` holds `token`, in any letter case.
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::EqualsIgnoringAsciiCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string ErrnoText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

long long ElapsedMs(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

// ---------------------------------------------------------------------------
// Connections and their pool.

struct Connection {
  int fd = -1;
  std::string key;  // "host:port" as connected to
};

void Close(Connection& connection) {
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
}

// Whether an idle connection can carry a request: the server has neither
// closed it nor sent anything unasked (a late byte of an earlier answer, a
// "408 Request Timeout" before closing), which would be read as the answer.
bool Usable(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// Closes the idle connections of every PlainPool once their idle time is over, on one
// thread of the process made when the first connection is kept. It and its thread are
// never freed: the thread waits for the next expiry and ends with the process.
//
// Thread safety: every member takes mutex_. Its thread holds mutex_ while it reaps a pool,
// so a pool that Remove has returned for is never touched again. Lock order: mutex_, then
// a pool's; a pool calls Due only without its own lock held.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* const reaper = new Reaper;  // never freed, like its thread
    return *reaper;
  }

  void Add(PlainPool* pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
  }

  void Remove(PlainPool* pool) {
    std::lock_guard lock(mutex_);
    std::erase(pools_, pool);
  }

  // A connection of some pool expires at `when`.
  void Due(Clock::time_point when) {
    std::lock_guard lock(mutex_);
    if (!started_) Start();
    if (when < next_) {
      next_ = when;
      wake_.notify_one();
    }
  }

 private:
  Reaper() = default;

  // Takes mutex_ held.
  void Start() {
    started_ = true;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: idle connections then expire when their pool is next used.
    }
  }

  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<PlainPool*> pools_;
  Clock::time_point next_ = Clock::time_point::max();  // the earliest expiry known
  bool started_ = false;
};

// The idle connections of a ConnectionPool, in the order they were returned.
// Thread safety: every member takes mutex_; descriptors are closed after it
// is released.
class PlainPool {
 public:
  explicit PlainPool(Clock::duration idle_expiry) : idle_expiry_(idle_expiry) {
    Reaper::Get().Add(this);
  }
  ~PlainPool() {
    Reaper::Get().Remove(this);
    for (Idle& idle : idle_) Close(idle.connection);
  }
  PlainPool(const PlainPool&) = delete;
  PlainPool& operator=(const PlainPool&) = delete;

  // The most recently returned idle connection to `key` that can still carry
  // a request, if any; the unusable and the expired ones met are closed.
  bool Take(std::string_view key, Connection& out) {
    for (;;) {
      std::vector<Connection> closing;
      bool found = false;
      {
        std::lock_guard lock(mutex_);
        Expire(Clock::now(), closing);
        for (std::size_t i = idle_.size(); i-- > 0;) {
          if (idle_[i].connection.key == key) {
            out = std::move(idle_[i].connection);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            found = true;
            break;
          }
        }
      }
      for (Connection& c : closing) Close(c);
      if (!found) return false;
      if (Usable(out.fd)) return true;
      Close(out);
    }
  }

  // Keeps `connection` for reuse, with at most `max_idle` idle ones to its
  // host and port; the least recently used go first.
  void Put(Connection& connection, std::size_t max_idle) {
    std::vector<Connection> closing;
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      Expire(now, closing);
      std::size_t same = 0;
      for (const Idle& idle : idle_) same += idle.connection.key == connection.key ? 1 : 0;
      for (std::size_t i = 0; same >= max_idle && i < idle_.size();) {
        if (idle_[i].connection.key == connection.key) {
          closing.push_back(std::move(idle_[i].connection));
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
          --same;
        } else {
          ++i;
        }
      }
      if (max_idle > 0) {
        if (idle_.size() >= kPooledConnections) {
          closing.push_back(std::move(idle_.front().connection));
          idle_.erase(idle_.begin());
        }
        // Only the first one kept after a quiet spell tells the reaper: the others expire
        // after it, and the reaper looks again when it has closed it.
        if (idle_.empty()) due = now + idle_expiry_;
        idle_.push_back({std::move(connection), now});
        connection.fd = -1;
      }
    }
    Close(connection);
    for (Connection& c : closing) Close(c);
    if (due) Reaper::Get().Due(*due);
  }

  // Closes the expired connections; gives when the next one expires, or
  // time_point::max() when none is idle.
  Clock::time_point Reap(Clock::time_point now) {
    std::vector<Connection> closing;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard lock(mutex_);
      Expire(now, closing);
      if (!idle_.empty()) next = idle_.front().since + idle_expiry_;
    }
    for (Connection& c : closing) Close(c);
    return next;
  }

 private:
  struct Idle {
    Connection connection;
    Clock::time_point since;
  };

  // Moves the connections idle for `idle_expiry_` or longer to `closing`:
  // they are the first ones, in return order.
  void Expire(Clock::time_point now, std::vector<Connection>& closing) {
    std::size_t n = 0;
    while (n < idle_.size() && now - idle_[n].since >= idle_expiry_) {
      closing.push_back(std::move(idle_[n].connection));
      ++n;
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  const Clock::duration idle_expiry_;
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

void Reaper::Run() {
  // Signals are for the threads that wait for them, never for this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (next_ == Clock::time_point::max()) {
      wake_.wait(lock);
      continue;
    }
    if (wake_.wait_until(lock, next_) != std::cv_status::timeout && Clock::now() < next_) {
      continue;  // woken for an earlier expiry, or for nothing
    }
    const Clock::time_point now = Clock::now();
    next_ = Clock::time_point::max();
    for (PlainPool* pool : pools_) next_ = std::min(next_, pool->Reap(now));
  }
}

PlainPool* NewPlainPool(std::chrono::milliseconds idle_expiry) {
  return new PlainPool(idle_expiry);
}

void DeletePlainPool(PlainPool* pool) { delete pool; }

PlainPool& PoolAccess::Plain(ConnectionPool* pool) {
  if (pool != nullptr) return *pool->plain_;
  static PlainPool* const process = new PlainPool(kIdleExpiry);  // never freed, like the process
  return *process;
}

namespace {

// ---------------------------------------------------------------------------
// Name lookup and connecting, within the exchange's deadline.

using Addresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One lookup on a thread of its own, which getaddrinfo cannot be given a time
// limit. Shared with that thread: when the exchange gives up waiting, the
// thread frees the answer that comes too late.
struct Lookup {
  std::string host;
  std::string port;
  std::mutex mutex;  // guards the members below
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  int code = 0;
  addrinfo* found = nullptr;
};

addrinfo Hints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | flags;
  return hints;
}

util::Result<Addresses> Resolve(const std::string& host, const std::string& port,
                                Clock::time_point started, Clock::time_point deadline) {
  const auto failed = [&host] { return util::Error("Could not resolve host: " + host); };
  addrinfo* found = nullptr;
  // An address needs no lookup and no thread.
  const addrinfo numeric = Hints(AI_NUMERICHOST);
  const int code = ::getaddrinfo(host.c_str(), port.c_str(), &numeric, &found);
  if (code == 0 && found != nullptr) return Addresses(found, &freeaddrinfo);
  if (code != EAI_NONAME) return failed();

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  const auto run = [](Lookup& l) {
    const addrinfo hints = Hints(0);
    addrinfo* answer = nullptr;
    const int result = ::getaddrinfo(l.host.c_str(), l.port.c_str(), &hints, &answer);
    std::lock_guard lock(l.mutex);
    l.done = true;
    l.code = result;
    if (l.abandoned) {
      if (answer != nullptr) freeaddrinfo(answer);
    } else {
      l.found = answer;
    }
    l.finished.notify_all();
  };
  try {
    std::thread([lookup, run] { run(*lookup); }).detach();
  } catch (const std::system_error&) {
    run(*lookup);  // no thread to be had: wait for the lookup here
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return util::Error("Resolving timed out after " + std::to_string(ElapsedMs(started)) +
                       " milliseconds");
  }
  if (lookup->code != 0 || lookup->found == nullptr) {
    if (lookup->found != nullptr) freeaddrinfo(lookup->found);
    return failed();
  }
  return Addresses(lookup->found, &freeaddrinfo);
}

// Opens a connection, trying each address of the name in turn; each attempt
// gets a share of the time left, so that one that does not answer leaves
// time for the next.
util::Result<Connection> Connect(const PlainRequest& request, const std::string& key,
                                 Clock::time_point started, Clock::time_point deadline) {
  const std::string host(request.host);
  const std::string port(request.port);
  auto resolved = Resolve(host, port, started, deadline);
  if (!resolved.ok()) return resolved.error();
  std::size_t count = 0;
  for (addrinfo* a = resolved->get(); a != nullptr; a = a->ai_next) ++count;
  int last_error = ECONNREFUSED;
  for (addrinfo* a = resolved->get(); a != nullptr; a = a->ai_next, --count) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const auto left = deadline - now;
    const auto share = std::max<Clock::duration>(left / static_cast<long>(count),
                                                 std::min<Clock::duration>(kMinConnectShare, left));
    const Clock::time_point attempt_deadline = count == 1 ? deadline : now + share;
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (ok == EINPROGRESS) {
      if (!util::WaitFd(fd, POLLOUT, attempt_deadline)) {
        ok = ETIMEDOUT;
      } else {
        socklen_t size = sizeof ok;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &ok, &size) != 0) ok = errno;
      }
    }
    if (ok != 0) {
      last_error = ok;
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connection{fd, key};
  }
  if (last_error == ETIMEDOUT || Clock::now() >= deadline) {
    return util::Error("Connection timed out after " + std::to_string(ElapsedMs(started)) +
                       " milliseconds");
  }
  return util::Error("Failed to connect to " + host + " port " + port +
                     ": Couldn't connect to server (" + ErrnoText(last_error) + ")");
}

// ---------------------------------------------------------------------------
// The buffers of one thread's exchanges, kept from call to call.

struct Inflater {
  Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream z{};
  bool ready = false;
};

struct ThreadBuffers {
  std::string request;
  std::vector<char> input = std::vector<char>(kReadSize);  // grows for a long head only
  std::unique_ptr<char[]> output{new char[kReadSize]};
  std::unique_ptr<Inflater> inflater;
};

ThreadBuffers& Buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// ---------------------------------------------------------------------------
// One exchange on one connection.

class Exchanger;

// One answer as Beast's parser frames it: the status, what the exchange needs
// of the head, and each piece of the body handed to the exchange, which
// passes it on or drops it. The other header fields are checked and not kept.
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(Exchanger& exchanger) : exchanger_(exchanger) {}

  long status() const { return status_; }
  bool gzip() const { return gzip_; }
  const std::optional<std::string>& location() const { return location_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;  // never called for answers
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status_ = code; }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::content_encoding) {
      const std::string_view v(value.data(), value.size());
      gzip_ = ListHas(v, "gzip") || ListHas(v, "x-gzip");
    } else if (name == http::field::location) {
      location_.emplace(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Exchanger& exchanger_;
  long status_ = 0;
  bool gzip_ = false;
  std::optional<std::string> location_;
};

class Exchanger {
 public:
  Exchanger(const PlainRequest& request, BodySink& sink, Clock::time_point started,
            Clock::time_point deadline)
      : request_(request),
        sink_(sink),
        started_(started),
        deadline_(deadline),
        pool_(PoolAccess::Plain(request.pool)),
        buffers_(Buffers()) {}

  util::Result<HopAnswer> Run(const std::string& key) {
    BuildRequest();
    HopAnswer answer;
    const bool idempotent = request_.method == "GET" || request_.method == "HEAD";
    Connection connection;
    const bool reused = pool_.Take(key, connection);
    if (!reused) {
      auto opened = Connect(request_, key, started_, deadline_);
      if (!opened.ok()) return opened.error();
      connection = std::move(*opened);
      answer.new_connections = 1;
    }
    fd_ = connection.fd;
    util::Status sent = Send();
    bool nothing_back = false;
    util::Status done = sent.ok() ? ReadHead(&nothing_back) : sent;
    // A kept connection that the server closed (or timed out with a 408)
    // just as the request went fails before a real answer comes back; the
    // request then goes once more on a new one, as long as sending it again
    // cannot do anything twice.
    const bool refused = done.ok() && status_ == 408;
    if (reused && (!sent.ok() || (idempotent && ((!done.ok() && nothing_back) || refused)))) {
      Close(connection);
      auto opened = Connect(request_, key, started_, deadline_);
      if (!opened.ok()) return opened.error();
      connection = std::move(*opened);
      ++answer.new_connections;
      fd_ = connection.fd;
      Reset();
      sent = Send();
      done = sent.ok() ? ReadHead(&nothing_back) : sent;
    }
    if (done.ok()) done = ReadBody(&answer);
    if (buffers_.input.size() > kReadSize) {
      buffers_.input.resize(kReadSize);
      buffers_.input.shrink_to_fit();
    }
    if (!done.ok() || !reusable_) {
      Close(connection);
    } else {
      pool_.Put(connection, request_.max_idle);
    }
    if (!done.ok()) return done.error();
    answer.status = status_;
    return answer;
  }

  // A piece of the body, from the parser.
  void TakeBody(std::string_view piece, error_code& ec) {
    if (dropping_) {
      dropped_ += piece.size();
      return;
    }
    auto more = Deliver(piece);
    if (!more.ok()) {
      body_error_ = more.error();
      ec = make_error_code(boost::system::errc::protocol_error);
      return;
    }
    if (!*more) dropping_ = true;
  }

 private:
  void BuildRequest() {
    std::string& out = buffers_.request;
    out.clear();
    out.append(request_.method).append(" ");
    // Blanks and bytes beyond ASCII would break the request line: they go
    // escaped, everything else as written (Exchange has refused controls).
    util::AppendPercentEncoded(out, request_.target, util::kVisibleAscii);
    out.append(" HTTP/1.1\r\n");
    out.append("Host: ").append(request_.authority).append("\r\n");
    out.append("User-Agent: ").append(kUserAgent).append("\r\n");
    if (!request_.authorization.empty()) out.append(request_.authorization).append("\r\n");
    for (std::string_view line : request_.headers) out.append(line).append("\r\n");
    out.append("Accept-Encoding: gzip\r\n");
    if (request_.body || request_.method == "POST") {
      out.append("Content-Length: ")
          .append(std::to_string(request_.body.value_or(std::string_view()).size()))
          .append("\r\n");
    }
    out.append("\r\n");
    // Small bodies go in the same write as the head.
    if (request_.body && request_.body->size() <= kReadSize) out.append(*request_.body);
  }

  void Reset() {
    used_ = 0;
    filled_ = 0;
    received_ = 0;
    timed_out_ = false;
  }

  util::Status SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!util::WaitFd(fd_, POLLOUT, deadline_)) return TimedOut();
      } else {
        return util::Error("Send failure: " + ErrnoText(errno));
      }
    }
    return {};
  }

  util::Status Send() {
    util::Status sent = SendAll(buffers_.request);
    if (sent.ok() && request_.body && request_.body->size() > kReadSize) {
      sent = SendAll(*request_.body);
    }
    answer_due_ = sent.ok();
    return sent;
  }

  util::Error TimedOut() {
    timed_out_ = true;
    return util::Error("Operation timed out after " + std::to_string(ElapsedMs(started_)) +
                       " milliseconds with " + std::to_string(received_) + " bytes received");
  }

  // Moves the unread bytes to the front of the input buffer, growing it when
  // they fill it (a head longer than one read); false when it cannot grow.
  bool MakeRoom() {
    std::vector<char>& input = buffers_.input;
    if (used_ > 0) {
      std::memmove(input.data(), input.data() + used_, filled_ - used_);
      filled_ -= used_;
      used_ = 0;
    }
    if (filled_ == input.size()) {
      if (input.size() >= kMaxHead + kReadSize) return false;
      input.resize(input.size() * 2);
    }
    return true;
  }

  // Reads more into the input buffer, keeping the unread part. 0 at the end
  // of the connection.
  util::Result<std::size_t> Fill() {
    if (!MakeRoom()) return HeadTooLarge();
    std::vector<char>& input = buffers_.input;
    // Just after the request has gone the answer cannot be there yet: the first read of it
    // waits first instead of failing once. Later reads try first, as more of an answer has
    // mostly arrived by then.
    if (answer_due_) {
      answer_due_ = false;
      if (!util::WaitFd(fd_, POLLIN, deadline_)) return TimedOut();
    }
    for (;;) {
      // Before every read, not only before a wait: a server that never lets a read wait
      // would otherwise hold the exchange past its deadline.
      if (Clock::now() >= deadline_) return TimedOut();
      const ssize_t n = ::recv(fd_, input.data() + filled_, input.size() - filled_, 0);
      if (n >= 0) {
        filled_ += static_cast<std::size_t>(n);
        received_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno == EAGAIN || errno == EINTR) {
        if (!util::WaitFd(fd_, POLLIN, deadline_)) return TimedOut();
        continue;
      }
      return util::Error("Recv failure: " + ErrnoText(errno));
    }
  }

  // Reads what has already arrived, without waiting: false when nothing has.
  bool FillNow() {
    if (!MakeRoom()) return false;
    std::vector<char>& input = buffers_.input;
    const ssize_t n = ::recv(fd_, input.data() + filled_, input.size() - filled_, MSG_DONTWAIT);
    if (n <= 0) return false;
    filled_ += static_cast<std::size_t>(n);
    received_ += static_cast<std::size_t>(n);
    return true;
  }

  std::string_view Unread() const { return {buffers_.input.data() + used_, filled_ - used_}; }

  // A parser for the next head, which may take what `head_bytes_` has left of kMaxHead.
  void NewParser() {
    parser_.emplace(*this);
    // The head alone first: what the body needs is set up from it.
    parser_->eager(false);
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead - head_bytes_));
    // The sink bounds what it takes; bytes it does not take are bounded here.
    parser_->body_limit(boost::none);
    parser_->skip(request_.method == "HEAD");
    scanned_ = 0;
  }

  // The head's start line, for error texts.
  std::string StartLine() const {
    const std::string_view unread = Unread();
    std::string_view line =
        unread.substr(0, std::min<std::size_t>(unread.find_first_of("\r\n"), 64));
    std::string text(line);
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
  }

  // Whether the head received so far ends a line with a bare LF, which the
  // parser would wait on as if more were to come.
  bool BareLineFeed() {
    const std::string_view unread = Unread();
    for (std::size_t i = scanned_; i < unread.size(); ++i) {
      if (unread[i] == '\n' && (i == 0 || unread[i - 1] != '\r')) return true;
    }
    scanned_ = unread.size();
    return false;
  }

  // With the bytes of the heads received, as libcurl words it.
  util::Error HeadTooLarge() const {
    return util::Error(
        "Too large response headers: " + std::to_string(head_bytes_ + Unread().size()) + " > " +
        std::to_string(kMaxHead));
  }

  util::Error HeadError(const error_code& ec) {
    if (ec == http::error::header_limit) return HeadTooLarge();
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
        ec == http::error::bad_transfer_encoding) {
      return util::Error("Weird server reply: conflicting framing (" + ec.message() + ")");
    }
    return util::Error("Weird server reply (" + ec.message() + "): " + StartLine());
  }

  // Reads the status line and the header lines, skipping interim answers,
  // which count against the one limit of kMaxHead with the final head.
  util::Status ReadHead(bool* nothing_back) {
    *nothing_back = false;
    head_bytes_ = 0;
    NewParser();
    for (;;) {
      if (!Unread().empty()) {
        error_code ec;
        const std::size_t n = parser_->put(boost::asio::buffer(Unread()), ec);
        if (ec && ec != http::error::need_more) {
          return body_error_ ? util::Status(*body_error_) : util::Status(HeadError(ec));
        }
        if (!parser_->is_header_done() && BareLineFeed()) {
          return util::Error("Weird server reply: a line of the head ends in a bare LF");
        }
        if (parser_->is_header_done()) {
          // The start line is gone from the buffer once its head is parsed.
          used_ += n;
          status_ = parser_->status();
          // 1xx answers precede the real one (101 is never asked for).
          if (status_ >= 200) return {};
          head_bytes_ += n;
          if (head_bytes_ >= kMaxHead) return HeadTooLarge();
          NewParser();
          continue;
        }
        used_ += n;
      }
      auto n = Fill();
      if (!n.ok() || *n == 0) {
        *nothing_back = received_ == 0 && !timed_out_;
        if (!n.ok()) return n.error();
        return util::Error(received_ == 0 ? "Empty reply from server"
                                          : "Weird server reply: the answer's head is cut off");
      }
    }
  }

  // Hands `piece` of the body on, inflating it first when it is compressed.
  // False once the sink wants no more.
  util::Result<bool> Deliver(std::string_view piece) {
    if (piece.empty()) return true;
    if (!gzip_) return sink_.Write(piece);
    Inflater& inflater = *buffers_.inflater;
    z_stream& z = inflater.z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    while (z.avail_in > 0 && !inflated_all_) {
      z.next_out = reinterpret_cast<Bytef*>(buffers_.output.get());
      z.avail_out = static_cast<uInt>(kReadSize);
      const int code = inflate(&z, Z_NO_FLUSH);
      if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
        return util::Error(std::string("Error while processing content unencoding: ") +
                           (z.msg != nullptr ? z.msg : "invalid data"));
      }
      const std::size_t produced = kReadSize - z.avail_out;
      if (code == Z_STREAM_END) inflated_all_ = true;
      if (produced > 0 && !sink_.Write(std::string_view(buffers_.output.get(), produced))) {
        return false;
      }
      if (code == Z_BUF_ERROR && produced == 0) break;
    }
    return true;
  }

  util::Error BodyError(const error_code& ec) {
    if (body_error_) return *body_error_;
    if (ec == http::error::partial_message) {
      if (const auto left = parser_->content_length_remaining(); left && !parser_->chunked()) {
        return util::Error("transfer closed with " + std::to_string(*left) +
                           " bytes remaining to read");
      }
      return util::Error("transfer closed with outstanding read data remaining");
    }
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      return util::Error("Malformed encoding found in chunked-encoding (" + ec.message() + ")");
    }
    return util::Error("Weird server reply: " + ec.message());
  }

  // Reads the body after the head, into the sink or, for a redirect, dropped.
  util::Status ReadBody(HopAnswer* answer) {
    if (util::Status started = StartBody(answer); !started.ok()) return started;
    reusable_ = false;
    parser_->eager(true);
    while (!parser_->is_done()) {
      if (dropping_ && (dropped_ > kDrainLimit || parser_->need_eof())) {
        // The rest is not wanted: the connection goes instead of waiting.
        return {};
      }
      if (Unread().empty()) {
        auto input = MoreBody();
        if (!input.ok()) return input.error();
        if (*input == BodyInput::kDrained) return {};
        if (*input == BodyInput::kEnded) break;
      }
      error_code ec;
      const std::size_t n = parser_->put(boost::asio::buffer(Unread()), ec);
      used_ += n;
      if (ec == http::error::need_more) {
        auto input = MoreBody();
        if (!input.ok()) return input.error();
        if (*input == BodyInput::kDrained) return {};
        if (*input == BodyInput::kEnded) break;
      } else if (ec) {
        return BodyError(ec);
      }
    }
    // Bytes beyond the answer mean the two sides disagree on where it ends.
    reusable_ = parser_->keep_alive() && Unread().empty();
    return {};
  }

  // Decides what becomes of the body: a redirect's own is dropped, and read only as far as
  // it has arrived, so that its connection can be kept; a gzip one goes through the
  // thread's inflater.
  util::Status StartBody(HopAnswer* answer) {
    const bool redirect = request_.redirects && parser_->location() && FollowedStatus(status_);
    dropping_ = redirect;
    dropped_ = 0;
    if (redirect) answer->location = parser_->location();
    gzip_ = parser_->gzip();
    if (gzip_ && !parser_->is_done()) {
      if (!buffers_.inflater) buffers_.inflater = std::make_unique<Inflater>();
      if (!buffers_.inflater->ready || inflateReset(&buffers_.inflater->z) != Z_OK) {
        return util::Error("Error while processing content unencoding: cannot start");
      }
      inflated_all_ = false;
    }
    return {};
  }

  enum class BodyInput {
    kMore,     // more bytes to parse
    kEnded,    // the server closed the connection, which ends the body
    kDrained,  // a dropped body: nothing more has arrived, and nothing is waited for
  };

  // More of the body into the input buffer.
  util::Result<BodyInput> MoreBody() {
    if (dropping_) return FillNow() ? BodyInput::kMore : BodyInput::kDrained;
    auto n = Fill();
    if (!n.ok()) return n.error();
    if (*n > 0) return BodyInput::kMore;
    error_code ec;
    parser_->put_eof(ec);
    if (ec) return BodyError(ec);
    return BodyInput::kEnded;
  }

  const PlainRequest& request_;
  BodySink& sink_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  PlainPool& pool_;
  ThreadBuffers& buffers_;
  std::optional<AnswerParser> parser_;
  int fd_ = -1;
  std::size_t used_ = 0;    // bytes of the input buffer consumed
  std::size_t filled_ = 0;  // bytes of the input buffer holding data
  std::size_t received_ = 0;
  std::size_t scanned_ = 0;     // bytes of the unread head checked for bare LFs
  std::size_t head_bytes_ = 0;  // bytes of the interim heads of this answer
  long status_ = 0;
  bool gzip_ = false;
  bool inflated_all_ = false;
  bool reusable_ = false;
  bool dropping_ = false;  // the sink wants no more, or the body is a redirect's
  std::uint64_t dropped_ = 0;
  bool timed_out_ = false;
  bool answer_due_ = false;  // a request has gone and nothing of its answer has been read
  std::optional<util::Error> body_error_;  // the sink's or the inflater's
};

std::size_t AnswerParser::on_body_impl(beast::string_view body, error_code& ec) {
  exchanger_.TakeBody({body.data(), body.size()}, ec);
  return ec ? 0 : body.size();
}

}  // namespace

util::Result<HopAnswer> PlainExchange(const PlainRequest& request, BodySink& sink,
                                      Clock::time_point started, Clock::time_point deadline) {
  std::string key;
  key.reserve(request.host.size() + request.port.size() + 1);
  key.append(request.host).append(":").append(request.port);
  return Exchanger(request, sink, started, deadline).Run(key);
}

}  // namespace mirt::http_client::internal
