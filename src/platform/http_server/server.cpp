// The one translation unit that uses Asio and Beast: listening, the event loop that holds
// the connections between answers, and the streaming response writer.
#include "platform/http_server/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http_server/address.h"
#include "platform/http_server/diagnostics.h"
#include "platform/http_server/path.h"
#include "platform/http_server/tls.h"
#include "platform/util/ascii.h"
#include "platform/util/memory_budget.h"
#include "platform/util/system_error.h"
#include "platform/util/wait_fd.h"
#include "platform/util/worker_pool.h"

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
// How often a connection waiting for room at the cap, or requests waiting for a worker, look
// again for an answer stalled long enough to give way (the other ways room comes wake the
// first at once, and a worker that is freed takes the next request waiting).
constexpr std::chrono::milliseconds kRoomCheck{50};
// Reads: the first of a request, which usually holds all of it, then larger ones. An idle
// connection's buffer is given back when it is larger than kIdleBufferBytes.
constexpr std::size_t kFirstReadBytes = 1024;
constexpr std::size_t kReadBytes = 16 * 1024;
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// What a request may hold before its bytes count against Limits::max_large_request_bytes.
constexpr std::size_t kUncountedRequestBytes = 16 * 1024;
// What is read of a refused request before closing: at most this much, in pieces of
// kDrainPiece, each within kDrainWait.
constexpr std::size_t kDrainBytes = 4u << 20;
constexpr std::size_t kDrainPiece = 16 * 1024;
constexpr std::chrono::milliseconds kDrainWait{500};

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

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", by the calendar arithmetic of <chrono>:
// gmtime_r would take glibc's time zone lock, and snprintf cost more than all the rest.
std::string HttpDate() {
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const sys_days day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  std::string text = "Sun, 00 Jan 0000 00:00:00 GMT";
  const auto put = [&text](std::size_t at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  text.replace(0, 3, kDays.substr(3 * weekday{day}.c_encoding(), 3));
  put(5, static_cast<unsigned>(date.day()), 2);
  text.replace(8, 3, kMonths.substr(3 * (static_cast<unsigned>(date.month()) - 1), 3));
  put(12, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put(17, static_cast<unsigned>(time.hours().count()), 2);
  put(20, static_cast<unsigned>(time.minutes().count()), 2);
  put(23, static_cast<unsigned>(time.seconds().count()), 2);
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

// `from` plus `limit`, or the end of time where that would overflow.
Clock::time_point Later(Clock::time_point from, std::chrono::milliseconds limit) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  return limit >= room ? Clock::time_point::max() : from + limit;
}

// The connection's socket as the TLS engine and the writer see it. Asynchronous reads and
// writes (the event loop's: request heads and bodies, handshakes, refusals) go to the socket
// as they are; the synchronous writes of an answer, made on a worker, wait for room no longer
// than the write deadline, which an answer's first write fixes.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TimedSocket(tcp::socket& socket) : socket_(socket) {}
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

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // What TLS reads while an answer is written, within the write deadline.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    if (!util::WaitFd(socket_.native_handle(), POLLIN, write_deadline_.value_or(Clock::now()))) {
      ec = beast::error::timeout;
      return 0;
    }
    return socket_.read_some(buffers, ec);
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
      if (!util::WaitFd(fd, POLLOUT, *write_deadline_)) {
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
  std::optional<Clock::time_point> write_deadline_ = Clock::time_point::max();
  std::chrono::milliseconds write_limit_{0};
  std::atomic<Clock::rep>* stall_mark_ = nullptr;
};

// The connection's byte stream as the event loop's reads and the writer see it: the socket
// itself, or TLS over it.
class Channel {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Channel(tcp::socket& socket) : socket_(socket), timed_(socket) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return socket_.native_handle(); }
  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  void StartAnswer(std::chrono::milliseconds limit) { timed_.StartAnswer(limit); }
  void set_stall_mark(std::atomic<Clock::rep>* mark) { timed_.set_stall_mark(mark); }

  // Takes TLS into use with `context`; `done` gets the handshake's outcome.
  template <class Handler>
  void AsyncHandshake(std::shared_ptr<ssl::context> context, Handler&& done) {
    context_ = std::move(context);
    tls_.emplace(timed_, *context_);
    tls_->async_handshake(ssl::stream_base::server, std::forward<Handler>(done));
  }

  template <class MutableBufferSequence, class Handler>
  void async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class ConstBufferSequence, class Handler>
  void async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }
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

// A refusal: the connection closes after it.
std::string RefusalText(int status, std::string_view text) {
  std::string all = StatusLine(status) +
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n"
                    "Content-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n";
  all += text;
  return all;
}

void SendRefusal(Channel& channel, int status, std::string_view text) {
  const std::string all = RefusalText(status, text);
  channel.SendAll<1>({all});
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

// The event loop (Serve's thread) holds every connection that is not being answered: it
// accepts, shakes hands, reads heads and bodies, waits through idle times and keeps the
// time-outs, all without blocking. A request read whole goes to a worker of the process's
// pool, which answers it with synchronous writes under the write deadline and hands the
// connection back by starting its next read; a connection belongs to one thread at a time.
//
// mu guards closed, connections (with each one's phase, since, evicted and ended), evicted,
// objects, workers, waiting, room_wanted and failure; the rest is set before Serve and only read
// afterwards, or belongs to the loop.
struct Server::Impl {
  // What a connection is doing, for choosing one to close at the cap.
  enum class Phase { kIdle, kReading, kAnswering };
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Loop only: the delay after a passing accept failure or the wait for room at the cap;
  // the look for workers for the requests waiting; the socket accepted at the cap.
  asio::steady_timer accept_timer{io};
  asio::steady_timer worker_timer{io};
  bool worker_timer_armed = false;
  std::optional<tcp::socket> pending;
  Clock::time_point pending_give_up;
  std::chrono::milliseconds accept_delay{0};
  std::optional<WorkGuard> serving;  // keeps the loop running until Close

  std::string local_address;
  std::uint16_t port = 0;
  Handler handler;
  Limits limits;
  std::shared_ptr<TlsContexts> tls;  // none: plain HTTP; guarded by mu
  std::function<void(std::string_view)> error_log = WriteDiagnosticLine;

  std::mutex mu;
  std::condition_variable changed;  // a connection object went
  bool closed = false;
  bool room_wanted = false;  // the loop waits for room for `pending`
  std::unordered_set<Connection*> connections;
  std::size_t evicted = 0;
  std::size_t objects = 0;  // connection objects alive, ended or not
  std::size_t workers = 0;  // workers in RunConnection: they touch the server to the end
  // Requests read whole that no worker has taken yet, in their order.
  std::deque<ConnectionPtr> waiting;
  std::optional<std::string> failure;  // a permanent accept failure
  // The large requests' bytes held (Limits::max_large_request_bytes); made by Serve.
  std::optional<util::MemoryBudget> large_requests;

  void Accept();
  void OnAccepted(const error_code& ec, tcp::socket socket);
  void Admit(tcp::socket socket, Clock::time_point give_up);
  void RetryPending();
  void StopServing();
  Clock::rep StalledBefore() const;
  Connection* Victim();
  void EvictStalled(std::size_t count);
  void Evict(Connection& c);
  bool MakeRoom();
  void NoteRoom();
  void SetPhase(Connection& c, Phase phase);
  void ShutDown(Connection& c);
  void Arm(const ConnectionPtr& c, Clock::time_point deadline);
  void Disarm(Connection& c);
  void Start(const ConnectionPtr& c, const std::shared_ptr<TlsContexts>& contexts);
  void StartTls(const ConnectionPtr& c, std::shared_ptr<ssl::context> context);
  void BeginRequest(const ConnectionPtr& c);
  bool Advance(const ConnectionPtr& c);
  void ReadMore(const ConnectionPtr& c);
  bool CountRequestBytes(Connection& c);
  void ReleaseRequestBytes(Connection& c);
  void Continue(const ConnectionPtr& c);
  bool Prepare(const ConnectionPtr& c);
  void Refuse(const ConnectionPtr& c, int status, std::string_view text);
  void Drain(const ConnectionPtr& c);
  void Dispatch(const ConnectionPtr& c);
  bool GiveToWorker(const ConnectionPtr& c);
  bool Wait(const ConnectionPtr& c, bool first);
  void LookForWorkers();
  void RunConnection(Connection* c);
  bool Answer(Connection& c);
  bool Resume(const ConnectionPtr& c);
  void End(Connection& c);
  void Close();
};

struct Server::Impl::Connection {
  Connection(Impl& owner, tcp::socket s, Clock::time_point at)
      : counted{owner},
        server(owner),
        socket(std::move(s)),
        fd(socket.native_handle()),
        channel(socket),
        timer(owner.io),
        accepted(at),
        since(at) {
    channel.set_stall_mark(&stalled_since);
  }
  ~Connection() { server.ReleaseRequestBytes(*this); }

  // Declared first, so that it goes last: the object counts as gone (and the server may
  // destroy the io_context) only once its socket and timer, which belong to that io_context,
  // are gone. Counted under the server's lock: never let go of the last reference with it
  // held.
  struct Counted {
    Impl& server;
    ~Counted() {
      std::lock_guard lock(server.mu);
      --server.objects;
      server.changed.notify_all();
    }
  } counted;
  Impl& server;
  tcp::socket socket;
  const int fd;
  Channel channel;
  asio::steady_timer timer;  // the deadline of the phase the loop holds it in
  // Which wait of the timer counts: a wait that ends after the connection went on (to a
  // worker, or to another deadline) does nothing.
  std::atomic<std::uint64_t> arming{0};
  std::atomic<bool> timed_out{false};
  std::string peer;
  const Clock::time_point accepted;
  // Bytes read beyond one request belong to the next: the buffer outlives each parser.
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool first = true;     // the first request, timed from the accept
  bool awaiting = true;  // no byte of the request yet
  bool header_checked = false;
  std::string path;     // of the request read
  std::string refusal;  // being sent
  std::unique_ptr<char[]> drain;
  std::size_t drained = 0;
  char peek = 0;
  // Of the request being read or answered: its largest size in the buffer, once past
  // kUncountedRequestBytes, counted in server.large_requests.
  std::size_t counted_bytes = 0;
  std::shared_ptr<Connection> keep;  // itself, while a worker is given it
  // Guarded by server.mu.
  Phase phase = Phase::kIdle;
  Clock::time_point since;  // of the phase
  bool evicted = false;     // shut down to make room, not ended yet
  bool ended = false;       // its descriptor closed
  // Since when (steady clock ticks) a write of the answer has waited for the client to take
  // bytes; 0 while it makes progress. Written by the answering worker unlocked.
  std::atomic<Clock::rep> stalled_since{0};
};

// At the cap, shuts down the answer stalled the longest (once past
// limits.stalled_answer), else the connection idle the longest, else the one
// reading a request the longest, so that clients that take nothing cannot
// lock others out. False when every connection is being answered.
// Called with mu held.
bool Server::Impl::MakeRoom() {
  if (connections.size() - evicted < limits.max_connections) return true;
  Connection* victim = Victim();
  if (victim == nullptr) return false;
  Evict(*victim);
  return true;
}

// An answer whose writes have waited since this (steady clock ticks) or earlier has
// stalled for limits.stalled_answer.
Clock::rep Server::Impl::StalledBefore() const {
  return (Clock::now() - std::chrono::duration_cast<Clock::duration>(limits.stalled_answer))
      .time_since_epoch()
      .count();
}

// The connection that gives way first, as MakeRoom says. Called with mu held.
Server::Impl::Connection* Server::Impl::Victim() {
  const Clock::rep stalled_before = StalledBefore();
  Connection* victim = nullptr;
  Clock::rep victim_stalled = 0;
  for (Connection* c : connections) {
    if (c->evicted || c->ended) continue;
    if (c->phase == Phase::kAnswering) {
      const Clock::rep stalled = c->stalled_since.load(std::memory_order_relaxed);
      if (stalled == 0 || stalled > stalled_before) continue;
      if (victim_stalled == 0 || stalled < victim_stalled) {
        victim = c;
        victim_stalled = stalled;
      }
      continue;
    }
    if (victim_stalled != 0) continue;
    if (victim == nullptr) {
      victim = c;
      continue;
    }
    const bool idler = c->phase == Phase::kIdle && victim->phase != Phase::kIdle;
    if (idler || (c->phase == victim->phase && c->since < victim->since)) victim = c;
  }
  return victim;
}

// Up to `count` answers stalled past limits.stalled_answer, the longest stalled first.
// Called with mu held.
void Server::Impl::EvictStalled(std::size_t count) {
  const Clock::rep stalled_before = StalledBefore();
  std::vector<std::pair<Clock::rep, Connection*>> stalled;
  for (Connection* c : connections) {
    if (c->evicted || c->ended || c->phase != Phase::kAnswering) continue;
    const Clock::rep since = c->stalled_since.load(std::memory_order_relaxed);
    if (since != 0 && since <= stalled_before) stalled.emplace_back(since, c);
  }
  count = std::min(count, stalled.size());
  std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(count),
                    stalled.end());
  for (std::size_t i = 0; i < count; ++i) Evict(*stalled[i].second);
}

// Its reads and writes fail at once; the thread that holds it ends it. Called with mu held.
void Server::Impl::Evict(Connection& c) {
  ::shutdown(c.fd, SHUT_RDWR);
  c.evicted = true;
  ++evicted;
}

// A connection ended or left its answer: the socket waiting for room looks again.
// Called with mu held.
void Server::Impl::NoteRoom() {
  if (!room_wanted) return;
  room_wanted = false;
  asio::post(io, [this] { RetryPending(); });
}

void Server::Impl::SetPhase(Connection& c, Phase phase) {
  std::lock_guard lock(mu);
  c.phase = phase;
  c.since = Clock::now();
  if (phase != Phase::kAnswering) NoteRoom();  // it may give way now
}

// Under the lock, so that a descriptor closed (and maybe reused) is never shut down.
void Server::Impl::ShutDown(Connection& c) {
  std::lock_guard lock(mu);
  if (!c.ended) ::shutdown(c.fd, SHUT_RDWR);
}

// The connection's reads and writes on the loop end by `deadline`: then its descriptor is
// shut down, which ends the operation under way.
void Server::Impl::Arm(const ConnectionPtr& c, Clock::time_point deadline) {
  const std::uint64_t mine = c->arming.fetch_add(1, std::memory_order_relaxed) + 1;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, mine](const error_code& ec) {
    if (ec || c->arming.load(std::memory_order_relaxed) != mine) return;
    c->timed_out = true;
    c->server.ShutDown(*c);
  });
}

void Server::Impl::Disarm(Connection& c) {
  c.arming.fetch_add(1, std::memory_order_relaxed);
  c.timer.cancel();
}

void Server::Impl::Accept() {
  acceptor.async_accept(
      [this](const error_code& ec, tcp::socket socket) { OnAccepted(ec, std::move(socket)); });
}

void Server::Impl::OnAccepted(const error_code& ec, tcp::socket socket) {
  if (ec) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
    }
    const std::string error = "accept tcp " + local_address + ": accept4: " + ErrorText(ec);
    if (!IsPassingAcceptError(ec)) {
      {
        std::lock_guard lock(mu);
        failure = error;
      }
      return Close();
    }
    accept_delay =
        accept_delay.count() == 0 ? kFirstAcceptDelay : std::min(accept_delay * 2, kMaxAcceptDelay);
    error_log("http: Accept error: " + error + "; retrying in " + FormatDelay(accept_delay));
    accept_timer.expires_after(accept_delay);
    accept_timer.async_wait([this](const error_code& waited) {
      if (!waited) Accept();
    });
    return;
  }
  accept_delay = std::chrono::milliseconds{0};
  Admit(std::move(socket), Later(Clock::now(), limits.wait_for_room));
}

// At the cap, room comes when a connection ends, goes idle or stalls long enough: the loop
// waits for it until `give_up`, accepting nothing meanwhile, so that the connections behind
// this one wait in the listen queue in their order, rather than refusing at once. Refusing
// at once would let clients that come back at once take every place that comes free.
void Server::Impl::Admit(tcp::socket socket, Clock::time_point give_up) {
  ConnectionPtr c;
  std::shared_ptr<TlsContexts> contexts;
  {
    std::unique_lock lock(mu);
    if (closed) return;
    if (!MakeRoom()) {
      if (Clock::now() < give_up) {
        pending.emplace(std::move(socket));
        pending_give_up = give_up;
        room_wanted = true;
        lock.unlock();
        accept_timer.expires_at(std::min(give_up, Clock::now() + kRoomCheck));
        accept_timer.async_wait([this](const error_code& ec) {
          if (!ec) RetryPending();
        });
        return;
      }
      const bool plain = tls == nullptr;
      lock.unlock();
      // A TLS client would take the plain answer for a broken handshake: it is just closed.
      if (plain) {
        Channel channel(socket);
        // The loop never waits for a client; a new socket's empty buffer takes the
        // refusal at once.
        channel.StartAnswer(std::chrono::milliseconds(0));
        SendRefusal(channel, 503, "503 Service Unavailable: too many connections");
      }
      return Accept();
    }
    contexts = tls;
    c = std::make_shared<Connection>(*this, std::move(socket), Clock::now());
    ++objects;
    connections.insert(c.get());
  }
  Start(c, contexts);
  Accept();
}

void Server::Impl::RetryPending() {
  if (!pending) return;
  tcp::socket socket = std::move(*pending);
  pending.reset();
  {
    std::lock_guard lock(mu);
    room_wanted = false;
  }
  Admit(std::move(socket), pending_give_up);
}

// On the loop, once Close has shut every connection down: nothing more is accepted, and
// the loop ends once the connections it holds have ended.
void Server::Impl::StopServing() {
  error_code ec;
  acceptor.close(ec);
  accept_timer.cancel();
  worker_timer.cancel();
  pending.reset();
  serving.reset();
}

void Server::Impl::Start(const ConnectionPtr& c, const std::shared_ptr<TlsContexts>& contexts) {
  error_code ec;
  // A streamed answer ends with a small write (the last chunk) while the one before it may
  // still wait for its acknowledgement, which a client delays by up to 40 ms: without this,
  // Nagle's algorithm holds that last piece back for as long.
  c->socket.set_option(tcp::no_delay(true), ec);
  const tcp::endpoint remote = c->socket.remote_endpoint(ec);
  c->peer = ec ? std::string("unknown") : EndpointText(remote);
  Arm(c, Later(c->accepted, limits.read_request));
  if (contexts) return StartTls(c, contexts->ForNewConnection(error_log));
  BeginRequest(c);
  if (Advance(c)) Dispatch(c);
}

// Before the handshake, a request in plain HTTP is told what went wrong, as Go's server
// does; any other failure closes the connection.
void Server::Impl::StartTls(const ConnectionPtr& c, std::shared_ptr<ssl::context> context) {
  c->socket.async_receive(
      asio::buffer(&c->peek, 1), tcp::socket::message_peek,
      [this, c, context = std::move(context)](const error_code& ec, std::size_t n) mutable {
        if (c->timed_out || (ec && ec != asio::error::eof)) return End(*c);
        SetPhase(*c, Phase::kReading);
        if (n == 1 && c->peek >= 'A' && c->peek <= 'Z') {
          return Refuse(c, 400, "Client sent an HTTP request to an HTTPS server.\n");
        }
        c->channel.AsyncHandshake(std::move(context), [this, c](const error_code& failed) {
          if (failed) {
            error_log("http: TLS handshake error from " + c->peer + ": " +
                      (c->timed_out ? std::string("handshake timed out") : ErrorText(failed)));
            return End(*c);
          }
          BeginRequest(c);
          if (Advance(c)) Dispatch(c);
        });
      });
}

// The first request is timed from the accept; a later one may be awaited for the idle time,
// then is timed from its first byte.
void Server::Impl::BeginRequest(const ConnectionPtr& c) {
  ReleaseRequestBytes(*c);  // the answer before is done
  c->parser.emplace();
  c->parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  c->parser->body_limit(limits.max_body_bytes);
  c->header_checked = false;
  c->awaiting = c->buffer.size() == 0;
  if (c->first) return;  // its deadline runs from the accept
  if (c->awaiting) {
    // An idle connection keeps no large buffer.
    if (c->buffer.capacity() > kIdleBufferBytes) c->buffer.shrink_to_fit();
    SetPhase(*c, Phase::kIdle);
    Arm(c, Later(Clock::now(), limits.idle));
  } else {
    SetPhase(*c, Phase::kReading);
    Arm(c, Later(Clock::now(), limits.read_request));
  }
}

// Parses what has been read. True once the request is whole and may be answered; false
// once an asynchronous step (a read, a refusal, 100 Continue) has taken the connection over.
bool Server::Impl::Advance(const ConnectionPtr& c) {
  auto& parser = *c->parser;
  while (c->buffer.size() > 0) {
    error_code ec;
    std::size_t used = 0;
    // A single field over 64 KiB is more than Beast's fields can hold: it throws.
    bool field_too_large = false;
    try {
      used = parser.put(c->buffer.data(), ec);
    } catch (const std::length_error&) {
      field_too_large = true;
    }
    c->buffer.consume(used);
    if (field_too_large || ec == http::error::header_limit) {
      Refuse(c, 431, "431 Request Header Fields Too Large");
      return false;
    }
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      Refuse(c, 413, "413 Request Entity Too Large");
      return false;
    }
    if (ec) {
      Refuse(c, 400, "400 Bad Request");
      return false;
    }
    if (parser.is_header_done() && !c->header_checked) {
      c->header_checked = true;
      // Beast would read a body of another coding as none, and its bytes as the next request.
      const auto& message = parser.get();
      const auto coding = message.find(http::field::transfer_encoding);
      if (coding != message.end() && !util::EqualsIgnoringAsciiCase(coding->value(), "chunked")) {
        Refuse(c, 501, "501 Not Implemented: unsupported transfer encoding");
        return false;
      }
      if (!parser.is_done()) {
        parser.eager(true);
        if (message.version() == 11 &&
            util::EqualsIgnoringAsciiCase(message[http::field::expect], "100-continue")) {
          Continue(c);
          return false;
        }
      }
    }
    if (parser.is_done()) return Prepare(c);
  }
  ReadMore(c);
  return false;
}

void Server::Impl::ReadMore(const ConnectionPtr& c) {
  const std::size_t size = c->awaiting ? kFirstReadBytes : kReadBytes;
  c->channel.async_read_some(
      c->buffer.prepare(size), [this, c](const error_code& ec, std::size_t n) {
        c->buffer.commit(n);
        // An error ends it quietly: the client went away, or took too long.
        if (ec || c->timed_out) return End(*c);
        if (!CountRequestBytes(*c)) {
          return Refuse(c, 503, "503 Service Unavailable: too many large requests");
        }
        if (c->awaiting) {
          c->awaiting = false;
          SetPhase(*c, Phase::kReading);
          if (!c->first) Arm(c, Later(Clock::now(), limits.read_request));
        }
        if (Advance(c)) Dispatch(c);
      });
}

// The head, and the body with it, are held until the answer is done: in the buffer while
// they are read, then in the parser. Their largest size in the buffer counts for them.
bool Server::Impl::CountRequestBytes(Connection& c) {
  const std::size_t size = c.buffer.size();
  if (size <= kUncountedRequestBytes || size <= c.counted_bytes) return true;
  if (!large_requests->Take(size - c.counted_bytes)) return false;
  c.counted_bytes = size;
  return true;
}

void Server::Impl::ReleaseRequestBytes(Connection& c) {
  if (c.counted_bytes == 0) return;
  large_requests->Give(c.counted_bytes);
  c.counted_bytes = 0;
}

void Server::Impl::Continue(const ConnectionPtr& c) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(c->channel, asio::buffer(kContinue.data(), kContinue.size()),
                    [this, c](const error_code& ec, std::size_t) {
                      if (ec || c->timed_out) return End(*c);
                      if (Advance(c)) Dispatch(c);
                    });
}

// The checks of a request read whole; true when it may be answered.
bool Server::Impl::Prepare(const ConnectionPtr& c) {
  const auto& message = c->parser->get();
  if (message.version() == 11 && message.count(http::field::host) != 1) {
    Refuse(c, 400,
           message.count(http::field::host) == 0 ? "400 Bad Request: missing required Host header"
                                                 : "400 Bad Request: too many Host headers");
    return false;
  }
  std::optional<std::string> path = PathOfTarget(message.target());
  if (!path) {
    Refuse(c, 400, "400 Bad Request");
    return false;
  }
  c->path = std::move(*path);
  Disarm(*c);
  SetPhase(*c, Phase::kAnswering);
  return true;
}

// Sends the refusal within the deadline of the request, then closes.
void Server::Impl::Refuse(const ConnectionPtr& c, int status, std::string_view text) {
  c->refusal = RefusalText(status, text);
  asio::async_write(c->channel, asio::buffer(c->refusal),
                    [this, c](const error_code&, std::size_t) { Drain(c); });
}

// Before closing after a refusal, let the client's remaining request bytes arrive (up to
// 4 MiB, each piece within 500 ms): closing with unread data would reset the connection and
// could destroy the refusal before the client read it.
void Server::Impl::Drain(const ConnectionPtr& c) {
  if (!c->drain) {
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->drain = std::make_unique<char[]>(kDrainPiece);
  }
  Arm(c, Clock::now() + kDrainWait);
  c->socket.async_read_some(asio::buffer(c->drain.get(), kDrainPiece),
                            [this, c](const error_code& ec, std::size_t n) {
                              c->drained += n;
                              if (ec || n == 0 || c->timed_out || c->drained >= kDrainBytes) {
                                return End(*c);
                              }
                              Drain(c);
                            });
}

// On the loop: the request goes to a worker, or waits in its order for one.
void Server::Impl::Dispatch(const ConnectionPtr& c) {
  bool queued = false;
  {
    std::lock_guard lock(mu);
    queued = !waiting.empty();
  }
  if (!queued && GiveToWorker(c)) return;
  if (Wait(c, /*first=*/false)) LookForWorkers();
}

// False when the pool takes no task: the connection is as it was.
bool Server::Impl::GiveToWorker(const ConnectionPtr& c) {
  c->keep = c;
  util::WorkerPool::Task task = [this, raw = c.get()] { RunConnection(raw); };
  if (util::WorkerPool::Shared().TrySubmit(task)) return true;
  c->keep = nullptr;
  return false;
}

// Queues a request for a worker, or ends its connection once Close has come. Loop only.
bool Server::Impl::Wait(const ConnectionPtr& c, bool first) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      if (first) {
        waiting.push_front(c);
      } else {
        waiting.push_back(c);
      }
      return true;
    }
  }
  End(*c);
  return false;
}

// On the loop, while requests wait: gives them to workers as the pool takes them. When it
// takes none, workers are short: answers stalled past limits.stalled_answer give way, one for
// each request waiting, and their workers take the waiting requests as they are freed.
void Server::Impl::LookForWorkers() {
  for (;;) {
    ConnectionPtr next;
    {
      std::lock_guard lock(mu);
      if (closed || waiting.empty()) return;
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    if (GiveToWorker(next)) continue;
    if (!Wait(next, /*first=*/true)) return;
    std::lock_guard lock(mu);
    EvictStalled(waiting.size());
    break;
  }
  if (worker_timer_armed) return;
  worker_timer_armed = true;
  worker_timer.expires_after(kRoomCheck);
  worker_timer.async_wait([this](const error_code& ec) {
    worker_timer_armed = false;
    if (!ec) LookForWorkers();
  });
}

// On a worker: answers the request read, and those read whole behind it, then hands the
// connection back to the loop; then takes a request waiting for a worker, if any.
// Not inlined, so that a panic's stack trace names it.
[[gnu::noinline]] void Server::Impl::RunConnection(Connection* raw) {
  {
    // Until then the connection it was given keeps the server from going.
    std::lock_guard lock(mu);
    ++workers;
  }
  ConnectionPtr c = std::move(raw->keep);
  for (;;) {
    bool again = false;
    try {
      again = Answer(*c);
    } catch (const AbortConnection&) {
      // The handler chose to cut the connection; not a failure.
    } catch (const std::exception& e) {
      error_log("http: panic serving " + c->peer + ": " + e.what() + "\n" + CurrentStackTrace());
    } catch (...) {
      error_log("http: panic serving " + c->peer + ": unknown exception\n" + CurrentStackTrace());
    }
    c->parser.reset();
    if (!again) {
      End(*c);
    } else if (Resume(c)) {
      continue;
    }
    c = nullptr;
    std::lock_guard lock(mu);
    if (closed || waiting.empty()) {
      // The last touch of the server: once the lock is let go, it may be gone.
      --workers;
      changed.notify_all();
      return;
    }
    c = std::move(waiting.front());
    waiting.pop_front();
  }
}

bool Server::Impl::Answer(Connection& c) {
  c.channel.StartAnswer(limits.write);
  auto& message = c.parser->get();
  const bool http11 = message.version() == 11;
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = std::move(c.path);
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.remote_address = c.peer;
  ConnectionWriter writer(c.channel, http11, message.method() == http::verb::head,
                          message.keep_alive());
  handler(request, writer);
  return writer.Finish();
}

// On the worker, after an answer that keeps the connection: starts reading the next request
// from here, without waking the loop. True when that request is whole already (pipelined)
// and this worker answers it too.
bool Server::Impl::Resume(const ConnectionPtr& c) {
  // The loop does not end while this gives it the connection (Close may come meanwhile).
  const WorkGuard guard(io.get_executor());
  bool is_closed = false;
  {
    std::lock_guard lock(mu);
    is_closed = closed;
  }
  if (is_closed) {
    End(*c);
    return false;
  }
  c->first = false;
  BeginRequest(c);
  return Advance(c);
}

// By the thread that holds the connection: closes it.
void Server::Impl::End(Connection& c) {
  Disarm(c);
  std::lock_guard lock(mu);
  if (c.ended) return;
  c.ended = true;
  if (c.evicted) --evicted;
  connections.erase(&c);
  // Closed under the lock, so that Close and evictions never shut down a descriptor that
  // has been reused.
  error_code ec;
  c.socket.close(ec);
  NoteRoom();
}

// From any thread: shuts every connection down (the thread that holds each ends it), ends
// the requests waiting for a worker and has the loop stop accepting.
void Server::Impl::Close() {
  std::deque<ConnectionPtr> unanswered;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    for (Connection* c : connections) ::shutdown(c->fd, SHUT_RDWR);
    unanswered.swap(waiting);
    asio::post(io, [this] { StopServing(); });
  }
  for (const ConnectionPtr& c : unanswered) End(*c);
}

// ---------------------------------------------------------------------------

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [this] { return impl_->objects == 0 && impl_->workers == 0; });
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
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return util::Error("http: Server closed");
  }
  s.large_requests.emplace(s.limits.max_large_request_bytes);
  s.serving.emplace(s.io.get_executor());
  s.Accept();
  for (;;) {
    try {
      s.io.run();
      break;
    } catch (const std::exception& e) {
      s.error_log(std::string("http: panic in the event loop: ") + e.what() + "\n" +
                  CurrentStackTrace());
    }
  }
  std::lock_guard lock(s.mu);
  return util::Error(s.failure.value_or("http: Server closed"));
}

void Server::Close() { impl_->Close(); }

util::Status ListenAndServe(std::string_view address, Handler handler) {
  Server server;
  auto bound = server.Listen(address);
  if (!bound) return bound.error();
  return server.Serve(std::move(handler));
}

}  // namespace mirt::http_server
