/*
 * Builds a JSON page on each request from two readings taken at that moment: the process's
 * arguments from /proc and the C library's allocator figures. ServeVariables sets the content
 * type, then writes what RenderVariables returns. The helpers hand over finished JSON text, which
 * RenderVariables inserts as it is beside the escaped keys, and no state is kept between calls.
 */
#include "platform/http_server/variables.h"

#include <malloc.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/util/json_string.h"

namespace mirt::http_server {

namespace {

std::string ReadCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string json = "[";
  std::size_t start = 0;
  bool first = true;
  // Each argument ends in a NUL, so "srv\0-x\0" (7 bytes) gives end 3 and 6, then start 7 stops
  // the loop with no empty element behind the last argument. An unreadable file leaves raw empty
  // and the result "[]".
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) json += ',';
    first = false;
    util::AppendJsonString(json, std::string_view(raw).substr(start, end - start),
                           util::JsonEscaping::kHtmlSafe);
    start = end + 1;
  }
  json += ']';
  return json;
}

std::string ReadMemoryStatistics() {
  const struct mallinfo2 info = mallinfo2();
  // The figures under mallinfo2's own field names, see mallinfo2(3).
  const std::pair<const char*, std::size_t> fields[] = {
      {"arena", info.arena},       {"ordblks", info.ordblks},   {"smblks", info.smblks},
      {"hblks", info.hblks},       {"hblkhd", info.hblkhd},     {"usmblks", info.usmblks},
      {"fsmblks", info.fsmblks},   {"uordblks", info.uordblks}, {"fordblks", info.fordblks},
      {"keepcost", info.keepcost},
  };
  std::string json = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) json += ',';
    first = false;
    json += '"';
    json += name;
    json += "\":";
    json += std::to_string(value);
  }
  json += '}';
  return json;
}

}  // namespace

std::string RenderVariables() {
  // Sorted by key, as the page lists them.
  const std::map<std::string, std::string> variables = {
      {"cmdline", ReadCommandLine()},
      {"memstats", ReadMemoryStatistics()},
  };
  std::string body = "{\n";
  bool first = true;
  for (const auto& [key, value] : variables) {
    if (!first) body += ",\n";
    first = false;
    util::AppendJsonString(body, key, util::JsonEscaping::kHtmlSafe);
    body += ": ";
    // The value is JSON already; quoting it here would turn the array and the object into strings.
    body += value;
  }
  body += "\n}\n";
  return body;
}

void ServeVariables(const Request&, ResponseWriter& writer) {
  writer.SetHeader("Content-Type", "application/json; charset=utf-8");
  writer.Write(RenderVariables());
}

}  // namespace mirt::http_server
