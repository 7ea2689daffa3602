// A table of exact request paths to handlers, and the process-wide default
// router that the exporter serves.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/http_server/handler.h"

namespace mirt::http_server {

// Routes by the request's decoded path, for any method, ignoring the query.
// A path not in clean form is redirected (301) to its clean form; a path
// without a route gets 404 "404 page not found".
// Thread-safe: Handle and Serve may run at once; mu_ guards routes_.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes `path` (rooted, clean) to `handler`. A path routed twice, or one
  // not in clean form, is a programming error: std::invalid_argument.
  void Handle(std::string path, Handler handler);

  void Serve(const Request& request, ResponseWriter& writer) const;

  // A Handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  mutable std::shared_mutex mu_;
  // Entries are never replaced or erased, so a found handler stays valid
  // after the lock is released and runs unlocked.
  std::map<std::string, Handler, std::less<>> routes_;
};

// The process-wide router, created on first use with "/debug/vars" already
// routed to the variables page. Never destroyed.
Router& DefaultRouter();

// Answers 404 "404 page not found" as plain text.
void NotFound(const Request& request, ResponseWriter& writer);

// Answers 301 with a Location of `location` and, for GET and HEAD, a short
// HTML note.
void RedirectPermanently(const Request& request, ResponseWriter& writer, std::string_view location);

}  // namespace mirt::http_server
