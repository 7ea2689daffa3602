// The generic request routine behind every operation of the media server API:
// one HTTP exchange whose JSON answer is read into a record, and the path
// building the operations share.
//
// Thread safety: Request may run on many threads at once on one Client.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.h"
#include "platform/util/memory_budget.h"
#include "platform/util/result.h"

namespace mirt::api {

struct ResponseList;
struct ResponsePushStatus;
struct ResponseStats;
struct ResponsePushStart;
struct idJSON;

// What a request sends: nothing, a text byte for byte, or a record as its
// JSON text. Writing the request records cannot fail, so the JSON text is
// made here, once.
class Body {
 public:
  Body() = default;  // no body
  static Body Text(std::string bytes);
  // The JSON text of `record`; the literal null when `record` is null.
  static Body Json(const ResponsePushStart* record);
  static Body Json(const idJSON& record);

  const std::optional<std::string>& bytes() const { return bytes_; }

 private:
  std::optional<std::string> bytes_;
};

// What bounds one call. The defaults are those of every call the exporter
// makes outside a walk.
struct Limits {
  // For the whole exchange: connecting, sending, redirects, reading the answer.
  std::chrono::milliseconds timeout{20000};
  // Entries a list in the answer may hold; beyond, the answer is refused.
  std::size_t max_list_entries = 100000;
  // Idle connections to the media server kept for later calls.
  std::size_t idle_connections = 2;
  // Statistics answers read with their extended fields (connections by protocol,
  // throughputs); false: those are skipped unread, for a caller with no use for them (they
  // cost most of the reading).
  bool extended_statistics = true;
  // Where the bytes of the answer being read are drawn from, as they arrive (the buffered
  // body, the records it makes); none: only the per-answer bounds apply. When it runs out
  // the call fails.
  util::MemoryBudget* memory = nullptr;
  // Bytes kept of one name in a list answer; a longer name arrives cut to one byte more
  // than this, so that it still shows as too long. 0: no limit.
  std::size_t max_name_length = 0;
  // The media server's own "not found" (HTTP 404 whose JSON body states statusCode 404) is
  // the answer it reads as, not a failed call: for an object that may have gone away since
  // it was listed. Every other status outside 2xx fails the call.
  bool not_found_is_empty = false;
};

// The record an answer is read into, filled in place; nullptr: the answer is
// read all the same (its syntax checked) and dropped.
using Value = std::variant<std::nullptr_t, ResponseList*, ResponsePushStatus*, ResponseStats*>;

// Sends `method` to client.URL + url (plain concatenation) with the one header
// "authorization: Basic <Token>" and reads the first JSON value of the answer
// into `value`. Returns the HTTP layer's error (exchange failed, body broke
// off), else StatusError for an HTTP status outside 2xx whatever the body says
// (`value` still holds what a whole JSON body said), else the reading error (no
// value, cut-off value, syntax error, first type mismatch: all other fields
// are stored then), else success. Errors are passed on as their layer made them.
util::Status Request(const Client& client, std::string_view method, std::string_view url,
                     const Body& body, Value value, const Limits& limits = {});

// The failure of a call answered with an HTTP status outside 2xx:
// "the media server answered 401 Unauthorized" (the status's standard reason phrase).
util::Error StatusError(long status);

// GETs `url` into a fresh record of type T (one of Value's): the record, or Request's error.
template <typename T>
util::Result<T> Get(const Client& client, std::string_view url, const Limits& limits = {}) {
  T record;
  if (util::Status status = Request(client, "GET", url, Body(), &record, limits); !status.ok()) {
    return status.error();
  }
  return record;
}

// Reads the first JSON value of `body` into `value` by the same rules; what
// follows that value is ignored.
util::Status Decode(std::string_view body, Value value);

// `format` with each "%s" replaced by the next of `args`, percent-encoded as
// one path segment: bytes other than A-Z a-z 0-9 - . _ ~ become %XX.
std::string BuildPath(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace mirt::api
