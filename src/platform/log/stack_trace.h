// Stack traces of logging calls, and of the HTTP server's reports of failed answers.
#pragma once

#include <string>

namespace mirt::log {

// The call stack from the code that called into the log library outwards: per frame the
// function name (its address when no symbol names it), then "\n\t", the source file, ":" and
// the line where the debug information gives them; frames separated by "\n". The log
// library's own frames at the top are left out. Thread-safe.
std::string CaptureStackTrace();

}  // namespace mirt::log
