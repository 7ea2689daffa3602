// Raw answers of a media server, read through the whole client: a listener on loopback writes
// the input as the answers to the API client's requests, which go through the real exchange
// (the plain transport, its pool and parser, redirects, gzip) into the real JSON reader.
//
// The first byte picks the request; the rest is split at "\n#next#\n" into the answers to
// the first request and to those that follow it (redirects), one connection each, closed
// after its answer. Nothing may leave the machine whatever Location an answer invents: the
// target runs in a network namespace of its own where it can (root), and always with a proxy
// on a closed loopback port for every address that is not loopback.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"

namespace {

constexpr std::string_view kSeparator = "\n#next#\n";

// A network namespace with only its loopback interface, up. Fails quietly without the right.
void Isolate() {
  if (unshare(CLONE_NEWNET) != 0) return;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  close(fd);
}

// Answers each connection with the next part of the current input, then closes it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0) {
      std::abort();
    }
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int port() const { return port_; }

  void SetParts(std::vector<std::string> parts) {
    std::lock_guard lock(mutex_);
    parts_ = std::move(parts);
    next_ = 0;
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ReadHead(fd);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        if (next_ < parts_.size()) answer = parts_[next_++];
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // All the request has been read, so the close sends FIN after the answer, not a reset.
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  // The request head, so that nothing the client sent is left unread at the close.
  static void ReadHead(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;  // guards parts_ and next_
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
};

Listener* listener = nullptr;
mirt::api::Client client;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Isolate();
  // Read once by the client, before its first exchange.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  listener = new Listener;
  client.URL = "http://127.0.0.1:" + std::to_string(listener->port());
  mirt::api::SetToken(client, "fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = input.find(kSeparator);
    parts.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  listener->SetParts(std::move(parts));
  switch (data[0] % 3) {
    case 0:
      (void)mirt::api::RequestListVHosts(client);
      break;
    case 1:
      (void)mirt::api::RequestStatsVHost(client, "default");
      break;
    default:
      (void)mirt::api::RequestPushStatus(client, "default", "app");
  }
  return 0;
}
