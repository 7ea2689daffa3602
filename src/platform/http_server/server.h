// The HTTP/1.x server: one listening socket and an event loop on the thread that serves,
// which holds the connections between answers without a thread each; a request read whole
// is answered on a worker of util::WorkerPool::Shared(). Requests on a connection are
// answered one after another, within the limits of Limits: a time for reading each request
// and for sending each answer, an idle time-out between requests, a cap on open connections
// and bounded heads and bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"
#include "platform/util/result.h"

namespace mirt::http_server {

class TlsContexts;

// Thrown by a handler to end its connection at once: nothing more of the
// answer is sent and nothing is reported (Go's http.ErrAbortHandler).
struct AbortConnection {};

// What one client may cost the server. The defaults suit a metrics endpoint:
// scrapes carry no body and come at most every few minutes on a connection.
struct Limits {
  // From the first byte of a request (on a new connection: from the accept)
  // to the end of its body; then the connection is closed.
  std::chrono::milliseconds read_request{10000};
  // A kept-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idle{300000};
  // From the first byte of an answer sent to its last; then the connection is
  // cut (reset), whatever is left unsent. The handler's time before it writes
  // does not count.
  std::chrono::milliseconds write{30000};
  // Open connections; at the cap a new one takes the place of another: of the
  // answer whose client has taken nothing of it for `stalled_answer` (the
  // longest stalled first), else of the one idle the longest, else of the one
  // reading a request the longest. While all are being answered, it waits up
  // to `wait_for_room` for a place (those after it wait in the listen queue),
  // then is refused with 503. A request that no worker takes waits for the next
  // worker freed; while it waits, answers stalled for `stalled_answer` give way.
  std::size_t max_connections = 512;
  std::chrono::milliseconds stalled_answer{3000};
  std::chrono::milliseconds wait_for_room{1000};
  std::size_t max_header_bytes = 1 << 20;   // larger heads get 431
  std::uint64_t max_body_bytes = 8 * 1024;  // larger bodies get 413
  // The bytes of requests read beyond the first 16 KiB of each, held in all from when they
  // are read until their answer is done; a request that would pass it is answered 503.
  // With thousands of connections allowed, it keeps clients that send large heads from
  // making the server hold more than 512 connections could at the largest head and body.
  std::size_t max_large_request_bytes = 512 * ((std::size_t{1} << 20) + 8 * 1024);
};

// Thread safety: Listen, Serve, set_limits and set_error_log belong to one thread (the
// one that serves); Close and set_tls may be called from any thread at any time.
// The handler is called from many workers at once, never from the serving thread.
class Server {
 public:
  Server();
  // Closes, then waits until every connection has ended (those being answered end when
  // their handlers return).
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

  // Runs the event loop: accepts connections and serves their requests with
  // `handler` on workers. Passing accept failures (too many open files, ...) are
  // written to the error log and retried after a growing delay. Returns only
  // with an error: a permanent accept failure, or "http: Server closed" once
  // Close has ended the connections the loop holds (answers under way end on their
  // workers).
  util::Status Serve(Handler handler);

  // Stops accepting and cuts every open connection; Serve then returns.
  void Close();

  // Where diagnostic lines go; standard error with date and time unless set.
  void set_error_log(std::function<void(std::string_view line)> log);

  // Takes effect for connections accepted after it; set it before Serve.
  void set_limits(const Limits& limits);

  // Serves HTTPS with these contexts (see tls.h), plain HTTP with none. It may be called
  // from any thread at any time: connections accepted after it take the new contexts,
  // those open keep theirs. Failed handshakes and unusable renewed files go to the error log.
  void set_tls(std::shared_ptr<TlsContexts> tls);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `address` and serves `handler` until serving fails.
util::Status ListenAndServe(std::string_view address, Handler handler);

}  // namespace mirt::http_server
