// Cleaning and routing request targets: the first byte picks the method, the rest is the
// target as sent, its path everything before the first "?". The path helpers are checked
// against each other, and the default router serves the request into a writer that only
// records. A redirect must lead to a path that is served without another redirect.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"
#include "platform/http_server/path.h"
#include "platform/http_server/router.h"

namespace {

class RecordingWriter : public mirt::http_server::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_ == 0 && name == "Location") location_ = std::string(value);
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_size_ += data.size();
    return true;
  }

  int status() const { return status_; }
  const std::string& location() const { return location_; }

 private:
  int status_ = 0;
  std::string location_;
  std::size_t body_size_ = 0;
};

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE"};

mirt::http_server::Request MakeRequest(std::string_view method, std::string_view target) {
  mirt::http_server::Request request;
  request.method = std::string(method);
  request.target = std::string(target);
  request.path = std::string(target.substr(0, target.find('?')));
  request.remote_address = "127.0.0.1:1";
  return request;
}

// The variables page reads the process's files; any other path exercises the same routing.
bool IsVariablesPage(const std::string& path) {
  const std::optional<std::string> decoded = mirt::http_server::UnescapePath(path);
  return decoded && *decoded == "/debug/vars";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The clean form is clean, and escaping is undone by unescaping.
  const std::string clean = mirt::http_server::CleanPath(target);
  if (mirt::http_server::CleanPath(clean) != clean) __builtin_trap();
  const std::optional<std::string> unescaped =
      mirt::http_server::UnescapePath(mirt::http_server::EscapePath(target));
  if (!unescaped || *unescaped != target) __builtin_trap();

  const mirt::http_server::Request request = MakeRequest(method, target);
  // Like the server, which refuses paths with malformed escapes and rootless origin forms.
  if (request.path.empty() || request.path.front() != '/' ||
      !mirt::http_server::UnescapePath(request.path) || IsVariablesPage(request.path)) {
    return 0;
  }
  RecordingWriter writer;
  mirt::http_server::DefaultRouter().Serve(request, writer);
  if (writer.status() == 301) {
    const mirt::http_server::Request next = MakeRequest(method, writer.location());
    if (!mirt::http_server::UnescapePath(next.path)) __builtin_trap();
    if (IsVariablesPage(next.path)) return 0;
    RecordingWriter next_writer;
    mirt::http_server::DefaultRouter().Serve(next, next_writer);
    if (next_writer.status() == 301) __builtin_trap();
  } else if (writer.status() != 404) {
    __builtin_trap();
  }
  return 0;
}
