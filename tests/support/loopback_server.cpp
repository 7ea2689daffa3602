/*
 * Runs a small HTTP server on threads: one accepts connections, and each connection gets a thread
 * that reads a request, records it, asks the handler for a reply and writes it, until either side
 * ends. The mutex guards the records, descriptors and stop flag that these threads share with the
 * test. The destructor sets the flag, shuts the sockets down to wake blocked calls, and joins the
 * acceptor before the connection threads.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace mirt::test_support {
namespace {

// send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a write
// to a closed connection into a false result instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request from `fd`, with `buffer` holding bytes read ahead.
bool ReadRequest(int fd, std::string& buffer, RecordedRequest& request) {
  char chunk[4096];
  std::size_t head_end;
  // The buffer is searched before any recv: a request that arrived together with the previous one
  // may already be complete, and waiting for more bytes could then block.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string start = head.substr(0, line_end);
  const std::size_t sp1 = start.find(' ');
  // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4.
  const std::size_t sp2 = start.rfind(' ');
  request.method = start.substr(0, sp1);
  request.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head was cut before its final line break, so the last header finds none: `line_end`
  // becomes npos, substr takes the rest, and the loop ends.
  while (line_end != std::string::npos) {
    const std::size_t begin = line_end + 2;
    line_end = head.find("\r\n", begin);
    const std::string line = head.substr(begin, line_end - begin);
    const std::size_t colon = line.find(':');
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    request.headers.emplace_back(line.substr(0, colon), line.substr(value));
  }
  const std::string length = request.Header("Content-Length");
  const std::size_t size = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
  while (buffer.size() < size) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = buffer.substr(0, size);
  // Bytes past the body belong to the next request and stay for the next call.
  buffer.erase(0, size);
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first, since strncasecmp over the length of `name` alone would let
    // "Content" match "Content-Length".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

std::string HttpReply(int status, std::string_view body, std::string_view headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  out += headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t size = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Done under the lock that Accept takes to add a connection: each one is either in `fds_` by
    // now and woken here, or meets `stopping_` and is closed there.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  stop_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  // Closed only after the join, so the acceptor never calls accept on a reused number.
  close(listen_fd_);
  // No new threads once the acceptor has ended.
  for (std::thread& thread : threads_) thread.join();
}

std::string LoopbackServer::Url(std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int LoopbackServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(fds_.size());
}

bool LoopbackServer::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void LoopbackServer::Accept() {
  while (true) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    fds_.push_back(fd);
    const int connection = ++connections_;
    threads_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void LoopbackServer::Serve(int fd, int connection) {
  std::string buffer;
  while (true) {
    RecordedRequest request;
    request.connection = connection;
    if (!ReadRequest(fd, buffer, request)) break;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a client holding its answer finds the request listed.
      // The lock is released first, so a handler may call requests() without deadlock.
      requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      stop_.wait(lock, [this] { return stopping_; });
      break;
    }
    if (!SendAll(fd, reply.bytes)) break;
    if (!reply.later.empty()) {
      {
        std::unique_lock lock(mutex_);
        // True means the server is stopping; a plain time-out gives false and goes on to send
        // `later`.
        if (stop_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) {
          break;
        }
      }
      if (!SendAll(fd, reply.later)) break;
    }
    if (reply.endless) {
      std::string piece;
      while (piece.size() < 16 * 1024) piece += reply.filler;
      while (!Stopping() && SendAll(fd, piece)) {
      }
      break;
    }
    if (reply.close) break;
  }
  shutdown(fd, SHUT_RDWR);
  // The descriptor is closed only here, so the destructor never shuts down a
  // number that has been reused.
  std::lock_guard lock(mutex_);
  std::erase(fds_, fd);
  close(fd);
}

}  // namespace mirt::test_support
