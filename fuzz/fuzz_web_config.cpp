// Web configuration files: any YAML document is accepted in full or refused with an error
// text; an accepted one holds only bcrypt hashes and headers without line breaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http_server/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto web = mirt::http_server::ParseWebConfig(input, "/etc/mirt-exporter");
  if (!web) {
    if (web.error().text().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [user, hash] : web->basic_auth_users) {
    if (hash.size() != 60 || hash.substr(0, 2) != "$2") __builtin_trap();
  }
  for (const auto& header : web->headers) {
    if (header.value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  if (web->tls && (web->tls->cert_file.empty() || web->tls->key_file.empty())) __builtin_trap();
  return 0;
}
