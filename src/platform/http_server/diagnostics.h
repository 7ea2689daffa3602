// The server's own diagnostic lines, written outside the structured log:
// plain text with the date and time, on standard error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mirt::http_server {

// Writes "YYYY/MM/DD hh:mm:ss " + line + "\n" to standard error in one write.
void WriteDiagnosticLine(std::string_view line);

// The calling thread's stack, one frame per line with file and line.
std::string CurrentStackTrace();

// A delay as Go prints durations: "5ms", "640ms", "1s", "1.5s".
std::string FormatDelay(std::chrono::milliseconds delay);

}  // namespace mirt::http_server
