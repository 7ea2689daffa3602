/*
 * Checks percent-encoding against a set of bytes to keep, and strict decoding, lenient decoding
 * and the search for the first bad escape.
 */
#include "platform/util/percent.h"

#include <gtest/gtest.h>

namespace mirt::util {
namespace {

TEST(PercentTest, EncodesEveryByteOutsideTheSetInUpperCase) {
  EXPECT_EQ(PercentEncoded("a b/\xc3\xa9~%", kUnreserved), "a%20b%2F%C3%A9~%25");
  EXPECT_EQ(PercentEncoded("a b/", AlnumAnd("/")), "a%20b/");
  EXPECT_EQ(PercentEncoded("", kUnreserved), "");
}

TEST(PercentTest, DecodesStrictlyOrKeepsMalformedEscapes) {
  EXPECT_EQ(PercentDecode("a%20b%2fc+%C3%a9"), "a b/c+\xc3\xa9");
  for (const char* bad : {"%", "a%2", "%zz", "%2g"}) {
    EXPECT_FALSE(PercentDecode(bad).has_value()) << bad;
    EXPECT_EQ(PercentDecodeLenient(bad), bad);
  }
  EXPECT_EQ(PercentDecodeLenient("%41%4%"), "A%4%");
  // ok fills bytes 0 and 1 and %41 bytes 2 to 4, so the cut-off escape begins at 5.
  EXPECT_EQ(FindBadEscape("ok%41%4"), 5u);
  EXPECT_EQ(FindBadEscape("%41"), std::string_view::npos);
}

}  // namespace
}  // namespace mirt::util
