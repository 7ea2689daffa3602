#include "api/request.h"

#include <type_traits>
#include <utility>

#include "api/json_reader.h"
#include "api/records_json.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"
#include "platform/http_client/exchange.h"

namespace mirt::api {
namespace {

// Reads the answer that `fetch` hands to a JsonReader into `value`. The record
// is filled through a copy, kept only when the value was read whole: nothing
// is stored from a value that turns out broken.
template <typename Fetch>
util::Status Read(Value value, Fetch&& fetch) {
  return std::visit(
      [&](auto record) -> util::Status {
        if constexpr (std::is_same_v<decltype(record), std::nullptr_t>) {
          JsonReader reader;
          if (util::Status fetched = fetch(reader); !fetched.ok()) return fetched;
          return reader.Finish();
        } else {
          auto staged = *record;
          JsonReader reader(staged, JsonRulesOf(record));
          if (util::Status fetched = fetch(reader); !fetched.ok()) return fetched;
          util::Status read = reader.Finish();
          if (reader.complete()) *record = std::move(staged);
          return read;
        }
      },
      value);
}

}  // namespace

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
                     const Body& body, Value value) {
  std::string address;
  address.reserve(client.URL.size() + url.size());
  address += client.URL;
  address += url;
  std::string authorization;
  authorization.reserve(21 + client.Token.size());
  authorization += "authorization: Basic ";
  authorization += client.Token;
  const std::string_view headers[] = {authorization};

  http_client::Request request{.method = method, .url = address, .headers = headers};
  if (body.bytes()) request.body = *body.bytes();
  return Read(value, [&](JsonReader& reader) -> util::Status {
    auto response = http_client::Exchange(request, reader);
    if (!response.ok()) return response.error();
    return util::Ok();
  });
}

util::Status Decode(std::string_view body, Value value) {
  return Read(value, [&](JsonReader& reader) {
    reader.Write(body);
    return util::Ok();
  });
}

std::string BuildPath(std::string_view format, std::initializer_list<std::string_view> args) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path;
  path.reserve(format.size() + 16 * args.size());
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size() || format[i + 1] != 's' || arg == args.end()) {
      path += format[i];
      continue;
    }
    for (const char c : *arg) {
      const auto byte = static_cast<unsigned char>(c);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        path += c;
      } else {
        path += '%';
        path += kHex[byte >> 4];
        path += kHex[byte & 15];
      }
    }
    ++arg;
    ++i;
  }
  return path;
}

}  // namespace mirt::api
