#include "platform/log/stack_trace.h"

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace mirt::log {
namespace {

// The library's frames are recognised by name rather than counted: how many there are depends
// on what the compiler inlined.
bool IsOwnFrame(std::string_view name) {
  return name.starts_with("mirt::log::") || name.starts_with("boost::stacktrace::");
}

}  // namespace

std::string CaptureStackTrace() {
  std::string text;
  try {
    const boost::stacktrace::stacktrace trace;
    bool skipping = true;
    for (const boost::stacktrace::frame& captured : trace) {
      // Each frame's address is where its call returns to, which may belong to the next
      // source line; one byte back lies within the call itself.
      const boost::stacktrace::frame frame(
          reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
              reinterpret_cast<std::uintptr_t>(captured.address()) - 1));
      std::string name = frame.name();
      if (skipping && IsOwnFrame(name)) continue;
      skipping = false;
      if (name.empty()) {
        char address[2 + 2 * sizeof(void*) + 1];
        std::snprintf(address, sizeof address, "%p", captured.address());
        name = address;
      }
      if (!text.empty()) text += '\n';
      text += name;
      text += "\n\t";
      text += frame.source_file();
      text += ':';
      text += std::to_string(frame.source_line());
    }
  } catch (...) {
    // Resolving names allocates; without memory the entry goes out without its trace.
  }
  return text;
}

}  // namespace mirt::log
