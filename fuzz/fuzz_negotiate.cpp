// Negotiating the exposition: the input up to the first NUL is an Accept header, the rest an
// Accept-Encoding header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/metrics/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view accept = input.substr(0, nul);
  const std::string_view accept_encoding =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const mirt::metrics::Format format = mirt::metrics::NegotiateFormat(accept);
  if (mirt::metrics::ContentType(format).empty()) __builtin_trap();
  (void)mirt::metrics::AcceptsGzip(accept_encoding);
  return 0;
}
