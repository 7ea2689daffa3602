// The one translation unit that uses Asio and Beast: listening, accepting,
// the connection loop and the streaming response writer.
#include "platform/http_server/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/http_server/address.h"
#include "platform/http_server/diagnostics.h"
#include "platform/http_server/path.h"
#include "platform/http_server/tls.h"
#include "platform/util/ascii.h"
#include "platform/util/system_error.h"
#include "platform/util/wait_fd.h"

namespace mirt::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// An answer that fits in this many bytes when its handler returns goes out
// with a Content-Length; a longer one is streamed in pieces of about this.
constexpr std::size_t kBufferBytes = 4096;
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// How often a connection waiting for room at the cap looks again for an answer stalled long
// enough to give way (the other ways room comes wake it at once).
constexpr std::chrono::milliseconds kRoomCheck{50};

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::SystemErrorText(ec.value());
  return ec.message();
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d; name them plainly.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return FormatHostPort(address.to_string(), endpoint.port());
}

// Accept failures that pass: resources run short for a while, or a pending
// connection failed before it was taken.
bool IsPassingAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// Text unless the first bytes hold control characters that text never has.
std::string_view SniffContentType(std::string_view head) {
  for (const char c : head.substr(0, 512)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
        (byte >= 0x1C && byte <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string StatusLine(int status) {
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  std::string line = "HTTP/1.1 " + std::to_string(status) + ' ';
  if (known == http::status::unknown) {
    line += "status code " + std::to_string(status);
  } else {
    line += http::obsolete_reason(known);
  }
  line += "\r\n";
  return line;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string ChunkSize(std::size_t size) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx\r\n", size);
  return text;
}

// Waits until `fd` has bytes or its end to read; false once `deadline` has passed.
bool WaitReadable(int fd, Clock::time_point deadline) { return util::WaitFd(fd, POLLIN, deadline); }

// Waits until `fd` can take more bytes (or has failed); false once `deadline` has passed.
bool WaitWritable(int fd, Clock::time_point deadline) {
  return util::WaitFd(fd, POLLOUT, deadline);
}

// `from` plus `limit`, or the end of time where that would overflow.
Clock::time_point Later(Clock::time_point from, std::chrono::milliseconds limit) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  return limit >= room ? Clock::time_point::max() : from + limit;
}

// The connection's socket as the TLS engine sees it: each read waits at most
// until the deadline of the request being read (or of the handshake); writes
// wait at most until the write deadline, which an answer's first write fixes.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TimedSocket(tcp::socket& socket) : socket_(socket) {}
  // Reads, and the writes made while reading (100 Continue, TLS records), by `deadline`.
  void set_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    write_deadline_ = deadline;
    idle_ = false;
  }
  // Waits for the first bytes until `idle_deadline`, then gives the rest `read_limit`.
  void set_idle(Clock::time_point idle_deadline, std::chrono::milliseconds read_limit) {
    deadline_ = idle_deadline;
    write_deadline_ = idle_deadline;
    read_limit_ = read_limit;
    idle_ = true;
  }
  // The next write starts an answer: it and the rest of the answer get `limit`.
  void StartAnswer(std::chrono::milliseconds limit) {
    write_limit_ = limit;
    write_deadline_.reset();
  }
  // Where a write waiting for the client marks since when (steady clock ticks), and a write
  // that makes progress clears the mark (0).
  void set_stall_mark(std::atomic<Clock::rep>* mark) { stall_mark_ = mark; }
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    if (!WaitReadable(socket_.native_handle(), deadline_)) {
      ec = beast::error::timeout;
      return 0;
    }
    const std::size_t n = socket_.read_some(buffers, ec);
    if (idle_ && n > 0) set_deadline(Clock::now() + read_limit_);
    return n;
  }
  // Sends what the socket takes at once; waits for room no longer than the
  // write deadline.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::array<iovec, 16> pieces;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const asio::const_buffer piece(*it);
      if (piece.size() != 0) pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
    }
    if (count == 0) return 0;
    if (!write_deadline_) write_deadline_ = Later(Clock::now(), write_limit_);
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const int fd = socket_.native_handle();
    for (;;) {
      const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        if (stall_mark_ != nullptr) stall_mark_->store(0, std::memory_order_relaxed);
        return static_cast<std::size_t>(sent);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        break;
      }
      if (stall_mark_ != nullptr && stall_mark_->load(std::memory_order_relaxed) == 0) {
        stall_mark_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
      if (!WaitWritable(fd, *write_deadline_)) {
        ec = beast::error::timeout;
        break;
      }
    }
    Cut();
    return 0;
  }

 private:
  // Closing then resets the connection: bytes still queued for a client that
  // takes nothing would otherwise hold kernel memory until TCP gives up on them.
  void Cut() {
    const linger reset{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds read_limit_{0};
  bool idle_ = false;
  std::optional<Clock::time_point> write_deadline_ = Clock::time_point::max();
  std::chrono::milliseconds write_limit_{0};
  std::atomic<Clock::rep>* stall_mark_ = nullptr;
};

// The connection's byte stream as Beast's reads and the writer see it: the
// socket itself, or TLS over it.
class Channel {
 public:
  explicit Channel(tcp::socket& socket) : socket_(socket), timed_(socket) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return socket_.native_handle(); }
  tcp::socket& socket() { return socket_; }
  void set_deadline(Clock::time_point deadline) { timed_.set_deadline(deadline); }
  void set_idle(Clock::time_point idle_deadline, std::chrono::milliseconds read_limit) {
    timed_.set_idle(idle_deadline, read_limit);
  }
  void StartAnswer(std::chrono::milliseconds limit) { timed_.StartAnswer(limit); }
  void set_stall_mark(std::atomic<Clock::rep>* mark) { timed_.set_stall_mark(mark); }
  // TLS reads ahead: bytes of the next request may have left the socket already, so
  // waiting for the socket to become readable could wait in vain. Reads wait instead.
  bool tls() const { return tls_.has_value(); }

  // Takes TLS into use with `context`, within the deadline set. The error is
  // OpenSSL's reason.
  bool Handshake(std::shared_ptr<ssl::context> context, std::string& error) {
    context_ = std::move(context);
    tls_.emplace(timed_, *context_);
    error_code ec;
    tls_->handshake(ssl::stream_base::server, ec);
    if (ec) error = ec == beast::error::timeout ? "handshake timed out" : ErrorText(ec);
    return !ec;
  }

  // Whether TLS holds decrypted bytes that the socket no longer shows.
  bool Buffered() { return tls_ && SSL_pending(tls_->native_handle()) > 0; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : timed_.read_some(buffers, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <std::size_t N>
  bool SendAll(const std::array<std::string_view, N>& pieces) {
    error_code ec;
    if (tls_) {
      // One TLS record for the pieces of a small answer rather than one each.
      std::size_t total = 0;
      for (const std::string_view piece : pieces) total += piece.size();
      if (N > 1 && total <= kCoalesceBytes) {
        scratch_.clear();
        for (const std::string_view piece : pieces) scratch_.append(piece);
        asio::write(*tls_, asio::buffer(scratch_), ec);
        return !ec;
      }
    }
    std::array<asio::const_buffer, N> buffers;
    for (std::size_t i = 0; i < N; ++i)
      buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    if (tls_) {
      asio::write(*tls_, buffers, ec);
    } else {
      asio::write(timed_, buffers, ec);
    }
    return !ec;
  }

 private:
  static constexpr std::size_t kCoalesceBytes = 16 * 1024;
  tcp::socket& socket_;
  TimedSocket timed_;
  std::shared_ptr<ssl::context> context_;
  std::optional<ssl::stream<TimedSocket&>> tls_;
  std::string scratch_;
};

// The answer of one request. Small answers wait in buffer_ so that they go
// out in one write with their length; larger ones are streamed: chunked for
// HTTP/1.1, delimited by closing the connection for HTTP/1.0, raw when the
// handler declared a Content-Length itself.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Channel& channel, bool http11, bool head_request, bool keep_alive)
      : channel_(channel), http11_(http11), head_request_(head_request), keep_alive_(keep_alive) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_ != 0) return;
    // A line break in a value would let it forge further headers.
    std::string clean(value);
    for (char& c : clean) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    for (Header& header : headers_) {
      if (util::EqualsIgnoringAsciiCase(header.name, name)) {
        header.value = std::move(clean);
        return;
      }
    }
    headers_.push_back({std::string(name), std::move(clean)});
  }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      throw std::invalid_argument("http_server: invalid status code " + std::to_string(status));
    }
    status_ = status;
    for (const Header& header : headers_) {
      if (util::EqualsIgnoringAsciiCase(header.name, "Content-Length")) {
        char* end = nullptr;
        const long long declared = std::strtoll(header.value.c_str(), &end, 10);
        if (end != header.value.c_str() && *end == '\0' && declared >= 0) declared_ = declared;
      } else if (util::EqualsIgnoringAsciiCase(header.name, "Connection") &&
                 util::EqualsIgnoringAsciiCase(header.value, "close")) {
        keep_alive_ = false;
      }
    }
  }

  bool WriteInterim(int status) override {
    if (status < 100 || status > 199 || status_ != 0 || !http11_ || failed_) return false;
    const std::string line = StatusLine(status);
    failed_ = !channel_.template SendAll<2>({line, "\r\n"});
    return !failed_;
  }

  bool ClientGone() const override {
    // Asks the kernel without reading: a hang-up shows even with a pipelined
    // request still waiting to be read.
    pollfd watched{.fd = channel_.fd(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_ || !BodyAllowed(status_)) return false;
    if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_)) {
      data = data.substr(0, static_cast<std::size_t>(declared_) - written_);
      mismatch_ = true;
    }
    written_ += data.size();
    if (head_request_) {
      // Nothing of the body goes out; its start is kept for the type.
      if (buffer_.size() < 512) buffer_.append(data.substr(0, 512 - buffer_.size()));
      return !mismatch_;
    }
    if (buffer_.size() + data.size() <= kBufferBytes) {
      buffer_.append(data);
      return !mismatch_;
    }
    if (!head_sent_) {
      StartStreaming(data);
    } else {
      SendPiece(data);
    }
    return !failed_ && !mismatch_;
  }

  // Completes the answer. True when the connection can take the next request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!head_sent_) {
      const std::string head = Head(/*streaming=*/false, buffer_);
      const std::string_view body = head_request_ ? std::string_view() : buffer_;
      failed_ = !channel_.template SendAll<2>({head, body});
    } else if (chunked_) {
      const std::string size = buffer_.empty() ? std::string() : ChunkSize(buffer_.size());
      const std::string_view end = buffer_.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
      failed_ = !channel_.template SendAll<3>({size, buffer_, end});
    } else if (!buffer_.empty()) {
      failed_ = !channel_.template SendAll<1>({buffer_});
    }
    const bool short_body =
        declared_ >= 0 && !head_request_ && written_ != static_cast<std::uint64_t>(declared_);
    return keep_alive_ && !failed_ && !mismatch_ && !short_body;
  }

 private:
  std::string Head(bool streaming, std::string_view body_start) {
    std::string head = StatusLine(status_);
    bool have_date = false;
    bool have_type = false;
    bool have_connection = false;
    const bool body_allowed = BodyAllowed(status_);
    for (const Header& header : headers_) {
      if (util::EqualsIgnoringAsciiCase(header.name, "Transfer-Encoding")) continue;
      if (util::EqualsIgnoringAsciiCase(header.name, "Content-Length") &&
          (!body_allowed || declared_ < 0))
        continue;
      have_date = have_date || util::EqualsIgnoringAsciiCase(header.name, "Date");
      have_type = have_type || util::EqualsIgnoringAsciiCase(header.name, "Content-Type");
      have_connection = have_connection || util::EqualsIgnoringAsciiCase(header.name, "Connection");
      head += header.name;
      head += ": ";
      head += header.value;
      head += "\r\n";
    }
    if (!have_date) head += "Date: " + HttpDate() + "\r\n";
    if (!have_type && body_allowed && written_ > 0) {
      head += "Content-Type: ";
      head += SniffContentType(body_start);
      head += "\r\n";
    }
    if (body_allowed && declared_ < 0) {
      if (streaming) {
        if (chunked_) head += "Transfer-Encoding: chunked\r\n";
      } else if (!(head_request_ && (written_ == 0 || written_ > kBufferBytes))) {
        head += "Content-Length: " + std::to_string(written_) + "\r\n";
      }
    }
    if (!have_connection) {
      if (http11_ && !keep_alive_) head += "Connection: close\r\n";
      if (!http11_ && keep_alive_) head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
  }

  void StartStreaming(std::string_view data) {
    if (declared_ < 0) {
      chunked_ = http11_;
      if (!http11_) keep_alive_ = false;
    }
    std::string start = buffer_;
    if (start.size() < 512) start.append(data.substr(0, 512 - start.size()));
    const std::string head = Head(/*streaming=*/true, start);
    head_sent_ = true;
    if (chunked_) {
      const std::string size = ChunkSize(buffer_.size() + data.size());
      failed_ = !channel_.template SendAll<5>({head, size, buffer_, data, "\r\n"});
    } else {
      failed_ = !channel_.template SendAll<3>({head, buffer_, data});
    }
    buffer_.clear();
  }

  void SendPiece(std::string_view data) {
    if (chunked_) {
      const std::string size = ChunkSize(buffer_.size() + data.size());
      failed_ = !channel_.template SendAll<4>({size, buffer_, data, "\r\n"});
    } else {
      failed_ = !channel_.template SendAll<2>({buffer_, data});
    }
    buffer_.clear();
  }

  Channel& channel_;
  const bool http11_;
  const bool head_request_;
  bool keep_alive_;
  std::vector<Header> headers_;
  int status_ = 0;           // 0 until the head is fixed
  long long declared_ = -1;  // the handler's own Content-Length, if any
  std::uint64_t written_ = 0;
  std::string buffer_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool mismatch_ = false;  // more written than the declared length
};

void SendRefusal(Channel& channel, int status, std::string_view text) {
  const std::string head = StatusLine(status) +
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Connection: close\r\n"
                           "Content-Length: " +
                           std::to_string(text.size()) + "\r\n\r\n";
  channel.SendAll<2>({head, text});
}

// Before closing after a refusal, let the client's remaining request bytes
// arrive: closing with unread data would reset the connection and could
// destroy the refusal before the client read it.
void DrainBeforeClose(Channel& channel) {
  tcp::socket& socket = channel.socket();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = socket.native_handle();
  timeval wait{};
  wait.tv_usec = 500 * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char scratch[16384];
  std::size_t drained = 0;
  while (drained < (4u << 20)) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// The request's path from its target (origin or absolute form), or nothing
// when the target cannot name a resource.
std::optional<std::string> PathOfTarget(std::string_view target) {
  if (target == "*") return std::string(target);
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    target.remove_prefix(scheme_end + 3);
    const std::size_t path_start = target.find_first_of("/?");
    if (path_start == std::string_view::npos) return std::string("/");
    target.remove_prefix(path_start);
    if (target.front() == '?') return std::string("/");
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (!UnescapePath(path)) return std::nullopt;
  return std::string(path);
}

}  // namespace

// ---------------------------------------------------------------------------

// Shared between the serving thread, the connection threads and Close:
// mu guards closed, connections, evicted and threads; the rest is set before
// Serve starts connection threads and only read afterwards.
struct Server::Impl {
  // What a connection is doing, for choosing one to close at the cap.
  enum class Phase { kIdle, kReading, kAnswering };
  struct Connection {
    Phase phase = Phase::kIdle;
    Clock::time_point since;  // of the phase
    bool evicted = false;     // shut down to make room, its thread still ending
    // Since when (steady clock ticks) a write of the answer has waited for the client to
    // take bytes; 0 while it makes progress. Written by the connection's thread unlocked.
    std::atomic<Clock::rep> stalled_since{0};
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string local_address;
  std::uint16_t port = 0;
  Handler handler;
  Limits limits;
  std::shared_ptr<TlsContexts> tls;  // none: plain HTTP; guarded by mu
  std::function<void(std::string_view)> error_log = WriteDiagnosticLine;

  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  std::unordered_map<int, Connection> connections;  // by descriptor
  std::size_t evicted = 0;
  std::size_t threads = 0;

  bool MakeRoom();
  void SetPhase(int fd, Phase phase);
  void StartConnection(tcp::socket socket);
  void RunConnection(tcp::socket* socket, Clock::time_point accepted);
  void ServeConnection(tcp::socket& socket, const std::string& peer, Clock::time_point accepted);
  bool StartTls(TlsContexts& contexts, Channel& channel, const std::string& peer,
                Clock::time_point deadline);
  // Reads the next request into `parser` by `deadline`, refusing one that breaks the limits;
  // false when the connection is to close. With `reading_phase` the connection leaves its idle
  // phase once the request's first bytes are there.
  bool ReadRequest(Channel& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser, Clock::time_point deadline,
                   bool reading_phase);
  bool ServeRequest(Channel& channel, const std::string& peer,
                    http::request_parser<http::string_body>& parser);
};

// At the cap, shuts down the answer stalled the longest (once past
// limits.stalled_answer), else the connection idle the longest, else the one
// reading a request the longest, so that clients that take nothing cannot
// lock others out. False when every connection is being answered.
// Called with mu held.
bool Server::Impl::MakeRoom() {
  if (connections.size() - evicted < limits.max_connections) return true;
  const Clock::rep stalled_before =
      (Clock::now() - std::chrono::duration_cast<Clock::duration>(limits.stalled_answer))
          .time_since_epoch()
          .count();
  std::pair<const int, Connection>* victim = nullptr;
  Clock::rep victim_stalled = 0;
  for (auto& entry : connections) {
    const Connection& c = entry.second;
    if (c.evicted) continue;
    if (c.phase == Phase::kAnswering) {
      const Clock::rep stalled = c.stalled_since.load(std::memory_order_relaxed);
      if (stalled == 0 || stalled > stalled_before) continue;
      if (victim_stalled == 0 || stalled < victim_stalled) {
        victim = &entry;
        victim_stalled = stalled;
      }
      continue;
    }
    if (victim_stalled != 0) continue;
    if (victim == nullptr) {
      victim = &entry;
      continue;
    }
    const Connection& v = victim->second;
    const bool idler = c.phase == Phase::kIdle && v.phase != Phase::kIdle;
    if (idler || (c.phase == v.phase && c.since < v.since)) victim = &entry;
  }
  if (victim == nullptr) return false;
  ::shutdown(victim->first, SHUT_RDWR);
  victim->second.evicted = true;
  ++evicted;
  return true;
}

void Server::Impl::SetPhase(int fd, Phase phase) {
  std::lock_guard lock(mu);
  Connection& c = connections[fd];
  c.phase = phase;
  c.since = Clock::now();
  if (phase != Phase::kAnswering) changed.notify_all();  // it may give way now
}

void Server::Impl::StartConnection(tcp::socket socket) {
  auto* owned = new tcp::socket(std::move(socket));
  Clock::time_point accepted;
  {
    std::unique_lock lock(mu);
    // At the cap, room comes when a connection ends, goes idle or stalls long enough: wait
    // for it a moment, with the connections behind this one waiting in the listen queue in
    // their order, rather than refusing at once. Refusing at once would let clients that
    // come back at once take every place that comes free.
    const Clock::time_point give_up = Later(Clock::now(), limits.wait_for_room);
    bool room = false;
    while (!closed && !(room = MakeRoom()) && Clock::now() < give_up) {
      changed.wait_until(lock, std::min(give_up, Clock::now() + kRoomCheck));
    }
    if (closed || !room) {
      lock.unlock();
      // A TLS client would take the plain answer for a broken handshake: it is just closed.
      if (!closed && !tls) {
        Channel channel(*owned);
        // The accepting thread never waits for a client; a new socket's empty buffer takes
        // the refusal at once.
        channel.StartAnswer(std::chrono::milliseconds(0));
        SendRefusal(channel, 503, "503 Service Unavailable: too many connections");
      }
      delete owned;
      return;
    }
    accepted = Clock::now();
    Connection& c = connections[owned->native_handle()];
    c.phase = Phase::kIdle;
    c.since = accepted;
    c.evicted = false;
    c.stalled_since.store(0, std::memory_order_relaxed);
    ++threads;
  }
  try {
    std::thread([this, owned, accepted] { RunConnection(owned, accepted); }).detach();
  } catch (const std::system_error& e) {
    error_log(std::string("http: cannot start a connection thread: ") + e.what());
    std::lock_guard lock(mu);
    connections.erase(owned->native_handle());
    delete owned;
    --threads;
    changed.notify_all();
  }
}

void Server::Impl::RunConnection(tcp::socket* owned, Clock::time_point accepted) {
  std::unique_ptr<tcp::socket> socket(owned);
  error_code ec;
  // A streamed answer ends with a small write (the last chunk) while the one before it may
  // still wait for its acknowledgement, which a client delays by up to 40 ms: without this,
  // Nagle's algorithm holds that last piece back for as long.
  socket->set_option(tcp::no_delay(true), ec);
  const tcp::endpoint remote = socket->remote_endpoint(ec);
  const std::string peer = ec ? std::string("unknown") : EndpointText(remote);
  try {
    ServeConnection(*socket, peer, accepted);
  } catch (const AbortConnection&) {
    // The handler chose to cut the connection; not a failure.
  } catch (const std::exception& e) {
    error_log("http: panic serving " + peer + ": " + e.what() + "\n" + CurrentStackTrace());
  } catch (...) {
    error_log("http: panic serving " + peer + ": unknown exception\n" + CurrentStackTrace());
  }
  std::lock_guard lock(mu);
  if (const auto it = connections.find(socket->native_handle()); it != connections.end()) {
    if (it->second.evicted) --evicted;
    connections.erase(it);
  }
  // Closed under the lock, so Close never shuts down a descriptor that has
  // been reused; and before the count drops, since the socket belongs to io.
  socket.reset();
  --threads;
  changed.notify_all();
}

void Server::Impl::ServeConnection(tcp::socket& socket, const std::string& peer,
                                   Clock::time_point accepted) {
  const int fd = socket.native_handle();
  Channel stream(socket);
  std::shared_ptr<TlsContexts> contexts;
  {
    std::lock_guard lock(mu);
    contexts = tls;
    stream.set_stall_mark(&connections[fd].stalled_since);
  }
  if (contexts && !StartTls(*contexts, stream, peer, accepted + limits.read_request)) return;
  // Bytes read beyond one request belong to the next: the buffer outlives
  // each request's parser.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // The first request is timed from the accept; a later one may be
    // awaited for the idle time, then is timed from its first byte.
    Clock::time_point deadline = accepted + limits.read_request;
    bool idle = false;
    if (!first) {
      if (buffer.size() == 0 && !stream.Buffered()) {
        SetPhase(fd, Phase::kIdle);
        idle = stream.tls();
        if (!idle && !WaitReadable(fd, Clock::now() + limits.idle)) return;
      }
      deadline = Clock::now() + limits.read_request;
    }
    if (idle) {
      stream.set_idle(Clock::now() + limits.idle, limits.read_request);
    } else {
      stream.set_deadline(deadline);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(limits.max_body_bytes);
    if (!ReadRequest(stream, buffer, parser, deadline, /*reading_phase=*/!first && !idle)) return;
    SetPhase(fd, Phase::kAnswering);
    if (!ServeRequest(stream, peer, parser)) return;
  }
}

bool Server::Impl::ReadRequest(Channel& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser,
                               Clock::time_point deadline, bool reading_phase) {
  const int fd = stream.socket().native_handle();
  error_code ec;
  // A single field over 64 KiB is more than Beast's fields can hold: it throws.
  bool field_too_large = false;
  try {
    if (buffer.size() == 0 && !stream.tls() && !WaitReadable(fd, deadline)) {
      return false;  // nothing came
    }
    if (reading_phase) SetPhase(fd, Phase::kReading);
    http::read_header(stream, buffer, parser, ec);
    if (!ec) {
      // Beast would read a body of another coding as none, and its bytes as
      // the next request.
      const auto& message = parser.get();
      const auto coding = message.find(http::field::transfer_encoding);
      if (coding != message.end() && !util::EqualsIgnoringAsciiCase(coding->value(), "chunked")) {
        SendRefusal(stream, 501, "501 Not Implemented: unsupported transfer encoding");
        DrainBeforeClose(stream);
        return false;
      }
    }
    if (!ec && !parser.is_done()) {
      const auto& message = parser.get();
      if (message.version() == 11 &&
          util::EqualsIgnoringAsciiCase(message[http::field::expect], "100-continue")) {
        stream.SendAll<1>({"HTTP/1.1 100 Continue\r\n\r\n"});
      }
      http::read(stream, buffer, parser, ec);
    }
  } catch (const std::length_error&) {
    field_too_large = true;
  }
  if (!field_too_large && !ec) return true;
  if (!field_too_large &&
      (ec == http::error::end_of_stream || ec == http::error::partial_message ||
       ec.category() != http::make_error_code(http::error::bad_method).category())) {
    return false;  // the client went away, or took too long
  }
  if (field_too_large || ec == http::error::header_limit) {
    SendRefusal(stream, 431, "431 Request Header Fields Too Large");
  } else if (ec == http::error::body_limit) {
    SendRefusal(stream, 413, "413 Request Entity Too Large");
  } else {
    SendRefusal(stream, 400, "400 Bad Request");
  }
  DrainBeforeClose(stream);
  return false;
}

// Before the handshake, a request in plain HTTP is told what went wrong, as
// Go's server does; any other failure closes the connection.
bool Server::Impl::StartTls(TlsContexts& contexts, Channel& channel, const std::string& peer,
                            Clock::time_point deadline) {
  std::shared_ptr<ssl::context> context = contexts.ForNewConnection(error_log);
  if (!WaitReadable(channel.fd(), deadline)) return false;
  char first = 0;
  if (::recv(channel.fd(), &first, 1, MSG_PEEK) == 1 && first >= 'A' && first <= 'Z') {
    SendRefusal(channel, 400, "Client sent an HTTP request to an HTTPS server.\n");
    DrainBeforeClose(channel);
    return false;
  }
  channel.set_deadline(deadline);
  std::string error;
  if (!channel.Handshake(std::move(context), error)) {
    error_log("http: TLS handshake error from " + peer + ": " + error);
    return false;
  }
  return true;
}

bool Server::Impl::ServeRequest(Channel& channel, const std::string& peer,
                                http::request_parser<http::string_body>& parser) {
  channel.StartAnswer(limits.write);
  auto& message = parser.get();
  const bool http11 = message.version() == 11;
  if (http11 && message.count(http::field::host) != 1) {
    SendRefusal(channel, 400,
                message.count(http::field::host) == 0
                    ? "400 Bad Request: missing required Host header"
                    : "400 Bad Request: too many Host headers");
    DrainBeforeClose(channel);
    return false;
  }
  std::optional<std::string> path = PathOfTarget(message.target());
  if (!path) {
    SendRefusal(channel, 400, "400 Bad Request");
    DrainBeforeClose(channel);
    return false;
  }
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = std::move(*path);
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.remote_address = peer;
  ConnectionWriter writer(channel, http11, message.method() == http::verb::head,
                          message.keep_alive());
  handler(request, writer);
  return writer.Finish();
}

// ---------------------------------------------------------------------------

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [this] { return impl_->threads == 0; });
}

util::Result<std::string> Server::Listen(std::string_view address) {
  Impl& s = *impl_;
  if (s.acceptor.is_open()) return util::Error("http: the server is already listening");
  auto resolved = ResolveListenAddress(address);
  if (!resolved) return resolved.error();
  const std::string shown = FormatHostPort(resolved->host, resolved->port);
  error_code ec;
  const auto failure = [&](const char* operation) {
    error_code ignored;
    s.acceptor.close(ignored);
    return util::Error("listen tcp " + shown + ": " + operation + ": " + ErrorText(ec));
  };
  tcp::endpoint endpoint;
  if (resolved->host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, as Go listens;
    // plain IPv4 on a machine without IPv6.
    s.acceptor.open(tcp::v6(), ec);
    if (!ec) {
      s.acceptor.set_option(asio::ip::v6_only(false), ec);
      endpoint = tcp::endpoint(tcp::v6(), resolved->port);
    } else {
      ec.clear();
      s.acceptor.open(tcp::v4(), ec);
      endpoint = tcp::endpoint(tcp::v4(), resolved->port);
    }
  } else {
    const asio::ip::address host = asio::ip::make_address(resolved->host, ec);
    if (ec) return util::Error("listen tcp: lookup " + resolved->host + ": no such host");
    endpoint = tcp::endpoint(host, resolved->port);
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket");
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failure("setsockopt");
  s.acceptor.bind(endpoint, ec);
  if (ec) return failure("bind");
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen");
  const tcp::endpoint local = s.acceptor.local_endpoint(ec);
  if (ec) return failure("getsockname");
  s.port = local.port();
  s.local_address = EndpointText(local);
  return s.local_address;
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::set_error_log(std::function<void(std::string_view line)> log) {
  impl_->error_log = std::move(log);
}

void Server::set_limits(const Limits& limits) { impl_->limits = limits; }

void Server::set_tls(std::shared_ptr<TlsContexts> tls) {
  std::lock_guard lock(impl_->mu);
  impl_->tls = std::move(tls);
}

util::Status Server::Serve(Handler handler) {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return util::Error("http: Serve called before a successful Listen");
  s.handler = std::move(handler);
  std::chrono::milliseconds delay{0};
  for (;;) {
    error_code ec;
    tcp::socket socket = s.acceptor.accept(ec);
    if (ec) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) return util::Error("http: Server closed");
      }
      const std::string error = "accept tcp " + s.local_address + ": accept4: " + ErrorText(ec);
      if (!IsPassingAcceptError(ec)) return util::Error(error);
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      s.error_log("http: Accept error: " + error + "; retrying in " + FormatDelay(delay));
      std::unique_lock lock(s.mu);
      s.changed.wait_for(lock, delay, [&s] { return s.closed; });
      continue;
    }
    delay = std::chrono::milliseconds{0};
    s.StartConnection(std::move(socket));
  }
}

void Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  // shutdown wakes a thread blocked in accept or read on the descriptor,
  // which closing it from here would not.
  if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  for (const auto& [fd, connection] : s.connections) ::shutdown(fd, SHUT_RDWR);
  s.changed.notify_all();
}

util::Status ListenAndServe(std::string_view address, Handler handler) {
  Server server;
  auto bound = server.Listen(address);
  if (!bound) return bound.error();
  return server.Serve(std::move(handler));
}

}  // namespace mirt::http_server
