#include "api/request.h"

#include <boost/beast/http/status.hpp>
#include <type_traits>
#include <utility>

#include "api/json_reader.h"
#include "api/records_json.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"
#include "platform/http_client/exchange.h"
#include "platform/util/percent.h"

namespace mirt::api {
namespace {

// How a record is read: statistics with or without their extended fields.
template <typename R>
const JsonRecord<R>& Rules(const R* record, bool) {
  return JsonRulesOf(record);
}
const JsonRecord<ResponseStats>& Rules(const ResponseStats* record, bool extended) {
  return JsonRulesOf(record, extended);
}

// The media server's own status in a record; 0 when there is no record.
std::int64_t StatusCodeOf(Value value) {
  return std::visit(
      [](auto record) -> std::int64_t {
        if constexpr (std::is_same_v<decltype(record), std::nullptr_t>) {
          return 0;
        } else {
          return record->StatusCode;
        }
      },
      value);
}

// Reads the answer that `fetch` hands to a JsonReader into `value`; `fetch` gives the HTTP
// status. The record is filled through a copy, kept only when the value was read whole:
// nothing is stored from a value that turns out broken, or that exceeds `limits`. An HTTP
// status outside 2xx fails the call whatever the body says; the record still keeps what a
// whole body said, for a caller that wants the media server's message.
template <typename Fetch>
util::Status Read(Value value, Fetch&& fetch, JsonLimits limits = {}, bool extended = true,
                  bool not_found_is_empty = false) {
  long http_status = 200;
  const util::Status read = std::visit(
      [&](auto record) -> util::Status {
        if constexpr (std::is_same_v<decltype(record), std::nullptr_t>) {
          JsonReader reader(limits);
          if (util::Status fetched = fetch(reader, http_status); !fetched.ok()) return fetched;
          return reader.Finish();
        } else {
          auto staged = *record;
          JsonReader reader(staged, Rules(record, extended), limits);
          if (util::Status fetched = fetch(reader, http_status); !fetched.ok()) return fetched;
          util::Status finished = reader.Finish();
          if (reader.complete()) *record = std::move(staged);
          return finished;
        }
      },
      value);
  if (http_status >= 200 && http_status <= 299) return read;
  // Nothing came, or the exchange itself failed: that error says more.
  if (http_status == 0) return read;
  if (not_found_is_empty && http_status == 404 && read.ok() && StatusCodeOf(value) == 404) {
    return read;
  }
  return StatusError(http_status);
}

}  // namespace

util::Error StatusError(long status) {
  namespace http = boost::beast::http;
  std::string text = "the media server answered " + std::to_string(status);
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known != http::status::unknown) {
    text += ' ';
    text += http::obsolete_reason(known);
  }
  return util::Error(std::move(text));
}

Body Body::Text(std::string bytes) {
  Body body;
  body.bytes_ = std::move(bytes);
  return body;
}

Body Body::Json(const ResponsePushStart* record) {
  Body body;
  body.bytes_.emplace();
  if (record == nullptr) {
    *body.bytes_ = "null";
  } else {
    WriteRecord(*body.bytes_, *record);
  }
  return body;
}

Body Body::Json(const idJSON& record) {
  Body body;
  WriteRecord(body.bytes_.emplace(), record);
  return body;
}

util::Status Request(const Client& client, std::string_view method, std::string_view url,
                     const Body& body, Value value, const Limits& limits) {
  // Kept per thread, so that steady scraping allocates nothing for them. A
  // request never runs inside another on its thread (the answer goes to a
  // JsonReader), so one set is enough.
  thread_local std::string address;
  thread_local std::string authorization;
  address.assign(client.URL);
  address += url;
  authorization.assign("authorization: Basic ");
  authorization += client.Token;
  const std::string_view headers[] = {authorization};

  http_client::Request request{.method = method, .url = address, .headers = headers};
  if (body.bytes()) request.body = *body.bytes();
  return Read(
      value,
      [&](JsonReader& reader, long& status) -> util::Status {
        auto response = http_client::Exchange(request, reader,
                                              {.timeout = limits.timeout,
                                               .follow_redirects = client.FollowRedirects,
                                               .hops = client.Hops,
                                               .max_idle_connections = limits.idle_connections,
                                               .tls = &client.TLS,
                                               .pool = client.Connections});
        if (!response.ok()) {
          status = 0;
          return response.error();
        }
        status = response->status;
        return util::Ok();
      },
      {.max_list_entries = limits.max_list_entries,
       .memory = limits.memory,
       .max_name_length = limits.max_name_length},
      limits.extended_statistics, limits.not_found_is_empty);
}

util::Status Decode(std::string_view body, Value value) {
  return Read(value, [&](JsonReader& reader, long&) {
    reader.Write(body);
    return util::Ok();
  });
}

std::string BuildPath(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string path;
  path.reserve(format.size() + 16 * args.size());
  std::size_t i = 0;
  for (const std::string_view arg : args) {
    const std::size_t at = format.find("%s", i);
    if (at == std::string_view::npos) break;
    path.append(format, i, at - i);
    util::AppendPercentEncoded(path, arg, util::kUnreserved);
    i = at + 2;
  }
  path.append(format, i);
  return path;
}

}  // namespace mirt::api
