// The HTTP/1.x server: one listening socket, one thread per connection,
// requests on a connection answered one after another, no time-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"
#include "platform/util/result.h"

namespace mirt::http_server {

// Thrown by a handler to end its connection at once: nothing more of the
// answer is sent and nothing is reported (Go's http.ErrAbortHandler).
struct AbortConnection {};

// Thread safety: Listen, Serve and set_error_log belong to one thread (the
// one that serves); Close may be called from any thread at any time.
// The handler is called from many connection threads at once.
class Server {
 public:
  Server();
  // Closes, then waits until every connection thread has ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` (see ResolveListenAddress: "host:port",
  // ":port", "[::1]:port"; empty means ":http"). Gives the bound address,
  // such as "127.0.0.1:40123". Errors read "listen tcp 127.0.0.1:80: bind:
  // permission denied".
  util::Result<std::string> Listen(std::string_view address);

  // The bound port; 0 before Listen succeeded.
  std::uint16_t port() const;

  // Accepts connections and serves each on a thread of its own with
  // `handler`. Passing accept failures (too many open files, ...) are
  // written to the error log and retried after a growing delay. Returns only
  // with an error: a permanent accept failure, or "http: Server closed".
  util::Status Serve(Handler handler);

  // Stops accepting and cuts every open connection; Serve then returns.
  void Close();

  // Where diagnostic lines go; standard error with date and time unless set.
  void set_error_log(std::function<void(std::string_view line)> log);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `address` and serves `handler` until serving fails.
util::Status ListenAndServe(std::string_view address, Handler handler);

}  // namespace mirt::http_server
