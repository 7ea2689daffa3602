// The writer a handler answers into, standing in for a connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"

namespace mirt::test_support {

// Records the answer a handler writes. Headers set after the head has gone (the status is
// known) are ignored, as a real connection ignores them. It can act as a client that hangs up:
// every write after the first `writes_allowed` fails, and so does every write once the body
// holds `body_limit` bytes (the bytes beyond are dropped); `gone` is what ClientGone answers,
// and `asked` counts its calls (a scrape waiting on its gathering asks).
class RecordingWriter : public http_server::ResponseWriter {
 public:
  RecordingWriter() = default;
  explicit RecordingWriter(std::size_t limit) : body_limit(limit) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    if (writes_allowed == 0) return false;
    --writes_allowed;
    body.append(data.substr(0, body_limit - body.size()));
    return body.size() < body_limit;
  }
  bool ClientGone() const override {
    asked.fetch_add(1);
    return gone.load();
  }

  // The value of header `name`, or the empty text when it was not set.
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  int writes_allowed = 1 << 30;
  std::size_t body_limit = std::string::npos;
  std::atomic<bool> gone{false};
  mutable std::atomic<int> asked{0};
};

}  // namespace mirt::test_support
