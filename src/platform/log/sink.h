// Destinations of log entries: the standard streams and files, opened from paths that are
// read as URLs, and the locked list through which a logger writes to them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace mirt::log {

// One destination. Implementations do no locking of their own: every call comes through a
// SinkGroup, which holds its lock around it.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `bytes`, or returns the reason it could not.
  virtual util::Status Write(std::string_view bytes) = 0;
  // Pushes what was written to the device.
  virtual util::Status Sync() = 0;
};

using SinkList = std::vector<std::unique_ptr<Sink>>;

// The process's standard output and error; never closed.
std::unique_ptr<Sink> StdoutSink();
std::unique_ptr<Sink> StderrSink();

// Opens one path: "stdout", "stderr", a file path or a "file" URL (no user, password, query,
// fragment or port; host empty or "localhost"). Files are opened for appending and created
// with mode 0644 (less the umask). The error is the bare reason, such as
// `no sink found for scheme "ftp"` or "open /x/y: no such file or directory".
util::Result<std::unique_ptr<Sink>> OpenSink(std::string_view path);

// Opens every path in order. All are tried; each failure reads
// `couldn't open sink "<path>": <reason>`, and several are joined with "; " (the joined
// error keeps them as its causes). On failure the sinks already opened are closed again.
util::Result<SinkList> OpenSinks(const std::vector<std::string>& paths);

// A list of destinations behind one lock: an entry goes to each destination in list order,
// so entries never interleave within a destination. Thread-safe.
class SinkGroup {
 public:
  explicit SinkGroup(SinkList sinks) : sinks_(std::move(sinks)) {}
  SinkGroup(const SinkGroup&) = delete;
  SinkGroup& operator=(const SinkGroup&) = delete;

  // Writes `bytes` to every destination, also after one failed; the failures are joined with
  // "; ". An empty group discards the bytes.
  util::Status Write(std::string_view bytes, bool sync);
  bool empty() const { return sinks_.empty(); }

 private:
  std::mutex mu_;  // guards every call into sinks_
  SinkList sinks_;
};

}  // namespace mirt::log
