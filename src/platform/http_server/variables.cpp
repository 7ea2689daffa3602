#include "platform/http_server/variables.h"

#include <malloc.h>

#include <fstream>
#include <iterator>
#include <map>

namespace mirt::http_server {

namespace {

// The length of the valid UTF-8 sequence at `text[i]`, or 0 when invalid.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string ReadCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string json = "[";
  std::size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) json += ',';
    first = false;
    AppendJsonString(json, std::string_view(raw).substr(start, end - start));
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

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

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
    AppendJsonString(body, key);
    body += ": ";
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
