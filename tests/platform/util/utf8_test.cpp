#include "platform/util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace mirt::util {
namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";

TEST(SanitizeUtf8Test, ReplacesEachBadByteWhereverItStands) {
  // ASCII is passed over a word at a time: a bad byte must be found at every
  // position against those words, and in the tail shorter than one.
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\xff';
      const std::string want =
          std::string(at, 'a') + kReplacement + std::string(size - at - 1, 'a');
      SanitizeUtf8(text);
      EXPECT_EQ(text, want) << size << " bytes, bad at " << at;
    }
  }
}

TEST(SanitizeUtf8Test, KeepsValidTextAndWhatComesBeforeTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii, longer than a word", "plain ascii, longer than a word"},
      {"1234567\xc3\xa9", "1234567\xc3\xa9"},                    // a rune across a word's end
      {"12345678\xf0\x9f\x98\x80", "12345678\xf0\x9f\x98\x80"},  // after a whole word
      {"12345678901234\xe2\x82", std::string("12345678901234") + kReplacement + kReplacement},
      {"\xed\xa0\x80 surrogate",
       std::string(kReplacement) + kReplacement + kReplacement + " surrogate"},
  };
  for (const auto& [text, want] : cases) {
    std::string out = text;
    SanitizeUtf8(out);
    EXPECT_EQ(out, want) << text;
  }
  // Bytes before `from` are not looked at.
  std::string text = "\xff prefix, then a long enough tail \xff";
  SanitizeUtf8(text, 1);
  EXPECT_EQ(text, std::string("\xff prefix, then a long enough tail ") + kReplacement);
}

}  // namespace
}  // namespace mirt::util
