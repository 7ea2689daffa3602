// The one escaper behind every quoted text the system writes (JSON strings, quoted texts in
// messages, label values, the protobuf text form, HTML): a table says for each byte whether it
// stands as it is or what is written in its place, so formats differ only in their tables.
// Tables are built at compile time (constexpr) and only read afterwards, from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/util/ascii.h"

namespace mirt::util {

class Escaper {
 public:
  // What bytes from 0x80 up are: bytes like any other, looked up one by one (kBytes), or UTF-8
  // (kUtf8): a valid sequence stands as it is, or as \uXXXX when `escape_code_point` says so
  // (it picks code points below U+10000 only), and the table speaks only for a byte that is not
  // part of a valid sequence (so every entry from 0x80 up must be set).
  enum class NonAscii { kBytes, kUtf8 };

  // One byte and the text written in its place (at most seven characters; empty: as it is).
  struct Rule {
    unsigned char byte;
    std::string_view text;
  };

  constexpr explicit Escaper(std::initializer_list<Rule> rules = {},
                             NonAscii non_ascii = NonAscii::kBytes,
                             bool (*escape_code_point)(char32_t) = nullptr)
      : non_ascii_(non_ascii), escape_code_point_(escape_code_point) {
    Set(rules);
  }

  constexpr void Set(std::initializer_list<Rule> rules) {
    for (const Rule& rule : rules) Set(rule.byte, rule.text);
  }
  constexpr void Set(unsigned char byte, std::string_view text) {
    Replacement& r = table_[byte];
    // Tables are constant expressions, so this stops the build.
    if (text.size() > sizeof r.text) throw "an escape longer than seven characters";
    r.size = static_cast<std::uint8_t>(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) r.text[i] = text[i];
    stops_[byte] = byte == 0 || !text.empty();
  }
  // The bytes from `first` to `last` as `prefix` and two lower-case hex digits ("\x7f",
  // "\u001f").
  constexpr void SetHex(int first, int last, std::string_view prefix) {
    for (int byte = first; byte <= last; ++byte) {
      const char digits[] = {kLowerHexDigits[byte >> 4], kLowerHexDigits[byte & 15]};
      SetJoined(static_cast<unsigned char>(byte), prefix, {digits, 2});
    }
  }
  // The bytes from `first` to `last` as a backslash and three octal digits, so that a digit
  // after one cannot join it.
  constexpr void SetOctal(int first, int last) {
    for (int byte = first; byte <= last; ++byte) {
      const char digits[] = {static_cast<char>('0' + (byte >> 6)),
                             static_cast<char>('0' + ((byte >> 3) & 7)),
                             static_cast<char>('0' + (byte & 7))};
      SetJoined(static_cast<unsigned char>(byte), "\\", {digits, 3});
    }
  }

  // The most bytes one input byte becomes (kBytes).
  constexpr std::size_t MaxGrowth() const {
    std::size_t most = 1;
    for (const Replacement& r : table_) most = r.size > most ? r.size : most;
    return most;
  }

  // Appends `text` escaped (without quotes around it).
  void Append(std::string& out, std::string_view text) const;
  // Writes `text` escaped at `out`, which has room for MaxGrowth() bytes per byte of `text`;
  // returns the end of what was written. For the kBytes formats that write into room made
  // ahead.
  char* Write(char* out, std::string_view text) const;
  // Like Write and Append (kBytes), for the bytes from `p` up to the first '\0', which is
  // left unwritten: for texts kept '\0'-terminated, which then need no length. They return
  // where that '\0' is; WriteToNul moves `out` past what it wrote.
  const char* WriteToNul(char*& out, const char* p) const;
  const char* AppendToNul(std::string& out, const char* p) const;

 private:
  struct Replacement {
    std::uint8_t size = 0;
    char text[7] = {};
  };

  constexpr void SetJoined(unsigned char byte, std::string_view a, std::string_view b) {
    char text[7] = {};
    std::size_t n = 0;
    for (const char c : a) text[n++] = c;
    for (const char c : b) text[n++] = c;
    Set(byte, {text, n});
  }
  // Appends the non-ASCII character at `p` by the kUtf8 rules; returns its length.
  std::size_t AppendNonAscii(std::string& out, std::string_view rest) const;

  std::array<Replacement, 256> table_{};
  // The bytes that end a plain run of the *ToNul forms: the escaped ones and '\0'.
  std::array<bool, 256> stops_ = [] {
    std::array<bool, 256> stops{};
    stops[0] = true;
    return stops;
  }();
  NonAscii non_ascii_;
  bool (*escape_code_point_)(char32_t);
};

}  // namespace mirt::util
