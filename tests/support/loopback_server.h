// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it records every request as
// it arrived (method, target, each header, body) and writes back the raw bytes
// a test's handler chooses, so a test can also answer in broken ways.
//
// Thread safety: the handler runs on the connection threads; requests() and
// connections() may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mirt::test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

  // The first value of header `name` (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderNames() const;
};

struct Reply {
  std::string bytes = {};  // written as they are: status line, headers, body
  bool close = false;      // close the connection after writing
  bool hang = false;       // write nothing; hold the connection until the server stops
  bool endless = false;    // after `bytes`, keep writing `filler` until the client goes away
  std::string filler = " ";
  std::string later = {};  // written 50 ms after `bytes`, unasked (before any close)
};

// An answer with Content-Length, optional further header lines (each ending in
// "\r\n") and body.
std::string HttpReply(int status, std::string_view body, std::string_view headers = "");

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" for this server.
  std::string Url(std::string_view host = "127.0.0.1") const;
  std::vector<RecordedRequest> requests() const;
  int connections() const;
  // Connections accepted and not yet closed by either side.
  int open_connections() const;

 private:
  void Accept();
  void Serve(int fd, int connection);
  bool Stopping() const;

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
};

}  // namespace mirt::test_support
