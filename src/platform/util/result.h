// Errors as values: an Error carries the text of the layer that made it, and a
// Result<T> holds either a value or an Error. Exceptions are kept for
// programming errors and the logger's panic level.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirt::util {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // One error made of several: its text is theirs joined by `separator`, and
  // causes() lists them (the log writes them under "errorCauses").
  static Error Join(std::vector<Error> errors, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) text += separator;
      text += errors[i].text_;
    }
    Error joined(std::move(text));
    if (errors.size() > 1) joined.causes_ = std::move(errors);
    return joined;
  }

  const std::string& text() const { return text_; }
  // The joined errors; empty for a single error.
  const std::vector<Error>& causes() const { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace mirt::util
