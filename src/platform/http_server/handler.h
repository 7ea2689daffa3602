// What a request handler sees: the request, read in full, and a writer that
// streams the answer. Handlers are functions of the request; the connection
// loop owns reading and writing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::http_server {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::vector<Header> headers;
  std::string body;
  std::string remote_address;  // "host:port" of the peer

  // The first value of the header `name` (compared without letter case), or
  // the empty text when absent.
  std::string_view FindHeader(std::string_view name) const;
};

// Streams one answer. The status and the headers go out with the first call
// to WriteHeader or Write; later header changes are ignored.
// Not thread-safe: a handler uses its writer from its own thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the head with `status`; without a call, the first Write sends 200.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes. False once the connection has failed: the answer is
  // then cut short and further writes do nothing.
  virtual bool Write(std::string_view data) = 0;
  // Sends an interim head ("HTTP/1.1 100 Continue") ahead of the answer's own, for an
  // HTTP/1.1 request; false when the status is not 1xx, the answer's head is fixed, the
  // request is HTTP/1.0 or the connection has failed.
  virtual bool WriteInterim(int /*status*/) { return false; }
  // True once nobody can receive the answer any more: the client has closed
  // the connection (or its sending side), or the connection has failed. Cheap
  // enough to ask often; thread-safe, unlike the other calls.
  virtual bool ClientGone() const { return false; }
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Answers `status` with `body` as UTF-8 plain text that clients must not sniff as another
// type: the form of every error answer (an unknown path, a refused login, a failed scrape).
void AnswerPlainText(ResponseWriter& writer, int status, std::string_view body);

}  // namespace mirt::http_server
