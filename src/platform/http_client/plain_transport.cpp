// HTTP/1.1 over plain TCP: what a scrape needs from the media server, over
// connections kept in one process-wide pool. A request is one write; the
// answer is read as it arrives into a buffer of the thread's, and its body,
// whether sized, chunked or ended by the close, goes to the sink piece by
// piece, inflated when it is gzip-compressed.
//
// Cause texts follow libcurl's, which carries the exchanges this transport
// does not, so that an operator reads the same words either way.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client/transport.h"

namespace mirt::http_client::internal {
namespace {

// Larger heads are refused; the media server's are a few hundred bytes.
constexpr std::size_t kMaxHead = 1024 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// Whether the comma-separated list `value` holds `token`, in any letter case.
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsFolded(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string ErrnoText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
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

class Pool {
 public:
  // The most recently returned idle connection to `key`, if any.
  bool Take(std::string_view key, Connection& out) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].key == key) {
        out = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }
  void Put(Connection& connection) {
    Connection oldest;
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() >= kPooledConnections) {
        oldest = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
      idle_.push_back(std::move(connection));
    }
    connection.fd = -1;
    Close(oldest);
  }

 private:
  std::mutex mutex_;
  std::vector<Connection> idle_;
};

Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

long long ElapsedMs(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// Whether an idle connection can still carry a request: the server has
// neither closed it nor sent anything unasked.
bool StillOpen(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Opens a connection, trying each address of the name in turn.
util::Result<Connection> Connect(const PlainRequest& request, std::string key,
                                 Clock::time_point started, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string host(request.host);
  const std::string port(request.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return util::Error("Could not resolve host: " + host);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (ok == EINPROGRESS) {
      if (!Wait(fd, POLLOUT, deadline)) {
        ::close(fd);
        return util::Error("Connection timed out after " + std::to_string(ElapsedMs(started)) +
                           " milliseconds");
      }
      socklen_t size = sizeof ok;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &ok, &size) != 0) ok = errno;
    }
    if (ok != 0) {
      last_error = ok;
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connection{fd, std::move(key)};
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
  std::unique_ptr<char[]> input{new char[kReadSize]};
  std::string head;  // used only when a head spans reads
  std::unique_ptr<char[]> output{new char[kReadSize]};
  std::unique_ptr<Inflater> inflater;
};

ThreadBuffers& Buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// ---------------------------------------------------------------------------
// One exchange on one connection.

enum class Framing { kNone, kLength, kChunked, kClose };

class Exchanger {
 public:
  Exchanger(const PlainRequest& request, BodySink& sink, Clock::time_point started,
            Clock::time_point deadline)
      : request_(request),
        sink_(sink),
        started_(started),
        deadline_(deadline),
        buffers_(Buffers()) {}

  util::Result<PlainAnswer> Run(std::string key) {
    BuildRequest();
    PlainAnswer answer;
    const bool idempotent = request_.method == "GET" || request_.method == "HEAD";
    Connection connection;
    bool reused = ThePool().Take(key, connection);
    // A request that must not go twice is sent only on a connection that has
    // not been closed while it was idle.
    while (reused && !idempotent && !StillOpen(connection.fd)) {
      Close(connection);
      reused = ThePool().Take(key, connection);
    }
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
    // A kept connection the server has closed in the meantime fails before
    // anything comes back; the request then goes once more on a new one, as
    // long as sending it again cannot do anything twice.
    if (!done.ok() && reused && (!sent.ok() || (nothing_back && idempotent))) {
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
    if (!done.ok() || !reusable_) {
      Close(connection);
    } else {
      ThePool().Put(connection);
    }
    if (!done.ok()) return done.error();
    answer.status = status_;
    return answer;
  }

 private:
  void BuildRequest() {
    std::string& out = buffers_.request;
    out.clear();
    out.append(request_.method).append(" ");
    // Blanks and bytes beyond ASCII would break the request line: they go
    // escaped, everything else as written.
    for (char c : request_.target) {
      const auto u = static_cast<unsigned char>(c);
      if (u == ' ' || u >= 0x7f) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      } else {
        out += c;
      }
    }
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
  }

  util::Status SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!Wait(fd_, POLLOUT, deadline_)) return TimedOut();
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
    return sent;
  }

  util::Error TimedOut() {
    timed_out_ = true;
    return util::Error("Operation timed out after " + std::to_string(ElapsedMs(started_)) +
                       " milliseconds with " + std::to_string(received_) + " bytes received");
  }

  // Reads more into the input buffer, keeping the unread part. 0 at the end
  // of the connection.
  util::Result<std::size_t> Fill() {
    char* input = buffers_.input.get();
    if (used_ > 0) {
      std::memmove(input, input + used_, filled_ - used_);
      filled_ -= used_;
      used_ = 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, input + filled_, kReadSize - filled_, 0);
      if (n >= 0) {
        filled_ += static_cast<std::size_t>(n);
        received_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno == EAGAIN || errno == EINTR) {
        if (!Wait(fd_, POLLIN, deadline_)) return TimedOut();
        continue;
      }
      return util::Error("Recv failure: " + ErrnoText(errno));
    }
  }

  // Reads what has already arrived, without waiting: false when nothing has.
  bool FillNow() {
    char* input = buffers_.input.get();
    if (used_ > 0) {
      std::memmove(input, input + used_, filled_ - used_);
      filled_ -= used_;
      used_ = 0;
    }
    const ssize_t n = ::recv(fd_, input + filled_, kReadSize - filled_, MSG_DONTWAIT);
    if (n <= 0) return false;
    filled_ += static_cast<std::size_t>(n);
    received_ += static_cast<std::size_t>(n);
    return true;
  }

  std::string_view Unread() const { return {buffers_.input.get() + used_, filled_ - used_}; }

  // Reads the status line and the header lines, skipping interim answers.
  util::Status ReadHead(bool* nothing_back) {
    *nothing_back = false;
    for (;;) {
      // A head longer than the input buffer is collected apart.
      std::string& long_head = buffers_.head;
      long_head.clear();
      std::string_view head;
      for (;;) {
        const std::string_view unread = Unread();
        if (long_head.empty()) {
          const std::size_t end = unread.find("\r\n\r\n");
          if (end != std::string_view::npos) {
            head = unread.substr(0, end + 2);
            used_ += end + 4;
            break;
          }
          if (used_ == 0 && filled_ == kReadSize) {
            long_head.assign(unread);
            used_ = filled_;
          }
        } else {
          const std::size_t before = long_head.size();
          long_head.append(unread);
          used_ = filled_;
          const std::size_t end = long_head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
          if (end != std::string::npos) {
            // What follows the head is the body's beginning, still unread.
            used_ = filled_ - (long_head.size() - (end + 4));
            long_head.resize(end + 2);
            head = long_head;
            break;
          }
          if (long_head.size() > kMaxHead) return util::Error("Too large response headers");
        }
        auto n = Fill();
        if (!n.ok() || *n == 0) {
          *nothing_back = received_ == 0 && !timed_out_;
          if (!n.ok()) return n.error();
          return util::Error(received_ == 0 ? "Empty reply from server"
                                            : "Weird server reply: the answer's head is cut off");
        }
      }
      util::Status parsed = ParseHead(head);
      if (!parsed.ok()) return parsed;
      // 1xx answers precede the real one (101 is never asked for).
      if (status_ < 100 || status_ >= 200) return {};
    }
  }

  util::Status ParseHead(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[6] != '.' ||
        status_line[8] != ' ' || status_line[5] < '0' || status_line[5] > '9' ||
        status_line[7] < '0' || status_line[7] > '9') {
      return util::Error("Weird server reply: " + std::string(status_line.substr(0, 64)));
    }
    const bool http10 = status_line[5] == '1' && status_line[7] == '0';
    status_ = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      const char c = status_line[i];
      if (c < '0' || c > '9') {
        return util::Error("Weird server reply: " + std::string(status_line.substr(0, 64)));
      }
      status_ = status_ * 10 + (c - '0');
    }
    framing_ = Framing::kClose;
    length_ = 0;
    gzip_ = false;
    location_.reset();
    bool keep = !http10;
    bool has_length = false;
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (EqualsFolded(name, "content-length")) {
        std::uint64_t n = 0;
        if (value.empty() || value.size() > 18 ||
            value.find_first_not_of("0123456789") != std::string_view::npos) {
          return util::Error("Invalid Content-Length: value");
        }
        for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (has_length && n != length_) return util::Error("Conflicting Content-Length values");
        has_length = true;
        length_ = n;
      } else if (EqualsFolded(name, "transfer-encoding")) {
        if (ListHas(value, "chunked")) framing_ = Framing::kChunked;
      } else if (EqualsFolded(name, "content-encoding")) {
        gzip_ = ListHas(value, "gzip") || ListHas(value, "x-gzip");
      } else if (EqualsFolded(name, "connection")) {
        if (ListHas(value, "close")) keep = false;
        if (ListHas(value, "keep-alive")) keep = keep || http10;
      } else if (EqualsFolded(name, "location")) {
        location_.emplace(value);
      }
    }
    if (framing_ != Framing::kChunked && has_length) framing_ = Framing::kLength;
    if (request_.method == "HEAD" || status_ == 204 || status_ == 304 ||
        (status_ >= 100 && status_ < 200)) {
      framing_ = Framing::kNone;
    }
    reusable_ = keep && framing_ != Framing::kClose;
    return {};
  }

  // Hands `piece` of the body on, inflating it first when it is compressed.
  // False once the sink wants no more.
  util::Result<bool> Deliver(std::string_view piece) {
    if (dropping_ || piece.empty()) return true;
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

  util::Status ReadBody(PlainAnswer* answer) {
    const bool redirect =
        request_.redirects && location_ &&
        (status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308);
    // A redirect's own body is read and dropped, so its connection is kept.
    dropping_ = redirect;
    if (redirect) answer->location = std::move(location_);
    if (gzip_ && framing_ != Framing::kNone) {
      if (!buffers_.inflater) buffers_.inflater = std::make_unique<Inflater>();
      if (!buffers_.inflater->ready || inflateReset(&buffers_.inflater->z) != Z_OK) {
        return util::Error("Error while processing content unencoding: cannot start");
      }
      inflated_all_ = false;
    }
    util::Status read;
    switch (framing_) {
      case Framing::kNone:
        break;
      case Framing::kLength:
        read = ReadSized();
        break;
      case Framing::kChunked:
        read = ReadChunked();
        break;
      case Framing::kClose:
        read = ReadToClose();
        break;
    }
    if (!read.ok()) return read;
    // Bytes beyond the answer mean the two sides disagree on where it ends.
    if (!Unread().empty()) reusable_ = false;
    return {};
  }

  // After the sink has stopped: drops what has already arrived of the rest,
  // up to kDrainLimit, and keeps the connection only when that was all.
  void Drain(std::uint64_t left_of_length) {
    std::size_t drained = 0;
    for (;;) {
      const std::size_t here = std::min<std::uint64_t>(Unread().size(), left_of_length);
      used_ += here;
      left_of_length -= here;
      drained += here;
      if (left_of_length == 0) return;
      if (drained > kDrainLimit || !FillNow()) break;
    }
    reusable_ = false;
  }

  // Hands the next `left` bytes of the body on, reading them as they come.
  // Returns how many were still to come when the sink stopped (stopped_).
  util::Result<std::uint64_t> PassOn(std::uint64_t left, bool sized) {
    while (left > 0) {
      if (Unread().empty()) {
        auto n = Fill();
        if (!n.ok()) return n.error();
        if (*n == 0) {
          return util::Error(sized ? "transfer closed with " + std::to_string(left) +
                                         " bytes remaining to read"
                                   : "transfer closed with outstanding read data remaining");
        }
      }
      const std::string_view unread = Unread();
      const std::size_t here = std::min<std::uint64_t>(unread.size(), left);
      used_ += here;
      left -= here;
      auto more = Deliver(unread.substr(0, here));
      if (!more.ok()) return more.error();
      if (!*more) {
        stopped_ = true;
        break;
      }
    }
    return left;
  }

  util::Status ReadSized() {
    auto left = PassOn(length_, /*sized=*/true);
    if (!left.ok()) return left.error();
    if (stopped_) Drain(*left);
    return {};
  }

  util::Status ReadToClose() {
    for (;;) {
      const std::string_view unread = Unread();
      used_ = filled_;
      auto more = Deliver(unread);
      if (!more.ok()) return more.error();
      if (!*more) return {};  // the connection is not kept anyway
      auto n = Fill();
      if (!n.ok()) return n.error();
      if (*n == 0) return {};
    }
  }

  // The next line of the chunked framing, without its CRLF.
  util::Result<std::string> ChunkLine() {
    std::string line;
    for (;;) {
      const std::string_view unread = Unread();
      const std::size_t end = unread.find('\n');
      if (end != std::string_view::npos) {
        line.append(unread.substr(0, end));
        used_ += end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line.append(unread);
      used_ = filled_;
      if (line.size() > 4096) return util::Error("Malformed encoding found in chunked-encoding");
      auto n = Fill();
      if (!n.ok()) return n.error();
      if (*n == 0) return util::Error("transfer closed with outstanding read data remaining");
    }
  }

  util::Status ReadChunked() {
    for (;;) {
      auto line = ChunkLine();
      if (!line.ok()) return line.error();
      std::uint64_t size = 0;
      std::size_t digits = 0;
      for (char c : *line) {
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (Lower(c) >= 'a' && Lower(c) <= 'f') {
          v = Lower(c) - 'a' + 10;
        } else {
          break;
        }
        if (++digits > 15) return util::Error("invalid chunk size: too large");
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      if (digits == 0) {
        return util::Error("Illegal or missing hexadecimal sequence in chunked-encoding");
      }
      if (size == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          auto trailer = ChunkLine();
          if (!trailer.ok()) return trailer.error();
          if (trailer->empty()) return {};
        }
      }
      auto left = PassOn(size, /*sized=*/false);
      if (!left.ok()) return left.error();
      if (stopped_) {
        // The end of a chunked body is not known in advance: the rest is not
        // looked for, and the connection goes.
        reusable_ = false;
        return {};
      }
      auto end = ChunkLine();
      if (!end.ok()) return end.error();
      if (!end->empty()) return util::Error("Malformed encoding found in chunked-encoding");
    }
  }

  const PlainRequest& request_;
  BodySink& sink_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  ThreadBuffers& buffers_;
  int fd_ = -1;
  std::size_t used_ = 0;    // bytes of the input buffer consumed
  std::size_t filled_ = 0;  // bytes of the input buffer holding data
  std::size_t received_ = 0;
  long status_ = 0;
  Framing framing_ = Framing::kClose;
  std::uint64_t length_ = 0;
  bool gzip_ = false;
  bool inflated_all_ = false;
  bool reusable_ = false;
  bool dropping_ = false;
  bool stopped_ = false;  // the sink wants no more
  bool timed_out_ = false;
  std::optional<std::string> location_;
};

}  // namespace

util::Result<PlainAnswer> PlainExchange(const PlainRequest& request, BodySink& sink,
                                        Clock::time_point started, Clock::time_point deadline) {
  std::string key;
  key.reserve(request.host.size() + request.port.size() + 1);
  key.append(request.host).append(":").append(request.port);
  return Exchanger(request, sink, started, deadline).Run(std::move(key));
}

}  // namespace mirt::http_client::internal
