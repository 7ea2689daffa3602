// The configuration's `log` block: the record it decodes into, its field table, and the
// logger built from it, which then replaces the start-up logger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/decode.h"
#include "platform/config/value.h"
#include "platform/log/logger.h"
#include "platform/util/result.h"

namespace mirt::exporter {

// Thinning of repeated entries.
struct SamplingConfig {
  std::int64_t Initial = 0;     // entries per level and message in a window before thinning
  std::int64_t Thereafter = 0;  // then every Thereafter-th; 0 drops the rest of the window
};

// Names and forms of the entry parts. A part with an empty name is left out, and so are the
// level, time and caller parts whose form is empty.
struct LogEncoderConfig {
  std::string MessageKey;
  std::string LevelKey;
  std::string TimeKey;
  std::string NameKey;
  std::string CallerKey;
  std::string StacktraceKey;
  std::string LineEnding;  // empty: a newline
  std::string EncodeLevel;
  std::string EncodeTime;
  std::string EncodeDuration;  // no durations are logged; accepted and unused
  std::string EncodeCaller;
  std::string EncodeName;  // loggers carry no name; accepted and unused
};

// The logging configuration record. Its keys are the field names, matched with letter case
// ignored.
struct LogConfig {
  log::Level Level = log::Level::kInfo;  // absent or empty: info
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::optional<SamplingConfig> Sampling;  // absent: no thinning
  std::string Encoding;                    // "json" or "console"
  LogEncoderConfig EncoderConfig;
  std::vector<std::string> OutputPaths;
  std::vector<std::string> ErrorOutputPaths;
  config::Block InitialFields;  // key to any value, added to every entry
};

// The field table of LogConfig, for the record that holds the `log` block.
const config::Record<LogConfig>& LogConfigRecord();

// Everything the logger is made of, with its destinations opened. Fails, opening nothing,
// with "no encoder name specified" or `no encoder registered for name "xml"`; or with the
// destinations' failures (`couldn't open sink "<path>": <reason>`, several joined with "; "
// and kept as causes), OutputPaths tried before ErrorOutputPaths.
util::Result<log::Options> BuildLoggerOptions(const LogConfig& config);

// The logger BuildLoggerOptions describes.
util::Result<log::Logger> BuildLogger(const LogConfig& config);

}  // namespace mirt::exporter
