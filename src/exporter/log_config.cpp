/*
 * Turns a decoded `log` block into a logger in two stages. The record tables tell the decoder
 * which key fills which field, and LogConfigRecord nests the sampling and encoder tables inside
 * its own. BuildLoggerOptions then translates the filled LogConfig into log::Options: it settles
 * the encoding, opens the sinks and copies the rest over, returning at the first step that fails.
 * BuildLogger passes those options, open sinks included, to the Logger.
 */
#include "exporter/log_config.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/log/sink.h"
#include "platform/util/quote.h"

namespace mirt::exporter {

namespace {

// Writes `level` on success alone, so a refused text leaves the field with the value it had.
util::Status DecodeLevel(std::string_view text, log::Level& level) {
  const std::optional<log::Level> parsed = log::ParseLevel(text);
  if (!parsed) return util::Error("unrecognized level: " + util::Quote(text));
  level = *parsed;
  return util::Ok();
}

// Built on the first call and kept until the program ends, so the reference stays valid for
// LogConfigRecord, which calls this while building its own table. A function-local static also
// avoids relying on the initialization order between source files.
const config::Record<SamplingConfig>& SamplingRecord() {
  static const config::Record<SamplingConfig> record{
      {"Initial", &SamplingConfig::Initial},
      {"Thereafter", &SamplingConfig::Thereafter},
  };
  return record;
}

const config::Record<LogEncoderConfig>& EncoderRecord() {
  using config::StrictText;
  static const config::Record<LogEncoderConfig> record{
      StrictText("MessageKey", &LogEncoderConfig::MessageKey),
      StrictText("LevelKey", &LogEncoderConfig::LevelKey),
      StrictText("TimeKey", &LogEncoderConfig::TimeKey),
      StrictText("NameKey", &LogEncoderConfig::NameKey),
      StrictText("CallerKey", &LogEncoderConfig::CallerKey),
      StrictText("StacktraceKey", &LogEncoderConfig::StacktraceKey),
      StrictText("LineEnding", &LogEncoderConfig::LineEnding),
      StrictText("EncodeLevel", &LogEncoderConfig::EncodeLevel),
      StrictText("EncodeTime", &LogEncoderConfig::EncodeTime),
      StrictText("EncodeDuration", &LogEncoderConfig::EncodeDuration),
      StrictText("EncodeCaller", &LogEncoderConfig::EncodeCaller),
      StrictText("EncodeName", &LogEncoderConfig::EncodeName),
  };
  return record;
}

// Matches exactly, letter case included: "JSON" falls through to the last line and gives `no
// encoder registered for name "JSON"`. The empty name has its own message, so a missing setting
// reads differently from a misspelt one.
util::Result<log::Encoding> EncodingFromName(const std::string& name) {
  if (name == "json") return log::Encoding::kJson;
  if (name == "console") return log::Encoding::kConsole;
  if (name.empty()) return util::Error("no encoder name specified");
  return util::Error("no encoder registered for name " + util::Quote(name));
}

// The library's form lookups give the default form for any unknown name, the empty one
// included; here an empty form name means the part is left out.
log::EncoderConfig EncoderFromConfig(const LogEncoderConfig& config) {
  log::EncoderConfig encoder;
  encoder.message_key = config.MessageKey;
  encoder.level_key = config.LevelKey;
  encoder.time_key = config.TimeKey;
  encoder.name_key = config.NameKey;
  encoder.caller_key = config.CallerKey;
  encoder.stacktrace_key = config.StacktraceKey;
  encoder.line_ending = config.LineEnding.empty() ? "\n" : config.LineEnding;
  encoder.level_form = config.EncodeLevel.empty() ? log::LevelForm::kNone
                                                  : log::LevelFormFromName(config.EncodeLevel);
  encoder.time_form =
      config.EncodeTime.empty() ? log::TimeForm::kNone : log::TimeFormFromName(config.EncodeTime);
  encoder.caller_form = config.EncodeCaller.empty() ? log::CallerForm::kNone
                                                    : log::CallerFormFromName(config.EncodeCaller);
  return encoder;
}

// Negative counts make no sense for thinning; they count as 0.
std::uint64_t Count(std::int64_t n) {
  // The clamp has to come before the cast: -1 cast directly would become 18446744073709551615,
  // whereas here it becomes 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

}  // namespace

const config::Record<LogConfig>& LogConfigRecord() {
  // Level needs DecodeLevel because its field is an enum filled from text.
  static const config::Record<LogConfig> record{
      config::Custom("Level", &LogConfig::Level, DecodeLevel),
      {"Development", &LogConfig::Development},
      {"DisableCaller", &LogConfig::DisableCaller},
      {"DisableStacktrace", &LogConfig::DisableStacktrace},
      {"Sampling", &LogConfig::Sampling, SamplingRecord()},
      {"Encoding", &LogConfig::Encoding},
      {"EncoderConfig", &LogConfig::EncoderConfig, EncoderRecord()},
      {"OutputPaths", &LogConfig::OutputPaths},
      {"ErrorOutputPaths", &LogConfig::ErrorOutputPaths},
      {"InitialFields", &LogConfig::InitialFields},
  };
  return record;
}

util::Result<log::Options> BuildLoggerOptions(const LogConfig& config) {
  // Settled before any sink is opened, so a wrong encoder name leaves nothing to undo.
  util::Result<log::Encoding> encoding = EncodingFromName(config.Encoding);
  if (!encoding) return encoding.error();

  util::Result<log::SinkList> outputs = log::OpenSinks(config.OutputPaths);
  if (!outputs) return outputs.error();
  // On failure the outputs just opened go out of scope here, which closes their files.
  util::Result<log::SinkList> error_outputs = log::OpenSinks(config.ErrorOutputPaths);
  if (!error_outputs) return error_outputs.error();

  log::Options options;
  options.level = config.Level;
  options.encoding = *encoding;
  options.encoder = EncoderFromConfig(config.EncoderConfig);
  // The sink lists are moved: `options` owns them from here on, and `outputs` and `error_outputs`
  // must not be read again.
  options.outputs = std::move(*outputs);
  options.error_outputs = std::move(*error_outputs);
  options.development = config.Development;
  options.disable_caller = config.DisableCaller;
  options.disable_stacktrace = config.DisableStacktrace;
  // Without a sampling block options.sampling keeps its default. An Initial of 100 with a
  // Thereafter of -5 becomes {100, 0}.
  if (config.Sampling) {
    options.sampling =
        log::SamplingOptions{Count(config.Sampling->Initial), Count(config.Sampling->Thereafter)};
  }
  // Both maps order their keys by bytes, so the fields come out sorted by key.
  for (const auto& [key, value] : config.InitialFields) {
    options.initial_fields.emplace(key, config::ToJson(value));
  }
  return util::Result<log::Options>(std::move(options));
}

util::Result<log::Logger> BuildLogger(const LogConfig& config) {
  util::Result<log::Options> options = BuildLoggerOptions(config);
  // The error goes on unchanged, so callers see the same text from either function.
  if (!options) return options.error();
  return log::Logger(std::move(*options));
}

}  // namespace mirt::exporter
