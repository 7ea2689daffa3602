/*
 * Encoding and decoding both copy plain stretches whole and handle one escape at a time between
 * them. The strict and lenient decoders share one loop and differ only at a malformed escape,
 * where the first gives up and the second keeps the percent sign and goes on.
 */
#include "platform/util/percent.h"

#include "platform/util/ascii.h"

namespace mirt::util {
namespace {

// Decodes the escapes of `text` into `out`; false at the first malformed one when `strict`.
// The text between escapes is copied a run at a time: request targets can be long.
bool Decode(std::string_view text, std::string& out, bool strict) {
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t escape = text.find('%', i);
    // With no escape left the count is far too large, but substr cuts it at the end of the text,
    // so the tail is copied before the break.
    out.append(text.substr(i, escape - i));
    if (escape == std::string_view::npos) break;
    // Both digits must lie inside the text: for a final "%4", escape + 2 equals the size and both
    // become -1.
    const int high = escape + 2 < text.size() ? HexDigitValue(text[escape + 1]) : -1;
    const int low = escape + 2 < text.size() ? HexDigitValue(text[escape + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i = escape + 3;
    } else if (strict) {
      return false;
    } else {
      out += '%';
      // Moves past the percent sign only, so "%%41" gives "%A".
      i = escape + 1;
    }
  }
  return true;
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && keep[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text, i, run - i);
    if (run == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[run]);
    const char escaped[] = {'%', kUpperHexDigits[byte >> 4], kUpperHexDigits[byte & 15]};
    // The array has no terminating NUL, hence the explicit length.
    out.append(escaped, 3);
    i = run + 1;
  }
}

std::string PercentEncoded(std::string_view text, const ByteSet& keep) {
  std::string out;
  out.reserve(text.size());
  AppendPercentEncoded(out, text, keep);
  return out;
}

std::size_t FindBadEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  if (!Decode(text, out, /*strict=*/true)) return std::nullopt;
  return out;
}

std::string PercentDecodeLenient(std::string_view text) {
  std::string out;
  Decode(text, out, /*strict=*/false);
  return out;
}

}  // namespace mirt::util
