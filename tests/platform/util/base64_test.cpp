/*
 * Pins Base64Encode and Base64Decode to the padded standard alphabet, with one table run in both
 * directions and a list of texts the decoder must refuse.
 */
#include "platform/util/base64.h"

#include <gtest/gtest.h>

namespace mirt::util {
namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
  // The last input needs its explicit length, because a view made from the literal alone would
  // stop before the zero byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"admin:s3cret", "YWRtaW46czNjcmV0"},
      {std::string_view("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want) << in;
    EXPECT_EQ(Base64Decode(want), in) << want;
  }
}

TEST(Base64Test, DecodingRefusesAnythingButPaddedStandardBase64) {
  for (const std::string_view bad :
       {"Zg", "Zg=", "Z===", "Zg=A", "Z=g=", "Zm9v\n", "Zm-v", "Zm_v", "Zm9 ", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace mirt::util
