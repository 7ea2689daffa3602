/*
 * Looks up request headers and sends short plain-text answers through the writer.
 */
#include "platform/http_server/handler.h"

#include <algorithm>

#include "platform/util/ascii.h"

namespace mirt::http_server {

std::string_view Request::FindHeader(std::string_view name) const {
  const auto same = [name](const Header& h) { return util::EqualsIgnoringAsciiCase(h.name, name); };
  const auto it = std::find_if(headers.begin(), headers.end(), same);
  // The view points into this request's headers and lives no longer than they do.
  return it == headers.end() ? std::string_view() : std::string_view(it->value);
}

void AnswerPlainText(ResponseWriter& writer, int status, std::string_view body) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  // Fixes the head, so both headers must be set before it.
  writer.WriteHeader(status);
  writer.Write(body);
}

}  // namespace mirt::http_server
