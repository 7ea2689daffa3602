// Fields: the named values of a log entry. A Field refers to its key and text without owning
// them, so make fields in the logging call's argument list (the referenced texts then live
// until the call has returned); Logger::With copies what it keeps.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/util/result.h"

namespace mirt::log {

struct Field {
  enum class Kind : std::uint8_t { kString, kInt, kUint, kFloat, kBool, kError, kJson };

  std::string_view key;
  Kind kind = Kind::kString;
  std::string_view text;  // kString: the text; kJson: the value as JSON text
  union {
    std::int64_t int_value = 0;
    std::uint64_t uint_value;
    double float_value;
    bool bool_value;
  };
  const util::Error* error = nullptr;  // kError
};

inline Field String(std::string_view key, std::string_view value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kString;
  f.text = value;
  return f;
}
inline Field Int(std::string_view key, std::int64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kInt;
  f.int_value = value;
  return f;
}
inline Field Uint(std::string_view key, std::uint64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kUint;
  f.uint_value = value;
  return f;
}
// NaN and the infinities are written as the texts "NaN", "+Inf" and "-Inf".
inline Field Float(std::string_view key, double value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kFloat;
  f.float_value = value;
  return f;
}
inline Field Bool(std::string_view key, bool value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kBool;
  f.bool_value = value;
  return f;
}
// The error's text under "error"; a joined error adds "errorCauses", a list of objects each
// holding one joined error under "error".
inline Field Err(const util::Error& error) {
  Field f;
  f.key = "error";
  f.kind = Field::Kind::kError;
  f.error = &error;
  return f;
}
// A value given as JSON text, written as it is apart from insignificant blanks (the console
// form puts a blank after ":" and ","). The caller vouches that it is valid JSON; an empty
// text is written as null.
inline Field Json(std::string_view key, std::string_view json_text) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kJson;
  f.text = json_text;
  return f;
}

}  // namespace mirt::log
