/*
 * Formats the server's plain-text diagnostics: a line stamped with local time, the current stack,
 * and delays in Go's notation.
 */
#include "platform/http_server/diagnostics.h"

#include <cstdio>
#include <ctime>

#include "platform/log/stack_trace.h"

namespace mirt::http_server {

void WriteDiagnosticLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text(stamp, length);
  text += line;
  text += '\n';
  // One call, so lines of concurrent connections do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string CurrentStackTrace() { return log::CaptureStackTrace(); }

std::string FormatDelay(std::chrono::milliseconds delay) {
  const long long ms = delay.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000; rest != 0) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 1050 ms leaves 50, "1050"
    // becomes "050", then "05", giving "1.05s". As rest is not 0, the trimming stops at a nonzero
    // digit.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += '.' + fraction;
  }
  return text + "s";
}

}  // namespace mirt::http_server
