// A record described in one line, for tests that compare records with what a case expects.
#pragma once

#include <string>
#include <string_view>

namespace mirt::test_support {

// "name=value" for each part that is set (its value not empty), joined by blanks, so that a
// case states only what it expects to be set.
class Description {
 public:
  void Add(std::string_view name, std::string_view value) {
    if (value.empty()) return;
    if (!text_.empty()) text_ += ' ';
    text_.append(name).append("=").append(value);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace mirt::test_support
