/*
 * Turns log calls into encoded lines and hands them to the destinations, without letting a failure
 * reach the caller. The level methods funnel into one routine that checks the level, then
 * thinning, takes a stack trace where one is due, encodes the entry into a per-thread buffer and
 * writes it. Settings, sinks and thinning counts sit in a core that a logger shares with its
 * copies and children; a child differs only in its text of already rendered fields. Panic and
 * Fatal act on their own after that routine returns, so a dropped entry doesn't cancel them.
 */
#include "platform/log/logger.h"

#include <cstdlib>
#include <utility>

#include "platform/log/sampler.h"
#include "platform/log/stack_trace.h"

namespace mirt::log {

struct Logger::Core {
  // Moves from the encoder settings, sinks and functions of `options` but leaves `initial_fields`
  // alone, because the Logger constructor still reads those afterwards.
  explicit Core(Options& options)
      : level(options.level),
        encoding(options.encoding),
        encoder(std::move(options.encoder)),
        outputs(std::move(options.outputs)),
        errors(std::move(options.error_outputs)),
        development(options.development),
        add_caller(!options.disable_caller),
        add_stack(!options.disable_stacktrace),
        stack_level(options.development ? Level::kWarn : Level::kError),
        clock(std::move(options.clock)),
        exit(std::move(options.exit)) {
    if (options.sampling) {
      sampler = std::make_unique<Sampler>(options.sampling->initial, options.sampling->thereafter);
    }
  }

  std::int64_t Now() const {
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  }

  // Swallows every exception, since it also runs inside the catch handlers of the noexcept Log,
  // where an escaping one would end the process.
  void ReportWriteError(std::string_view reason) noexcept {
    try {
      if (errors.empty()) return;
      std::string line;
      AppendUtcTime(Now(), line);
      line += " write error: ";
      line += reason;
      line += '\n';
      (void)errors.Write(line, /*sync=*/false);  // nowhere left to report to
    } catch (...) {
    }
  }

  const Level level;
  const Encoding encoding;
  const EncoderConfig encoder;
  SinkGroup outputs;
  SinkGroup errors;
  const bool development;
  const bool add_caller;
  const bool add_stack;
  const Level stack_level;
  // Null when no sampling was configured; every entry at or above the level is then written.
  std::unique_ptr<Sampler> sampler;
  const std::function<std::chrono::system_clock::time_point()> clock;
  const std::function<void(int)> exit;
};

namespace {

// Entries are built in one buffer per thread, reused from entry to entry; one that grew
// for an unusually large entry is given back.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// The span refers to the list's own array, which lives until the logging call's full expression
// ends, so it must not be stored.
std::span<const Field> AsSpan(std::initializer_list<Field> fields) {
  return {fields.begin(), fields.size()};
}

}  // namespace

Options StartupOptions() {
  Options options;
  options.level = Level::kInfo;
  options.encoding = Encoding::kJson;
  options.encoder.level_key = "level";
  options.encoder.time_key = "ts";
  options.encoder.name_key = "logger";
  options.encoder.caller_key = "caller";
  options.encoder.message_key = "msg";
  options.encoder.stacktrace_key = "stacktrace";
  options.encoder.line_ending = "\n";
  options.encoder.level_form = LevelForm::kLowercase;
  options.encoder.time_form = TimeForm::kEpoch;
  options.encoder.caller_form = CallerForm::kShort;
  options.outputs.push_back(StderrSink());
  options.error_outputs.push_back(StderrSink());
  // With 250 equal entries in one window, numbers 1 to 100 and number 200 are written, 101 in all.
  options.sampling = SamplingOptions{100, 100};
  return options;
}

Logger NewStartupLogger() { return Logger(StartupOptions()); }

Logger::Logger(Options options) : core_(std::make_shared<Core>(options)) {
  if (options.initial_fields.empty()) return;
  std::vector<Field> fields;
  fields.reserve(options.initial_fields.size());
  // Bound by reference: the fields keep views of the map's strings, which must last until
  // AppendFieldList has rendered them.
  for (const auto& [key, json] : options.initial_fields) fields.push_back(Json(key, json));
  auto context = std::make_shared<std::string>();
  AppendFieldList(core_->encoding, fields, *context);
  context_ = std::move(context);
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  return WithFields(AsSpan(fields));
}

Logger Logger::With(const std::vector<Field>& fields) const { return WithFields(fields); }

Logger Logger::WithFields(std::span<const Field> fields) const {
  if (!core_ || fields.empty()) return *this;
  // Works on a copy, because the parent's text may be shared with other loggers and in use on
  // other threads. A parent holding field a and given b yields a child with a then b, while the
  // parent keeps a alone.
  auto context = std::make_shared<std::string>(context_ ? *context_ : std::string());
  AppendFieldList(core_->encoding, fields, *context);
  Logger child = *this;
  child.context_ = std::move(context);
  return child;
}

std::string Logger::Log(Level level, std::string_view message, std::span<const Field> fields,
                        const SourceLocation& caller, bool terminal) const noexcept {
  std::string trace;
  Core* core = core_.get();
  try {
    if (core == nullptr) {
      if (terminal) trace = CaptureStackTrace();
      return trace;
    }
    const bool enabled = level >= core->level;
    // Leaves before the clock is read, so a disabled entry costs little.
    if (!enabled && !terminal) return trace;
    const std::int64_t now = core->Now();
    // The sampler is asked last, so entries below the level never use up a window's count.
    const bool write = enabled && (!core->sampler || core->sampler->Admit(level, message, now));
    const bool with_trace = write && core->add_stack && level >= core->stack_level;
    // A terminal call needs its trace for the report even when the entry itself is dropped.
    if (with_trace || terminal) trace = CaptureStackTrace();
    if (!write) return trace;

    thread_local std::string buffer;
    buffer.clear();
    Entry entry;
    entry.level = level;
    entry.time_ns = now;
    // A line number of 0 counts as no location, and the caller part is left out.
    entry.caller = core->add_caller && caller.line() != 0 ? &caller : nullptr;
    entry.message = message;
    if (context_) entry.context = *context_;
    entry.fields = fields;
    // With stack traces disabled, a Panic still returns its trace, but the entry goes out without
    // one.
    if (with_trace) entry.stack = trace;
    EncodeEntry(core->encoding, core->encoder, entry, buffer);
    // Above the error level the process or the activity may end right after: flush.
    util::Status written = core->outputs.Write(buffer, /*sync=*/level > Level::kError);
    // Clearing keeps the capacity, so only swapping with an empty string frees the memory.
    if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
    if (!written.ok()) core->ReportWriteError(written.error().text());
  } catch (const std::exception& e) {
    // A trace captured before the exception is still returned below.
    if (core != nullptr) core->ReportWriteError(e.what());
  } catch (...) {
    if (core != nullptr) core->ReportWriteError("unknown failure");
  }
  return trace;
}

void Logger::Debug(std::string_view message, std::initializer_list<Field> fields,
                   SourceLocation caller) const {
  Log(Level::kDebug, message, AsSpan(fields), caller, /*terminal=*/false);
}

void Logger::Info(std::string_view message, std::initializer_list<Field> fields,
                  SourceLocation caller) const {
  Log(Level::kInfo, message, AsSpan(fields), caller, /*terminal=*/false);
}

void Logger::Warn(std::string_view message, std::initializer_list<Field> fields,
                  SourceLocation caller) const {
  Log(Level::kWarn, message, AsSpan(fields), caller, /*terminal=*/false);
}

void Logger::Error(std::string_view message, std::initializer_list<Field> fields,
                   SourceLocation caller) const {
  Log(Level::kError, message, AsSpan(fields), caller, /*terminal=*/false);
}

std::optional<PanicReport> Logger::DPanic(std::string_view message,
                                          std::initializer_list<Field> fields,
                                          SourceLocation caller) const {
  // Passed on as `terminal`, so in development mode the report has its trace even if the entry is
  // below the level. A logger without a core counts as not in development.
  const bool development = core_ && core_->development;
  std::string trace = Log(Level::kDPanic, message, AsSpan(fields), caller, development);
  if (!development) return std::nullopt;
  return PanicReport{std::string(message), std::move(trace)};
}

PanicReport Logger::Panic(std::string_view message, std::initializer_list<Field> fields,
                          SourceLocation caller) const {
  std::string trace = Log(Level::kPanic, message, AsSpan(fields), caller, /*terminal=*/true);
  // The message is copied, as the report may outlive the text the caller passed.
  return PanicReport{std::string(message), std::move(trace)};
}

void Logger::Fatal(std::string_view message, std::initializer_list<Field> fields,
                   SourceLocation caller) const {
  Log(Level::kFatal, message, AsSpan(fields), caller, /*terminal=*/true);
  // Should the supplied function return after all, control falls through to the call below, which
  // keeps the [[noreturn]] promise.
  if (core_ && core_->exit) core_->exit(1);
  // Not std::exit: other threads may still be serving, and static destructors would run
  // under them. The entry is already on the device; nothing else is buffered.
  std::_Exit(1);
}

}  // namespace mirt::log
