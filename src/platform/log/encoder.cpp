/*
 * Builds the text of a log entry by appending to a caller's string, and keeps no state of its own.
 * EncodeEntry picks the JSON or the console layout and adds the line ending; both layouts go
 * through the parts in a fixed order and share the helpers for level, time, caller and fields.
 * Fields are JSON in either layout, with `spaced` choosing the blanks. AppendFieldList renders a
 * child logger's fields ahead of time, and AppendAllFields later copies that text in unchanged, so
 * both must work with the same encoding.
 */
#include "platform/log/encoder.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/log/json_text.h"
#include "platform/util/float_text.h"
#include "platform/util/json_string.h"

namespace mirt::log {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

void AppendInt(std::string& out, std::int64_t value) {
  // Large enough for every value: the longest, -9223372036854775808, takes 20 characters. to_chars
  // writes no terminator, so the end pointer sets the length.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendUint(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendLevel(std::string& out, Level level, LevelForm form) {
  const bool capital = form == LevelForm::kCapital || form == LevelForm::kCapitalColor;
  const std::string_view word = capital ? LevelCapitalName(level) : LevelName(level);
  if (form != LevelForm::kColor && form != LevelForm::kCapitalColor) {
    out += word;
    return;
  }
  const char* color = "31";
  switch (level) {
    case Level::kDebug:
      color = "35";
      break;
    case Level::kInfo:
      color = "34";
      break;
    case Level::kWarn:
      color = "33";
      break;
    default:
      break;
  }
  out += "\x1b[";
  out += color;
  out += 'm';
  out += word;
  out += "\x1b[0m";
}

// Writes the time in one of the text forms; `utc` overrides the process's local time.
void AppendTimeText(std::string& out, std::int64_t time_ns, TimeForm form, bool utc) {
  // Division truncates towards zero, so -1 ns first gives second 0 and -1 ns; the correction makes
  // it second -1 and 999999999 ns, which prints as 1969-12-31T23:59:59.999999999Z in UTC.
  std::int64_t seconds = time_ns / kNanosPerSecond;
  std::int64_t nanos = time_ns % kNanosPerSecond;
  if (nanos < 0) {  // times before the epoch: the fraction still counts forwards
    nanos += kNanosPerSecond;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  long offset = 0;
  // The _r functions fill the local `tm`; gmtime and localtime share a static buffer that
  // concurrent loggers would overwrite. For UTC the offset stays 0, which later gives "Z".
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
    offset = tm.tm_gmtoff;
  }
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buffer, static_cast<std::size_t>(n));
  if (form == TimeForm::kIso8601) {
    // Three digits even for zero, cut and not rounded: 1999999 ns gives ".001".
    n = std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(nanos / 1'000'000));
    out.append(buffer, static_cast<std::size_t>(n));
  } else if (form == TimeForm::kRfc3339Nano && nanos != 0) {
    // nanos is not zero here, so dropping zeros stops at a digit before it reaches the point:
    // 120000000 ns becomes ".120000000", then ".12".
    n = std::snprintf(buffer, sizeof buffer, ".%09d", static_cast<int>(nanos));
    while (buffer[n - 1] == '0') --n;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, so that quotient and remainder are not negative: -12600 s gives
  // 210 minutes, written -0330 or -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  n = std::snprintf(buffer, sizeof buffer,
                    form == TimeForm::kIso8601 ? "%c%02ld%02ld" : "%c%02ld:%02ld", sign,
                    minutes / 60, minutes % 60);
  out.append(buffer, static_cast<std::size_t>(n));
}

// `json`: texts are quoted and floats in plain decimal; otherwise the console's plain text.
void AppendTime(std::string& out, std::int64_t time_ns, TimeForm form, bool json) {
  switch (form) {
    case TimeForm::kNone:
      return;
    case TimeForm::kNanos:
      AppendInt(out, time_ns);
      return;
    case TimeForm::kEpoch:
    case TimeForm::kMillis: {
      // 1500000000 ns gives 1.5 as seconds and 1500 as milliseconds. A double holds every whole
      // number only up to 2^53, so present-day times are rounded in their last nanoseconds here;
      // kNanos keeps them.
      const double value = static_cast<double>(time_ns) / (form == TimeForm::kEpoch ? 1e9 : 1e6);
      json ? AppendJsonFloat(out, value) : util::AppendScientificFloat(out, value);
      return;
    }
    default:
      if (json) out += '"';
      AppendTimeText(out, time_ns, form, /*utc=*/false);
      if (json) out += '"';
  }
}

void AppendCaller(std::string& out, const SourceLocation& caller, CallerForm form) {
  std::string_view path = caller.file_name();
  if (form == CallerForm::kShort) {
    // Keeps what follows the last slash but one: "/a/log/x.cpp" becomes "log/x.cpp", while
    // "log/x.cpp" and "/x.cpp" stay whole. Testing last > 0 keeps last - 1 from wrapping to npos,
    // which would search from the end again.
    const auto last = path.rfind('/');
    if (last != std::string_view::npos && last > 0) {
      const auto before = path.rfind('/', last - 1);
      if (before != std::string_view::npos) path.remove_prefix(before + 1);
    }
  }
  out += path;
  out += ':';
  AppendUint(out, caller.line());
}

// ---------------------------------------------------------------------------------------
// Fields. Both forms write them as JSON; the console form with a blank after ":" and ",".

void AppendSeparator(std::string& out, bool spaced) {
  out += ',';
  if (spaced) out += ' ';
}

void AppendKey(std::string& out, std::string_view key, bool spaced) {
  util::AppendJsonString(out, key);
  out += ':';
  if (spaced) out += ' ';
}

// Re-spaces JSON text that comes from outside: blanks between tokens are dropped, and the
// console form gets its own after ":" and ",".
void AppendRawJson(std::string& out, std::string_view raw, bool spaced) {
  const std::size_t start = out.size();
  bool in_string = false;
  bool escaped = false;
  // Expects valid JSON, as only strings and escapes are tracked. Within a string each byte is
  // kept, and a character after a backslash cannot end it: in "a\" b" the middle quote is passed
  // over and the blank survives.
  for (char c : raw) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
    if (c == '"') {
      in_string = true;
    } else if (spaced && (c == ':' || c == ',')) {
      out += ' ';
    }
  }
  // Empty or blank text becomes null, since a key needs a value for the object to stay valid.
  if (out.size() == start) out += "null";
}

// Writes one member, or two when there are causes: key "error" with text "a" and one cause "b"
// gives "error":"a","errorCauses":[{"error":"b"}]. Causes recurse under the key "error", whatever
// the outer key is.
void AppendError(std::string& out, std::string_view key, const util::Error& error, bool spaced) {
  AppendKey(out, key, spaced);
  util::AppendJsonString(out, error.text());
  if (error.causes().empty()) return;
  AppendSeparator(out, spaced);
  // key + "Causes", quoted: the closing quote of the quoted key is moved behind the suffix.
  util::AppendJsonString(out, key);
  out.pop_back();
  out += "Causes\":";
  if (spaced) out += ' ';
  out += '[';
  bool first = true;
  for (const util::Error& cause : error.causes()) {
    if (!first) AppendSeparator(out, spaced);
    first = false;
    out += '{';
    AppendError(out, "error", cause, spaced);
    out += '}';
  }
  out += ']';
}

void AppendField(std::string& out, const Field& field, bool spaced) {
  // An error writes its own key, since it may add a second member; the other kinds share the key
  // written below.
  if (field.kind == Field::Kind::kError) {
    if (field.error != nullptr) {
      AppendError(out, field.key, *field.error, spaced);
    } else {
      AppendKey(out, field.key, spaced);
      out += "null";
    }
    return;
  }
  AppendKey(out, field.key, spaced);
  switch (field.kind) {
    case Field::Kind::kString:
      util::AppendJsonString(out, field.text);
      break;
    case Field::Kind::kInt:
      AppendInt(out, field.int_value);
      break;
    case Field::Kind::kUint:
      AppendUint(out, field.uint_value);
      break;
    case Field::Kind::kFloat:
      AppendJsonFloat(out, field.float_value);
      break;
    case Field::Kind::kBool:
      out += field.bool_value ? "true" : "false";
      break;
    case Field::Kind::kJson:
      AppendRawJson(out, field.text, spaced);
      break;
    case Field::Kind::kError:
      break;
  }
}

// Appends the context and the fields, each preceded by a separator unless it comes first.
void AppendAllFields(std::string& out, const Entry& entry, bool spaced, bool first) {
  if (!entry.context.empty()) {
    if (!first) AppendSeparator(out, spaced);
    out += entry.context;
    first = false;
  }
  for (const Field& field : entry.fields) {
    if (!first) AppendSeparator(out, spaced);
    AppendField(out, field, spaced);
    first = false;
  }
}

void EncodeJson(const EncoderConfig& config, const Entry& entry, std::string& out) {
  out += '{';
  bool first = true;
  // Puts the comma in front of each key but the first, so parts left out leave no stray comma.
  const auto key = [&](const std::string& name) {
    if (!first) out += ',';
    first = false;
    AppendKey(out, name, /*spaced=*/false);
  };
  if (!config.level_key.empty() && config.level_form != LevelForm::kNone) {
    key(config.level_key);
    // The colour forms carry ESC, which the string escaping turns into \u001b.
    std::string level;
    AppendLevel(level, entry.level, config.level_form);
    util::AppendJsonString(out, level);
  }
  if (!config.time_key.empty() && config.time_form != TimeForm::kNone) {
    key(config.time_key);
    AppendTime(out, entry.time_ns, config.time_form, /*json=*/true);
  }
  if (entry.caller != nullptr && !config.caller_key.empty() &&
      config.caller_form != CallerForm::kNone) {
    key(config.caller_key);
    // Built apart so that it can be escaped as a whole: a path may hold backslashes or quotes.
    std::string caller;
    AppendCaller(caller, *entry.caller, config.caller_form);
    util::AppendJsonString(out, caller);
  }
  if (!config.message_key.empty()) {
    key(config.message_key);
    util::AppendJsonString(out, entry.message);
  }
  AppendAllFields(out, entry, /*spaced=*/false, first);
  // `first` went into AppendAllFields by value, so its outcome is worked out again here: with no
  // keys set and one field it turns false, and the stack trace gets its comma.
  first = first && entry.context.empty() && entry.fields.empty();
  if (!entry.stack.empty() && !config.stacktrace_key.empty()) {
    key(config.stacktrace_key);
    util::AppendJsonString(out, entry.stack);
  }
  out += '}';
}

void EncodeConsole(const EncoderConfig& config, const Entry& entry, std::string& out) {
  const std::size_t start = out.size();
  const auto tab = [&] {
    // Measured from `start`, as `out` may hold earlier text, which must not bring a tab to the
    // beginning of this entry.
    if (out.size() > start) out += '\t';
  };
  if (!config.time_key.empty() && config.time_form != TimeForm::kNone) {
    tab();
    AppendTime(out, entry.time_ns, config.time_form, /*json=*/false);
  }
  if (!config.level_key.empty() && config.level_form != LevelForm::kNone) {
    tab();
    AppendLevel(out, entry.level, config.level_form);
  }
  if (entry.caller != nullptr && !config.caller_key.empty() &&
      config.caller_form != CallerForm::kNone) {
    tab();
    AppendCaller(out, *entry.caller, config.caller_form);
  }
  if (!config.message_key.empty()) {
    tab();
    out += entry.message;
  }
  if (!entry.context.empty() || !entry.fields.empty()) {
    out += "\t{";
    AppendAllFields(out, entry, /*spaced=*/true, /*first=*/true);
    out += '}';
  }
  if (!entry.stack.empty() && !config.stacktrace_key.empty()) {
    out += '\n';
    out += entry.stack;
  }
}

}  // namespace

// Names match exactly, case included. None of the three lookups gives kNone, so a part configured
// by name is left out through an empty key instead.
LevelForm LevelFormFromName(std::string_view name) {
  if (name == "capital") return LevelForm::kCapital;
  if (name == "color") return LevelForm::kColor;
  if (name == "capitalColor") return LevelForm::kCapitalColor;
  return LevelForm::kLowercase;
}

TimeForm TimeFormFromName(std::string_view name) {
  if (name == "nanos") return TimeForm::kNanos;
  if (name == "millis") return TimeForm::kMillis;
  if (name == "iso8601" || name == "ISO8601") return TimeForm::kIso8601;
  if (name == "rfc3339" || name == "RFC3339") return TimeForm::kRfc3339;
  if (name == "rfc3339nano" || name == "RFC3339Nano") return TimeForm::kRfc3339Nano;
  return TimeForm::kEpoch;
}

CallerForm CallerFormFromName(std::string_view name) {
  return name == "full" ? CallerForm::kFull : CallerForm::kShort;
}

void EncodeEntry(Encoding encoding, const EncoderConfig& config, const Entry& entry,
                 std::string& out) {
  if (encoding == Encoding::kConsole) {
    EncodeConsole(config, entry, out);
  } else {
    EncodeJson(config, entry, out);
  }
  out += config.line_ending.empty() ? std::string_view("\n") : config.line_ending;
}

void AppendFieldList(Encoding encoding, std::span<const Field> fields, std::string& context) {
  const bool spaced = encoding == Encoding::kConsole;
  for (const Field& field : fields) {
    // A non-empty context already holds fields, so repeated calls continue one list: "a":1 becomes
    // "a":1,"b":2 in the JSON form.
    if (!context.empty()) AppendSeparator(context, spaced);
    AppendField(context, field, spaced);
  }
}

void AppendUtcTime(std::int64_t time_ns, std::string& out) {
  // Independent of the local time zone: 1500000000 ns gives 1970-01-01T00:00:01.5Z.
  AppendTimeText(out, time_ns, TimeForm::kRfc3339Nano, /*utc=*/true);
}

}  // namespace mirt::log
