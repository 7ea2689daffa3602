/*
 * Each writer alternates between copying a run of bytes that stand as they are and writing the
 * table's text for the byte that ended the run. They differ in where the input ends, by length or
 * at a '\0', and in whether the output is a growing string or room the caller made. Append alone
 * also handles the kUtf8 mode, handing bytes from 0x80 up to AppendNonAscii.
 */
#include "platform/util/escape.h"

#include <cstring>

#include "platform/util/utf8.h"

namespace mirt::util {

void Escaper::Append(std::string& out, std::string_view text) const {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Runs of bytes that need no escape are copied in one go.
    const char* run = p;
    while (p < end && table_[static_cast<unsigned char>(*p)].size == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto byte = static_cast<unsigned char>(*p);
    // The run loop stops at such a byte only because kUtf8 tables set every entry from 0x80 up; an
    // unset one would be copied without being decoded.
    if (byte >= 0x80 && non_ascii_ == NonAscii::kUtf8) {
      p += AppendNonAscii(out, {p, static_cast<std::size_t>(end - p)});
      continue;
    }
    out.append(table_[byte].text, table_[byte].size);
    ++p;
  }
}

// No bounds are checked here, so the room must be there before the call. With MaxGrowth() of 6,
// ten input bytes need 60. No '\0' is added at the end.
char* Escaper::Write(char* out, std::string_view text) const {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && table_[static_cast<unsigned char>(*p)].size == 0) ++p;
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    if (p == end) break;
    const Replacement& r = table_[static_cast<unsigned char>(*p++)];
    std::memcpy(out, r.text, r.size);
    out += r.size;
  }
  return out;
}

const char* Escaper::WriteToNul(char*& out, const char* p) const {
  for (;;) {
    // stops_ is used rather than the table's sizes because it holds '\0' even when that byte has
    // no rule, so the scan cannot run past the terminator.
    const char* run = p;
    while (!stops_[static_cast<unsigned char>(*p)]) ++p;
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    if (*p == '\0') return p;
    const Replacement& r = table_[static_cast<unsigned char>(*p++)];
    std::memcpy(out, r.text, r.size);
    out += r.size;
  }
}

// The '\0' check comes after the run is appended, so text before the terminator is kept and a rule
// for '\0' is never applied.
const char* Escaper::AppendToNul(std::string& out, const char* p) const {
  for (;;) {
    const char* run = p;
    while (!stops_[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (*p == '\0') return p;
    const Replacement& r = table_[static_cast<unsigned char>(*p++)];
    out.append(r.text, r.size);
  }
}

std::size_t Escaper::AppendNonAscii(std::string& out, std::string_view rest) const {
  char32_t c = 0;
  const std::size_t size = DecodeUtf8(rest, c);
  // Not a valid sequence: only its first byte is replaced and consumed, so decoding resumes at the
  // very next byte.
  if (size == 0) {
    const Replacement& r = table_[static_cast<unsigned char>(rest[0])];
    out.append(r.text, r.size);
    return 1;
  }
  if (escape_code_point_ != nullptr && escape_code_point_(c)) {
    // Only code points below U+10000 are ever escaped, so four digits hold them.
    const char escaped[] = {'\\',
                            'u',
                            kLowerHexDigits[(c >> 12) & 15],
                            kLowerHexDigits[(c >> 8) & 15],
                            kLowerHexDigits[(c >> 4) & 15],
                            kLowerHexDigits[c & 15]};
    out.append(escaped, sizeof escaped);
  } else {
    out.append(rest.data(), size);
  }
  // This is the input length, not the length written, because Append advances its read position by
  // it.
  return size;
}

}  // namespace mirt::util
