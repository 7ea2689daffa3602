// The variables page ("/debug/vars"): the process's command line and its
// allocator's figures as one JSON object. Nothing else of the process shows.
#pragma once

#include <string>

#include "platform/http_server/handler.h"

namespace mirt::http_server {

// Answers with the page; the default router routes "/debug/vars" here.
void ServeVariables(const Request& request, ResponseWriter& writer);

// The page's body: "{\n", each variable as "\"key\": value" in key order,
// separated by ",\n", then "\n}\n".
std::string RenderVariables();

}  // namespace mirt::http_server
