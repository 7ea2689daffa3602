// The structured logger: entries of a constant message and named fields, at a level, written
// in the JSON or console form to a list of destinations. Build one from Options (the
// configuration's `log` block maps onto it), or take the start-up logger.
//
// Thread safety: a Logger is a cheap handle on a shared core; copies and children (With) may
// be used from any number of threads at once. Writing to the destinations of one list goes
// through one lock, so entries never interleave.
//
// Errors: a log call never throws and never fails; when a destination fails the entry still
// goes to the others and "<time> write error: <reason>" goes to the error destinations.
// Panic writes and flushes, then returns a PanicReport: the caller ends its activity by
// returning. Fatal exits with status 1 (after writing and flushing). Both take effect even
// when the entry is not written (below the level, or thinned out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/encoder.h"
#include "platform/log/field.h"
#include "platform/log/level.h"
#include "platform/log/sink.h"
#include "platform/log/source_location.h"

namespace mirt::log {

// What Panic hands back once the entry is written (or dropped): the activity that logged it
// returns, and its top may report it (start-up writes it to standard error and ends with
// status 2).
struct PanicReport {
  std::string message;
  // Where Panic was called, in the form of the entries' stack traces.
  std::string stack_trace;
};

// Thinning: per level and message, in each one-second window, the first `initial` entries
// and then every `thereafter`th are written. `thereafter` 0 drops the rest of the window.
struct SamplingOptions {
  std::uint64_t initial = 0;
  std::uint64_t thereafter = 0;
};

// Everything a logger is built from. The defaults are a logger's zero values: info level,
// JSON form with every part name empty, no destinations (entries are discarded).
struct Options {
  Level level = Level::kInfo;  // entries below it are dropped
  // Stack traces from warn (not error) upwards, and DPanic panics.
  bool development = false;
  bool disable_caller = false;              // true: no caller part
  bool disable_stacktrace = false;          // true: no stack traces in entries
  std::optional<SamplingOptions> sampling;  // absent: every entry is written
  Encoding encoding = Encoding::kJson;
  EncoderConfig encoder;
  SinkList outputs;        // where entries go, in this order (see OpenSinks)
  SinkList error_outputs;  // where the logger's reports of its own failures go
  // Fields of every entry, before those of child loggers: key to value as JSON text (render
  // texts with util::AppendJsonString). Written in key order.
  std::map<std::string, std::string> initial_fields;

  // Test seams. Empty: the system clock, and ending the process at once (std::_Exit).
  // `exit` must not return.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(int status)> exit;
};

// The start-up logger's settings: info; JSON with "level", "ts", "logger", "caller", "msg",
// "stacktrace"; lower-case level, epoch seconds, short caller; entries and failure reports
// to standard error; stack traces from error upwards; thinning 100 and every 100th.
Options StartupOptions();

class Logger {
 public:
  // A logger that writes nothing (Panic and Fatal still take effect).
  Logger() = default;
  explicit Logger(Options options);

  // A child whose entries carry `fields` after this logger's own, in the order given.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(const std::vector<Field>& fields) const;

  void Debug(std::string_view message, std::initializer_list<Field> fields = {},
             SourceLocation caller = SourceLocation::current()) const;
  void Info(std::string_view message, std::initializer_list<Field> fields = {},
            SourceLocation caller = SourceLocation::current()) const;
  void Warn(std::string_view message, std::initializer_list<Field> fields = {},
            SourceLocation caller = SourceLocation::current()) const;
  void Error(std::string_view message, std::initializer_list<Field> fields = {},
             SourceLocation caller = SourceLocation::current()) const;
  // In development mode a panic: the report is returned and the caller ends its activity.
  // Otherwise an entry like any other, and no report.
  std::optional<PanicReport> DPanic(std::string_view message,
                                    std::initializer_list<Field> fields = {},
                                    SourceLocation caller = SourceLocation::current()) const;
  // The caller ends its activity right after, by returning.
  PanicReport Panic(std::string_view message, std::initializer_list<Field> fields = {},
                    SourceLocation caller = SourceLocation::current()) const;
  [[noreturn]] void Fatal(std::string_view message, std::initializer_list<Field> fields = {},
                          SourceLocation caller = SourceLocation::current()) const;

 private:
  struct Core;

  // Writes the entry when it passes level and thinning; returns the stack trace when
  // `terminal` (the call panics or exits afterwards).
  std::string Log(Level level, std::string_view message, std::span<const Field> fields,
                  const SourceLocation& caller, bool terminal) const noexcept;
  Logger WithFields(std::span<const Field> fields) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::string> context_;  // rendered fields of With, initial fields first
};

// A logger with StartupOptions().
Logger NewStartupLogger();

}  // namespace mirt::log
