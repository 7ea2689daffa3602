// The sink an answer's body is read into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_client/exchange.h"

namespace mirt::test_support {

// Keeps an answer's body; asks the exchange to stop once it holds `limit` bytes.
class CollectingSink : public http_client::BodySink {
 public:
  explicit CollectingSink(std::size_t limit = std::string::npos) : limit_(limit) {}
  bool Write(std::string_view piece) override {
    body += piece;
    return body.size() < limit_;
  }
  std::string body;

 private:
  std::size_t limit_;
};

}  // namespace mirt::test_support
