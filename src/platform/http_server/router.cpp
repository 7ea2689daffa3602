/*
 * Maps decoded request paths to handlers by exact match. Serve decodes the path, redirects it if
 * it is not clean, and otherwise looks up the handler under a shared lock and runs it after
 * letting the lock go, so a slow handler does not hold up Handle.
 */
#include "platform/http_server/router.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/http_server/path.h"
#include "platform/http_server/variables.h"
#include "platform/util/escape.h"

namespace mirt::http_server {

namespace {

constexpr util::Escaper kHtml(
    {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&#34;"}, {'\'', "&#39;"}});

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  kHtml.Append(out, text);
  return out;
}

std::string_view QueryOf(std::string_view target) {
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  if (path.empty() || CleanPath(path) != path) {
    throw std::invalid_argument("http_server: route path not in clean form: " + path);
  }
  std::unique_lock lock(mu_);
  // The path is copied, not moved, because the error text below still needs it.
  if (!routes_.emplace(path, std::move(handler)).second) {
    throw std::invalid_argument("http_server: path routed twice: " + path);
  }
}

void Router::Serve(const Request& request, ResponseWriter& writer) const {
  // The server has already refused paths with malformed escapes.
  const std::string path = UnescapePath(request.path).value_or(request.path);
  if (path != "*") {
    const std::string clean = CleanPath(path);
    if (clean != path) {
      // The clean path is decoded, so it is escaped again, while the query is appended as the
      // client sent it: "/a/../b?x=1" is sent to "/b?x=1".
      std::string location = EscapePath(clean);
      const std::string_view query = QueryOf(request.target);
      if (!query.empty()) {
        location += '?';
        location += query;
      }
      RedirectPermanently(request, writer, location);
      return;
    }
  }
  const Handler* handler = nullptr;
  {
    std::shared_lock lock(mu_);
    const auto it = routes_.find(path);
    if (it != routes_.end()) handler = &it->second;
  }
  if (handler == nullptr) {
    NotFound(request, writer);
    return;
  }
  (*handler)(request, writer);
}

Handler Router::AsHandler() const {
  return [this](const Request& request, ResponseWriter& writer) { Serve(request, writer); };
}

Router& DefaultRouter() {
  // Built on first use, so the variables page is routed before anything can
  // be served, whatever the order of static initialisation.
  static Router* const router = [] {
    auto* created = new Router;
    created->Handle("/debug/vars", ServeVariables);
    return created;
  }();
  // The router is never deleted, so handlers still running while the process exits can use it.
  return *router;
}

void NotFound(const Request&, ResponseWriter& writer) {
  AnswerPlainText(writer, 404, "404 page not found\n");
}

void RedirectPermanently(const Request& request, ResponseWriter& writer,
                         std::string_view location) {
  writer.SetHeader("Location", location);
  // Other methods get the 301 without a body.
  const bool note = request.method == "GET" || request.method == "HEAD";
  if (note) writer.SetHeader("Content-Type", "text/html; charset=utf-8");
  writer.WriteHeader(301);
  if (note) {
    // The location can hold the client's query, where a quote would end the href, so it is escaped
    // for HTML here but not in the Location header.
    writer.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace mirt::http_server
