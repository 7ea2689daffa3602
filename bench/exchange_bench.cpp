// One exchange of the plain transport over a kept-alive loopback connection:
// the CPU of the calling thread per request (framing, pool, sink), beside a
// server thread that writes the same canned answer to every request.
// Run: build/bench/exchange_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/http_client/exchange.h"

namespace mirt::http_client {
namespace {

// A statistics answer of the media server, as large as a typical one.
const std::string kBody =
    R"({"statusCode":200,"message":"OK","response":{"createdTime":"2024-05-01T10:00:00.000+00:00",)"
    R"("lastRecvTime":"2024-05-01T10:05:00.000+00:00","lastSentTime":"2024-05-01T10:05:00.000+00:00",)"
    R"("lastUpdatedTime":"2024-05-01T10:05:00.000+00:00","maxTotalConnectionTime":"2024-05-01T10:01:00.000+00:00",)"
    R"("maxTotalConnections":12,"totalBytesIn":123456789,"totalBytesOut":987654321,"totalConnections":7}})";

// Content-Length is taken from kBody, so the head stays true when the body is edited. Over a
// kept-alive connection that length is what marks where the answer ends.
std::string Sized() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Mon, 01 May 2024 10:05:00 "
         "GMT\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

std::string Chunked() {
  // The body goes out as one chunk. Its size line is in hexadecimal without a prefix, and a few
  // hundred bytes give three digits. The zero-sized chunk ends the answer while the connection
  // stays open.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kBody.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Mon, 01 May 2024 10:05:00 "
         "GMT\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + kBody + "\r\n0\r\n\r\n";
}

// Answers every request head on every connection with `answer`, until the process ends.
int Serve(std::string answer) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left zero, so the kernel picks a free one. getsockname reads it back below,
  // because bind does not write it into the structure.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::abort();
  }
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  // The socket already listens here, so a client that connects before the first accept waits in
  // the backlog. Both values are captured by copy, as this thread outlives the call.
  std::thread([listener, answer] {
    for (;;) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd, answer] {
        // Keeps bytes between reads, since a head may arrive in pieces or several heads in one
        // read.
        std::string pending;
        char buffer[4096];
        for (;;) {
          std::size_t end;
          while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
              close(fd);
              return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
          }
          // Drops the head with its four closing bytes and keeps what follows as the start of the
          // next request. This fits requests without a body, such as the GETs sent here.
          pending.erase(0, end + 4);
          // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
          // that would end the benchmark.
          if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) break;
        }
        close(fd);
      }).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

class Count : public BodySink {
 public:
  bool Write(std::string_view piece) override {
    bytes += piece.size();
    return true;
  }
  std::size_t bytes = 0;
};

void Run(benchmark::State& state, const std::string& answer) {
  const std::string url = "http://127.0.0.1:" + std::to_string(Serve(answer)) + "/v1/stats";
  const Request request{.method = "GET", .url = url};
  for (auto _ : state) {
    Count sink;
    auto response = Exchange(request, sink);
    // The sink must have received exactly the body: any chunk framing left in it, or a short read,
    // would change the count.
    if (!response.ok() || sink.bytes != kBody.size()) state.SkipWithError("exchange failed");
  }
}

void BM_ExchangeSized(benchmark::State& state) { Run(state, Sized()); }
void BM_ExchangeChunked(benchmark::State& state) { Run(state, Chunked()); }

// Without UseRealTime the two seconds are CPU time of the calling thread, so a run lasts longer on
// the clock while it waits for the server.
BENCHMARK(BM_ExchangeSized)->MinTime(2);
BENCHMARK(BM_ExchangeChunked)->MinTime(2);

}  // namespace
}  // namespace mirt::http_client

BENCHMARK_MAIN();
