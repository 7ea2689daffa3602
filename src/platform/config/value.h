// The configuration tree: a block maps text keys to values, and a value is text, a
// 64-bit integer, a floating-point number, a boolean, a date-time (kept as the text the
// file spelled it in), null, a list of values or a nested block.
//
// Blocks keep their keys sorted in byte order, so everything that walks a block (decoding,
// JSON output) is deterministic whatever order the sources gave. Keys are compared exactly.
//
// Thread safety: values are plain data; concurrent reads are safe, writes need the caller's
// own exclusion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirt::config {

class Value;

using List = std::vector<Value>;
using Block = std::map<std::string, Value, std::less<>>;

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A date, time or date-time from TOML, in the text form TOML writes it.
struct DateTime {
  std::string text;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

enum class Kind { kNull, kText, kInt, kFloat, kBool, kDateTime, kList, kBlock };

// The kind's name as problem texts spell it: "null", "string", "int64", "float64", "bool",
// "date-time", "list", "map".
std::string_view KindName(Kind kind);

class Value {
 public:
  Value() = default;
  Value(Null) {}                                                // NOLINT: implicit by design
  Value(std::string text) : v_(std::move(text)) {}              // NOLINT
  Value(std::string_view text) : v_(std::string(text)) {}       // NOLINT
  Value(const char* text) : v_(std::string(text)) {}            // NOLINT
  Value(std::int64_t number) : v_(number) {}                    // NOLINT
  Value(int number) : v_(static_cast<std::int64_t>(number)) {}  // NOLINT
  Value(double number) : v_(number) {}                          // NOLINT
  Value(bool flag) : v_(flag) {}                                // NOLINT
  Value(DateTime date_time) : v_(std::move(date_time)) {}       // NOLINT
  Value(List list) : v_(std::move(list)) {}                     // NOLINT
  Value(Block block) : v_(std::move(block)) {}                  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // T is one of Null, std::string, std::int64_t, double, bool, DateTime, List, Block.
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& Get() const {
    return std::get<T>(v_);
  }
  template <typename T>
  T& Get() {
    return std::get<T>(v_);
  }
  template <typename T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* GetIf() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // The order matches Kind.
  std::variant<Null, std::string, std::int64_t, double, bool, DateTime, List, Block> v_;
};

// The value as compact JSON: text as a string, numbers, booleans, null, lists as arrays,
// blocks as objects (keys in byte order), a date-time as a string of its text. A float that
// is not finite is written as the string "NaN", "+Inf" or "-Inf", since JSON has no such
// numbers. Invalid UTF-8 in text becomes \ufffd.
std::string ToJson(const Value& value);

// A float in the shortest decimal form that reads back exactly, never with an exponent
// ("0.1", "1000000000000000000000"); "NaN", "+Inf" and "-Inf" otherwise.
std::string PlainFloatText(double number);

}  // namespace mirt::config
