// Entry forms: how one log entry becomes one line of text, in the JSON form or the console
// form, with configurable part names and value forms. Encoding is a pure function of its
// inputs and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/field.h"
#include "platform/log/level.h"
#include "platform/log/source_location.h"

namespace mirt::log {

enum class Encoding : std::uint8_t {
  kJson,     // one JSON object per entry
  kConsole,  // tab-separated text, fields as one JSON object with blanks
};

// kNone leaves the part out even when its name is set.
enum class LevelForm : std::uint8_t { kNone, kLowercase, kCapital, kColor, kCapitalColor };
enum class TimeForm : std::uint8_t {
  kNone,
  kEpoch,        // seconds since the Unix epoch, floating point
  kNanos,        // nanoseconds since the epoch, integer
  kMillis,       // milliseconds since the epoch, floating point
  kIso8601,      // local time, 2006-01-02T15:04:05.000+0200 (Z for UTC)
  kRfc3339,      // local time, 2006-01-02T15:04:05+02:00
  kRfc3339Nano,  // the same with up to nine fraction digits, trailing zeros dropped
};
enum class CallerForm : std::uint8_t {
  kNone,
  kShort,  // last directory and file name, ":" line
  kFull,   // full source path, ":" line
};

// Form names as the configuration spells them; a name not listed gives the default form
// (lower-case level, epoch seconds, short caller), so these never fail.
LevelForm LevelFormFromName(std::string_view name);    // capital, color, capitalColor
TimeForm TimeFormFromName(std::string_view name);      // nanos, millis, iso8601, rfc3339, ...
CallerForm CallerFormFromName(std::string_view name);  // full

// Names and forms of an entry's parts. An empty name leaves its part out. Loggers carry no
// name, so the name part is never written; name_key is kept for the configuration's sake.
struct EncoderConfig {
  std::string message_key;
  std::string level_key;
  std::string time_key;
  std::string name_key;
  std::string caller_key;
  std::string stacktrace_key;
  std::string line_ending = "\n";  // empty: a newline
  LevelForm level_form = LevelForm::kNone;
  TimeForm time_form = TimeForm::kNone;
  CallerForm caller_form = CallerForm::kNone;
};

// One entry as the logger hands it to the encoder; the views live for the call only.
struct Entry {
  Level level = Level::kInfo;
  std::int64_t time_ns = 0;                // since the Unix epoch
  const SourceLocation* caller = nullptr;  // null: no caller part
  std::string_view message;
  std::string_view context;  // child loggers' fields, rendered by AppendFieldList
  std::span<const Field> fields;
  std::string_view stack;  // empty: no trace taken
};

// Appends the whole entry, line ending included, to `out`.
void EncodeEntry(Encoding encoding, const EncoderConfig& config, const Entry& entry,
                 std::string& out);

// Renders `fields` for Entry::context, continuing the fields already in `context`.
void AppendFieldList(Encoding encoding, std::span<const Field> fields, std::string& context);

// The time in RFC 3339 form with nanoseconds, in UTC; for the logger's own failure reports.
void AppendUtcTime(std::int64_t time_ns, std::string& out);

}  // namespace mirt::log
