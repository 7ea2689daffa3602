#include "platform/log/stack_trace.h"

#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace mirt::log {
namespace {

// The library's frames are recognised by name rather than counted: how many there are depends
// on what the compiler inlined.
bool IsOwnFrame(std::string_view name) {
  return name.starts_with("mirt::log::") || name.starts_with("boost::stacktrace::");
}

// Names and source lines are resolved on one long-lived thread: the backtrace library keeps a
// symbol table (megabytes) for good on each thread that resolves, and walks run on new threads.
// Thread-safe: mu_ guards queue_; the thread lives until the process ends.
class Resolver {
 public:
  Resolver() : thread_([this] { Run(); }) { thread_.detach(); }

  // Runs `task` on the resolving thread and waits for its result; rethrows its exception.
  std::string Resolve(std::packaged_task<std::string()> task) {
    std::future<std::string> result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  void Run() {
    for (;;) {
      std::packaged_task<std::string()> task;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<std::string()>> queue_;
  std::thread thread_;
};

std::string Describe(const boost::stacktrace::stacktrace& trace) {
  std::string text;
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
    // Only the debug information knows where a frame lies; without it the name stands alone.
    const std::string file = frame.source_file();
    if (!file.empty()) {
      text += "\n\t";
      text += file;
      text += ':';
      text += std::to_string(frame.source_line());
    }
  }
  return text;
}

}  // namespace

std::string CaptureStackTrace() {
  try {
    // Never destroyed: its thread may still serve a logging call while the process exits.
    static Resolver* const resolver = new Resolver;
    const boost::stacktrace::stacktrace trace;
    return resolver->Resolve(
        std::packaged_task<std::string()>([&trace] { return Describe(trace); }));
  } catch (...) {
    // Resolving names allocates; without memory the entry goes out without its trace.
  }
  return {};
}

}  // namespace mirt::log
